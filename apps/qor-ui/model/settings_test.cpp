/*
 * Tests saving, loading and correcting settings with real files in a temporary folder. The fixture
 * gives each test its own home, a fixed locale and a log kept in memory; load_text writes a file
 * and loads it, and warnings then takes the lines that load produced. Because taking empties the
 * log, a check sees only what was logged since the previous one. The tests go from round trips
 * through files that cannot be read or used to output folders, and end with randomly damaged
 * texts.
 */
#include "qor-ui/model/settings.hpp"
#include "qor-ui/model/settings_corrections.hpp"

#include <gtest/gtest.h>

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "qor-core/log.hpp"
#include "qor-mux/test_support.hpp"
#include "qor-ui/testing/test_env.hpp"

namespace qor::ui::settings {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

// Fragments searched for in log lines, so they must match the logged wording exactly. In order
// they say: the format is wrong and defaults are used, reading failed and defaults are used, the
// watermark image is missing and the watermark is off, invalid hotkeys were ignored.
constexpr std::string_view kFormatWarning = "設定檔格式錯誤，使用預設值";
constexpr std::string_view kReadWarning = "讀取設定失敗，使用預設值";
constexpr std::string_view kWatermarkWarning = "浮水印圖檔不存在，已關閉浮水印";
constexpr std::string_view kHotkeyWarning = "設定檔裡有無效的快捷鍵，已忽略";

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Takes the lines logged since the last call and keeps those of the settings code; the others are
// dropped for good. Lines are chosen by their source and not by their level, so an info line from
// the settings code would count as well.
std::vector<std::string> warnings() {
  std::vector<std::string> out;
  for (auto& line : log::take_memory_lines())
    if (line.find("Quorin::settings") != std::string::npos) out.push_back(std::move(line));
  return out;
}

// A home folder of its own, English locale, no configuration folder override.
class SettingsTest : public ::testing::Test {
 protected:
  // Lines left from earlier work are thrown away at the end, so a test starts with an empty log.
  void SetUp() override {
    fs::create_directories(home);
    log::install_memory(*log::Filter::parse("info"));
    (void)log::take_memory_lines();
  }

  // Runs `act` on a thread that looks at files as another user would: root passes every permission
  // check otherwise.
  static void as_another_user(const std::function<void()>& act) {
    // On Linux setfsuid acts on the calling thread only, so the test's own thread keeps its
    // rights. Leaving id 0 also drops root's power to bypass file permissions. The effective id
    // stays the same, which is why the second check still holds. When the tests do not run as
    // root, act simply runs as the current user, whom the modes already stop. The join ends act
    // before the references it captured go out of scope.
    std::thread([&] {
      if (::geteuid() == 0) ::setfsuid(65534);
      act();
      if (::geteuid() == 0) ::setfsuid(0);
    }).join();
  }

  // Writes the file directly rather than through save_to, so a refusal to save over this path,
  // left by an earlier load, does not stop the next text from being put in place.
  Settings load_text(std::string_view text) {
    write_text(file, text);
    return load_from(file);
  }

  // The order matters: home and file are built from dir, and env_home from home. Destruction runs
  // backwards, so the variables are dealt with before the folder they point into goes away.
  mux::testing::TempDir dir;
  fs::path home = dir / "home";
  fs::path file = dir / "settings.json";
  ScopedEnv env_home{"HOME", home.string()};
  ScopedEnv env_config{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv env_lc_all{"LC_ALL", "en_US.UTF-8"};
};

// Gives the fields values that loading must not correct, many of them right at a limit, so that a
// lost field, a swapped pair or an unwanted clamp shows up in a single comparison of the whole
// record.
TEST_F(SettingsTest, EveryFieldSurvivesSaveAndLoad) {
  const fs::path logo = dir / "logo.png";
  // The image has to exist, since loading switches the watermark off and warns when the file is
  // missing.
  write_text(logo, "png");
  Settings s = Settings::defaults();
  s.lang = Lang::ZhHant;
  // This folder is never created; a missing output folder is kept as set.
  s.output_dir = dir / "影片 folder";
  // Quotes, a backslash, a line break and non-ASCII text all have to survive escaping and parsing.
  s.source.value = SourceChoice::Window{"標題 \"quoted\" \\ \n", "Gimp-2.10"};
  s.backend = EncoderBackend::Software;
  s.codec = CodecChoice::Hevc;
  s.resolution = Resolution::P1440;
  s.qp = 51;
  s.fps = 24;
  s.gop_seconds = 0.3f;
  s.segment_millis = 250;
  s.include_cursor = false;
  s.hide_capture_border = false;
  s.use_region = true;
  s.region = RegionRect{-1920, -5, 640, 480};
  s.capture_system = false;
  s.capture_mic = false;
  s.mixed_track = false;
  s.mode = RecordMode::Audio;
  s.mark_screen = false;
  s.page = SettingsPage::Hotkeys;
  s.watermark = true;
  s.watermark_path = logo;
  // Has no exact binary form, so it comes back equal only if enough digits are written.
  s.watermark_opacity = 0.3333333f;
  s.watermark_place = {PlacementAnchor::CenterRight, 12.5f, 3999.9f, MarginUnit::Pixels};
  s.watermark_scale = 33.3f;
  s.watermark_in_shots = false;
  s.camera = true;
  s.camera_device = "/dev/video0";
  s.camera_size = 5.0f;
  s.camera_place = {PlacementAnchor::TopCenter, 0.0f, 100.0f, MarginUnit::Percent};
  s.click_left = {true, {1, 2, 3}};
  s.click_right = {true, {255, 0, 128}};
  s.click_duration_ms = 3000;
  s.click_size = 400;
  // Exactly half of click_size, the largest thickness that loading leaves alone.
  s.click_thickness = 200;
  s.highlight = true;
  s.highlight_color = {0, 0, 0};
  s.highlight_size = 20;
  s.highlight_opacity = 0.05f;
  s.mic_muted = false;
  s.system_muted = true;
  s.mic_gain = 2.0f;
  s.system_gain = 0.0f;
  s.audio_bitrate_kbps = 320;
  s.mic_device = "alsa_input.usb-麥克風";
  s.system_device = "";
  s.shot_format = ShotFormat::Jpeg;
  s.shot_quality = 100;
  // A hotkey without any modifier is accepted for key 113, which counts as a function key; an
  // ordinary key such as 80 would be dropped.
  s.hotkeys = {{"screenshot", {false, false, false, false, 113}}, {"toggle_mic", {false, false, true, true, 77}}};
  s.show_settings = true;
  s.show_hotkeys = false;
  s.capture_platform = CapturePlatform::X11;
  s.portal_token_screen = "6f1c-restore";
  // Present but empty, so that an empty token is shown to be left out of the file too.
  s.portal_token_window = "";

  ASSERT_TRUE(s.save_to(file).has_value());
  // A restore token opens the screen without asking: the settings file, readable by others, never has one.
  EXPECT_EQ(read_text(file).find("portal_token"), std::string::npos);
  EXPECT_EQ(read_text(file).find("6f1c-restore"), std::string::npos);
  // The loaded record cannot equal s, because the tokens were not written; they are cleared in a
  // copy and all other fields are compared.
  Settings without_tokens = s;
  without_tokens.portal_token_screen.reset();
  without_tokens.portal_token_window.reset();
  EXPECT_EQ(load_from(file), without_tokens);
  EXPECT_TRUE(warnings().empty());

  // The screen source and the two constant sources take their own forms.
  for (const SourceChoice& source : {SourceChoice{SourceChoice::Screen{"DP-1"}}, SourceChoice{SourceChoice::TestPattern{}},
                                    SourceChoice{SourceChoice::PrimaryScreen{}}}) {
    // The list ends with PrimaryScreen on purpose of the check after the loop, which reads the
    // last file written and expects the bare string form.
    s.source = source;
    ASSERT_TRUE(s.save_to(file).has_value());
    EXPECT_EQ(load_from(file).source, source);
  }
  EXPECT_NE(read_text(file).find(R"("source": "PrimaryScreen")"), std::string::npos);
}

// As a double, 0.1f is 0.100000001490116, yet the file should hold just the digits needed to get
// the same float back. The comma in the searched text marks the end of the number, so a longer
// spelling would not match.
TEST_F(SettingsTest, FloatsAreWrittenShortestAndNonFiniteAsNull) {
  Settings s = Settings::defaults();
  s.gop_seconds = 0.1f;
  s.watermark_opacity = 0.3333333f;
  s.camera_size = 100.0f;
  // JSON has no infinity, so the value is written as null, and the float reader accepts numbers
  // only.
  s.mic_gain = std::numeric_limits<float>::infinity();
  const auto text = s.to_json();
  ASSERT_TRUE(text.has_value());
  for (std::string_view member : {R"("gop_seconds": 0.1,)", R"("watermark_opacity": 0.3333333,)",
                                  R"("camera_size": 100.0,)", R"("mic_gain": null,)"})
    EXPECT_NE(text->find(member), std::string::npos) << member;
  // A value written as null is refused when it is read back.
  EXPECT_FALSE(Settings::from_json(*text).has_value());
}

TEST_F(SettingsTest, SaveReplacesTheFileOnlyWhenTheNewOneIsComplete) {
  const Settings defaults = Settings::defaults();
  ASSERT_TRUE(defaults.save_to(file).has_value());
  const std::string before = read_text(file);

  Settings bad = defaults;
  // These bytes are not UTF-8 and cannot stand in a JSON text, so the save has to fail and leave
  // the earlier file byte for byte as it was.
  bad.output_dir = fs::path(std::string("/tmp/\xff\xfe"));
  EXPECT_FALSE(bad.save_to(file).has_value());
  EXPECT_EQ(read_text(file), before);

  Settings other = defaults;
  other.qp = 30;
  ASSERT_TRUE(other.save_to(file).has_value());
  EXPECT_EQ(load_from(file).qp, 30);

  // A target that cannot be replaced leaves no temporary file behind.
  const fs::path folder_in_the_way = dir / "taken.json";
  // A file cannot be renamed over a folder, so the save fails at its last step, when the temporary
  // file is already complete. The loop below then looks for a leftover, whose name would contain
  // ".tmp".
  fs::create_directories(folder_in_the_way / "inside");
  EXPECT_FALSE(other.save_to(folder_in_the_way).has_value());
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST_F(SettingsTest, SaveAndLoadUseTheDataFolder) {
  // The configuration folder does not exist yet. The first load therefore finds no file and stays
  // silent, and the save has to create both the folder and Quorin inside it.
  ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());
  EXPECT_EQ(load(), Settings::defaults());
  EXPECT_TRUE(warnings().empty());
  Settings s = Settings::defaults();
  s.fps = 30;
  ASSERT_TRUE(s.save().has_value());
  EXPECT_TRUE(fs::exists(dir / "config" / "Quorin" / "settings.json"));
  EXPECT_EQ(load().fps, 30u);
}

TEST_F(SettingsTest, DefaultLanguageFollowsTheLocale) {
  // The fixture sets an English locale; the inner override then switches to Chinese, and the
  // default has to follow on the next call without any reset.
  EXPECT_EQ(Settings::defaults().lang, Lang::En);
  ScopedEnv lc("LC_ALL", "zh_TW.UTF-8");
  EXPECT_EQ(Settings::defaults().lang, Lang::ZhHant);
  EXPECT_EQ(Settings::defaults().hotkeys.size(), 5u);
  EXPECT_FALSE(Settings::defaults().hotkeys.contains("start_recording"));
}

TEST_F(SettingsTest, MissingFileGivesDefaultsSilentlyAnUnreadableOneWithAWarning) {
  EXPECT_EQ(load_from(dir / "absent.json"), Settings::defaults());
  EXPECT_TRUE(warnings().empty());
  // A folder under the file's name can be opened for reading, but reading from it fails. That is a
  // read error and not a format error, and unlike a missing file it is logged.
  fs::create_directory(file);
  EXPECT_EQ(load_from(file), Settings::defaults());
  const auto lines = warnings();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines.front().find(kReadWarning), std::string::npos) << lines.front();
}

// A settings file that cannot be used (malformed, or not UTF-8) is kept aside before anything can
// write over it, under a name the warning gives; the next save writes a new file and leaves the kept
// one as it was. One kept before is never written over either.
TEST_F(SettingsTest, AFileThatCannotBeUsedIsKeptAsideUnderTheNameTheLogGives) {
  // The first text is valid JSON, but 300 does not fit qp, and the good fps beside it is not
  // rescued. The second holds a byte that is not UTF-8, which is logged as a read failure although
  // it is kept aside in the same way.
  const std::pair<const char*, std::string_view> cases[] = {
      {R"({"qp": 300, "fps": 30})", kFormatWarning}, {"{\"fps\": \"\xff\"}", kReadWarning}};
  int round = 0;
  for (const auto& [text, warning] : cases) {
    SCOPED_TRACE(text);
    // The first round takes ".bad". In the second that name is occupied, so the file goes to
    // ".bad-2"; the rounds depend on each other and on this order.
    const fs::path kept = round++ == 0 ? dir / "settings.json.bad" : dir / "settings.json.bad-2";
    write_text(file, text);
    const auto loaded = load_reported_from(file);
    EXPECT_EQ(loaded.settings, Settings::defaults());
    EXPECT_EQ(loaded.kept_as, kept);
    const auto lines = warnings();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines.front().find(warning), std::string::npos) << lines.front();
    EXPECT_NE(lines.front().find("kept_as=" + kept.string()), std::string::npos) << lines.front();
    // The file was moved and not copied, so its old name is free for the next save.
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(read_text(kept), text);
    Settings s = Settings::defaults();
    ASSERT_TRUE(s.save_to(file).has_value());
    EXPECT_EQ(read_text(kept), text);
    EXPECT_EQ(load_from(file), s);
  }
  // Looks at the first kept file again after the second round, to show that it was not replaced.
  EXPECT_EQ(read_text(dir / "settings.json.bad"), R"({"qp": 300, "fps": 30})");
}

// A file that cannot be read for a moment (here: no permission; an I/O error, or a process out of file
// handles, is the same) still holds what the user chose: it stays where it is, nothing is kept aside,
// and no save of this run puts the defaults over it. A later read that succeeds lifts that.
TEST_F(SettingsTest, AFileThatCannotBeReadIsLeftAloneAndNeverSavedOver) {
  // A value other than the default, so that a save of the defaults over this file would be
  // noticed.
  Settings chosen = Settings::defaults();
  chosen.fps = 30;
  ASSERT_TRUE(chosen.save_to(file).has_value());
  const std::string text = read_text(file);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the file itself is what may not be read
  // With no permission bits at all, opening fails with EACCES, the error 13 expected in the log
  // below.
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  Loaded loaded;
  as_another_user([&] { loaded = load_reported_from(file); });
  // The file is accessible again from here on, so the saves refused below are refused because of
  // the failed load and not by the system.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  EXPECT_EQ(loaded.settings, Settings::defaults());
  EXPECT_FALSE(loaded.kept_as.has_value());
  const auto lines = warnings();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines.front().find(kReadWarning), std::string::npos) << lines.front();
  EXPECT_NE(lines.front().find("os error 13"), std::string::npos) << lines.front();
  EXPECT_FALSE(fs::exists(dir / "settings.json.bad"));

  // The program's saves, under any spelling of the same path.
  EXPECT_FALSE(loaded.settings.save_to(file).has_value());
  // The same file spelled with an extra "." in its path; the refusal must not depend on how the
  // path is written.
  EXPECT_FALSE(loaded.settings.save_to(dir / "." / "settings.json").has_value());
  EXPECT_EQ(read_text(file), text);

  // This load succeeds and thereby lifts the refusal, which is why the save that follows is
  // expected to work. Moving it above the refused saves would make them succeed.
  EXPECT_EQ(load_from(file).fps, 30u);
  EXPECT_TRUE(warnings().empty());
  ASSERT_TRUE(loaded.settings.save_to(file).has_value());
  EXPECT_EQ(load_from(file), loaded.settings);
}

// A malformed file that cannot be moved aside (its folder may not be written for a moment) is not saved
// over either: the defaults would replace the only copy of what the user had.
TEST_F(SettingsTest, AMalformedFileThatCannotBeKeptAsideIsNeverSavedOver) {
  const fs::path folder = dir / "locked";
  const fs::path in_folder = folder / "settings.json";
  fs::create_directories(folder);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the other user may reach the file
  // Cut off after the comma, so it cannot be parsed, while the fps it holds is still worth
  // keeping.
  const std::string text = R"({"fps": 30,)";
  write_text(in_folder, text);
  // The folder can be entered and its files read, but no name in it can be changed. The text is
  // therefore read and found malformed, and only the move to ".bad" fails.
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  Loaded loaded;
  as_another_user([&] { loaded = load_reported_from(in_folder); });
  // Writing is possible again, so the refused save below comes from the remembered failure and not
  // from the folder's mode.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  EXPECT_EQ(loaded.settings, Settings::defaults());
  EXPECT_FALSE(loaded.kept_as.has_value());
  const auto lines = warnings();
  ASSERT_EQ(lines.size(), 1u);
  // The log line carries the reason the move failed, next to the usual warning.
  EXPECT_NE(lines.front().find("keep_error="), std::string::npos) << lines.front();
  EXPECT_FALSE(loaded.settings.save_to(in_folder).has_value());
  EXPECT_EQ(read_text(in_folder), text);
}

// One settings text with the result it must give. The result is described as changes to the
// defaults, so a case names only the fields it is about.
struct LoadCase {
  const char* name;
  std::string text;
  std::string_view warning;                   // empty: no warning at all
  std::function<void(Settings&)> expect = {};  // applied to the defaults; none: the defaults
};

// Builds nested empty arrays under a key that no field has: a depth of 2 gives {"unknown": [[]]}.
// The typed reading skips the key, so only the parser's own nesting limit decides the outcome.
std::string deep_nesting(std::size_t depth) {
  return R"({"unknown": )" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

TEST_F(SettingsTest, LoadCases) {
  const fs::path logo = dir / "logo.png";
  write_text(logo, "png");
  // Dumping the path adds the quotes and any escapes, so it can be pasted into a JSON text as it
  // is.
  const std::string logo_json = nlohmann::json(logo.string()).dump();
  // The expected fallback for an empty output folder; the fixture's home has no user-dirs.dirs, so
  // Videos is used.
  const fs::path default_out = home / "Videos" / "Quorin";

  // Two kinds of bad number have to be told apart. One that fits the field's type but not its
  // range is clamped without a warning, as when qp 99 becomes 51. One that does not fit the type,
  // such as qp 300, voids the whole file, including the good values beside it. Hotkeys and the
  // watermark lie between: the bad entry is dropped with a warning and the rest is kept.
  const std::vector<LoadCase> cases = {
      {"empty object", "{}", {}},
      {"empty array", "[]", {}},
      {"whitespace around", " \t\r\n{}\n  ", {}},
      {"unknown keys, any case, repeated", R"({"QP": 5, "Qp": 6, "QP": 7, "x": {"a": [1, {"b": null}], "a": 2}})", {}},
      {"qp clamped", R"({"qp": 99})", {}, [](Settings& s) { s.qp = 51; }},
      {"qp too wide", R"({"qp": 300})", kFormatWarning},
      {"one bad value voids all", R"({"fps": 30, "qp": 300})", kFormatWarning},
      {"negative unsigned", R"({"qp": -1})", kFormatWarning},
      {"fraction for integer", R"({"qp": 20.0})", kFormatWarning},
      {"exponent for integer", R"({"qp": 2e1})", kFormatWarning},
      {"duplicate key", R"({"qp": 20, "qp": 20})", kFormatWarning},
      {"fps zero and large", R"({"fps": 0, "segment_millis": 50, "audio_bitrate_kbps": 8, "shot_quality": 0})", {},
       [](Settings& s) {
         // The lower limits: each value in the text lies below its range and is raised to the
         // smallest one allowed.
         s.fps = 1;
         s.segment_millis = 200;
         s.audio_bitrate_kbps = 64;
         s.shot_quality = 1;
       }},
      {"upper limits", R"({"fps": 1000, "segment_millis": 99999, "audio_bitrate_kbps": 999, "shot_quality": 255})", {},
       [](Settings& s) {
         s.fps = 240;
         s.segment_millis = 10000;
         s.audio_bitrate_kbps = 320;
         s.shot_quality = 100;
       }},
      {"integer for float", R"({"gop_seconds": 2})", {}, [](Settings& s) { s.gop_seconds = 2.0f; }},
      {"float beyond f32 clamps", R"({"gop_seconds": 1e39, "mic_gain": -1e39})", {},
       [](Settings& s) {
         // 1e39 fits a double but not a float, so it is read as infinity, which is then clamped to
         // the upper limit; the negative one ends at the lower limit in the same way.
         s.gop_seconds = 10.0f;
         s.mic_gain = 0.0f;
       }},
      {"float clamps", R"({"gop_seconds": 0, "watermark_opacity": 1.5, "camera_size": 1, "highlight_opacity": 0})", {},
       [](Settings& s) {
         // watermark_opacity is not listed, because 1.5 has to be clamped to the value it has by
         // default.
         s.gop_seconds = 0.1f;
         s.camera_size = 5.0f;
         s.highlight_opacity = 0.05f;
       }},
      {"click ring sizes", R"({"click_size": 10, "click_thickness": 50, "click_duration_ms": 1})", {},
       [](Settings& s) {
         // The size is corrected first, from 10 to 20, and the thickness is then limited to half
         // of the corrected size, which gives 10. In the other order, half of the original size
         // would give 5.
         s.click_size = 20;
         s.click_thickness = 10;
         s.click_duration_ms = 100;
       }},
      {"click thickness zero", R"({"click_thickness": 0, "highlight_size": 1000})", {},
       [](Settings& s) {
         // Zero is raised to 1, so a ring is never without thickness.
         s.click_thickness = 1;
         s.highlight_size = 400;
       }},
      {"watermark scale zero stays", R"({"watermark_scale": 0})", {}},
      {"watermark scale small", R"({"watermark_scale": 0.5})", {}, [](Settings& s) { s.watermark_scale = 1.0f; }},
      {"watermark scale large", R"({"watermark_scale": 250})", {}, [](Settings& s) { s.watermark_scale = 100.0f; }},
      {"pixel margins", R"({"watermark_place": {"unit": "Pixels", "margin_x": 9000}})", {},
       [](Settings& s) { s.watermark_place = {PlacementAnchor::BottomRight, 4000.0f, 2.0f, MarginUnit::Pixels}; }},
      {"percent margins, own defaults", R"({"camera_place": {"margin_y": 9000, "margin_x": -3}})", {},
       [](Settings& s) { s.camera_place = {PlacementAnchor::BottomRight, 0.0f, 100.0f, MarginUnit::Percent}; }},
      {"placement empty object", R"({"camera_place": {}})", {},
       [](Settings& s) { s.camera_place = PlacementSettings{}; }},
      {"placement array", R"({"camera_place": ["TopLeft", 7]})", {},
       [](Settings& s) { s.camera_place = {PlacementAnchor::TopLeft, 7.0f, 2.0f, MarginUnit::Percent}; }},
      {"placement unknown anchor", R"({"camera_place": {"anchor": "Middle"}})", kFormatWarning},
      {"click own default colour", R"({"click_right": {"enabled": true}})", {},
       [](Settings& s) { s.click_right = {true, {229, 72, 76}}; }},
      {"click array", R"({"click_left": [true]})", {}, [](Settings& s) { s.click_left.enabled = true; }},
      {"click array too long", R"({"click_left": [true, [1, 2, 3], 5]})", kFormatWarning},
      {"click repeated member", R"({"click_left": {"enabled": true, "enabled": false}})", kFormatWarning},
      {"colour of three", R"({"highlight_color": [1, 2, 3]})", {}, [](Settings& s) { s.highlight_color = {1, 2, 3}; }},
      {"colour of two", R"({"highlight_color": [1, 2]})", kFormatWarning},
      {"colour of four", R"({"highlight_color": [1, 2, 3, 4]})", kFormatWarning},
      {"colour component too big", R"({"highlight_color": [1, 2, 256]})", kFormatWarning},
      {"hotkeys missing keeps defaults", R"({"qp": 20})", {}},
      {"hotkeys empty", R"({"hotkeys": {}})", {}, [](Settings& s) { s.hotkeys.clear(); }},
      {"hotkeys not merged", R"({"hotkeys": {"toggle_mic": {"ctrl": true, "alt": false, "shift": false, "win": false, "vk": 77}}})",
       {}, [](Settings& s) { s.hotkeys = {{"toggle_mic", {true, false, false, false, 77}}}; }},
      {"hotkey without modifier", R"({"hotkeys": {"screenshot": [false, false, false, false, 80]}})", kHotkeyWarning,
       [](Settings& s) { s.hotkeys.clear(); }},
      {"function key alone", R"({"hotkeys": {"screenshot": [false, false, false, false, 113]}})", {},
       [](Settings& s) { s.hotkeys = {{"screenshot", {false, false, false, false, 113}}}; }},
      {"unknown action and zero key",
       R"({"hotkeys": {"bogus": [true, false, false, false, 65], "toggle_mic": [true, false, false, false, 0],
           "select_region": [false, false, false, true, 65]}})",
       kHotkeyWarning, [](Settings& s) { s.hotkeys = {{"select_region", {false, false, false, true, 65}}}; }},
      {"hotkey repeated: later wins",
       R"({"hotkeys": {"screenshot": [true, false, false, false, 1], "screenshot": [false, true, false, false, 2]}})", {},
       [](Settings& s) { s.hotkeys = {{"screenshot", {false, true, false, false, 2}}}; }},
      {"hotkey missing vk", R"({"hotkeys": {"screenshot": {"ctrl": true, "alt": true, "shift": false, "win": false}}})",
       kFormatWarning},
      {"hotkey array of four", R"({"hotkeys": {"screenshot": [true, true, false, false]}})", kFormatWarning},
      {"hotkeys null", R"({"hotkeys": null})", kFormatWarning},
      {"hotkeys array", R"({"hotkeys": []})", kFormatWarning},
      {"region null", R"({"region": null})", {}},
      {"region object", R"({"region": {"height": 4, "width": 3, "y": -2, "x": -1, "extra": true}})", {},
       [](Settings& s) { s.region = RegionRect{-1, -2, 3, 4}; }},
      {"region array", R"({"region": [10, 20, 30, 40]})", {}, [](Settings& s) { s.region = RegionRect{10, 20, 30, 40}; }},
      {"region missing member", R"({"region": {"x": 1, "y": 2, "width": 3}})", kFormatWarning},
      {"region short array", R"({"region": [1, 2, 3]})", kFormatWarning},
      {"region negative width", R"({"region": [1, 2, -3, 4]})", kFormatWarning},
      {"region beyond i32", R"({"region": [2147483648, 2, 3, 4]})", kFormatWarning},
      {"source bare Screen", R"({"source": "Screen"})", kFormatWarning},
      {"source screen array", R"({"source": {"Screen": ["DP-1"]}})", {},
       [](Settings& s) { s.source.value = SourceChoice::Screen{"DP-1"}; }},
      {"source window", R"({"source": {"Window": {"class_name": "b", "title": "a", "pid": 7}}})", {},
       [](Settings& s) { s.source.value = SourceChoice::Window{"a", "b"}; }},
      {"source window without class", R"({"source": {"Window": {"title": "a"}}})", kFormatWarning},
      {"source two variants", R"({"source": {"Screen": ["a"], "Window": ["a", "b"]}})", kFormatWarning},
      {"source unit variant object", R"({"source": {"TestPattern": null}})", {},
       [](Settings& s) { s.source.value = SourceChoice::TestPattern{}; }},
      {"source unknown", R"({"source": "Camera"})", kFormatWarning},
      {"source screen of string", R"({"source": {"Screen": "DP-1"}})", kFormatWarning},
      {"lang null", R"({"lang": null})", kFormatWarning},
      {"lang object form", R"({"lang": {"ZhHant": null}})", {}, [](Settings& s) { s.lang = Lang::ZhHant; }},
      {"lang wrong case", R"({"lang": "en"})", kFormatWarning},
      {"page hotkeys", R"({"page": "Hotkeys"})", {}, [](Settings& s) { s.page = SettingsPage::Hotkeys; }},
      {"page unknown", R"({"page": "Advanced"})", kFormatWarning},
      {"capture platform portal", R"({"capture_platform": "Portal", "portal_token_window": "t-1"})", {},
       [](Settings& s) {
         // The token is read when a file has one, even though saving never writes it.
         s.capture_platform = CapturePlatform::Portal;
         s.portal_token_window = "t-1";
       }},
      {"capture platform unknown", R"({"capture_platform": "Wayland"})", kFormatWarning},
      {"boolean as number", R"({"include_cursor": 1})", kFormatWarning},
      {"boolean as string", R"({"include_cursor": "true"})", kFormatWarning},
      {"texts with escapes", R"({"mic_device": "Mic \u00e9\n", "camera_device": null})", {},
       [](Settings& s) { s.mic_device = "Mic \xc3\xa9\n"; }},
      {"empty output folder", R"({"output_dir": ""})", {}, [&](Settings& s) { s.output_dir = default_out; }},
      {"three-element array", R"(["ZhHant", "/tmp/out", "TestPattern"])", {},
       [](Settings& s) {
         // The items go to the first three fields by position, and the fields after them keep
         // their defaults.
         s.lang = Lang::ZhHant;
         s.output_dir = "/tmp/out";
         s.source.value = SourceChoice::TestPattern{};
       }},
      {"watermark file exists", R"({"watermark": true, "watermark_path": )" + logo_json + "}", {},
       [&](Settings& s) {
         // Both fields stay as given because the image was created at the start of the test.
         s.watermark = true;
         s.watermark_path = logo;
       }},
      {"watermark file missing", R"({"watermark": true, "watermark_path": "/nonexistent/logo.png"})", kWatermarkWarning},
      {"trailing whitespace", "{}\n\n  \t", {}},
      {"trailing text", "{} x", kFormatWarning},
      {"trailing comma", R"({"qp": 20,})", kFormatWarning},
      {"comment", "/* c */ {}", kFormatWarning},
      {"byte-order mark", "\xEF\xBB\xBF{}", kFormatWarning},
      {"empty file", "", kFormatWarning},
      {"number at top", "42", kFormatWarning},
      {"null at top", "null", kFormatWarning},
      {"deep nesting", deep_nesting(100000), kFormatWarning},
      {"nesting within limit", deep_nesting(100), {}},
      {"not UTF-8", "{\"output_dir\": \"\xff\"}", kReadWarning},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The defaults are fetched anew for each case, so the changes of one case do not reach the
    // next.
    Settings expected = Settings::defaults();
    if (c.expect) c.expect(expected);
    // The load has to come before the log is taken, since it produces the lines checked below.
    EXPECT_EQ(load_text(c.text), expected);
    const auto lines = warnings();
    if (c.warning.empty()) {
      EXPECT_TRUE(lines.empty()) << (lines.empty() ? "" : lines.front());
    } else {
      EXPECT_FALSE(lines.empty());
      // A case may log several lines, one for each hotkey dropped for instance, and every one of
      // them has to carry the expected text.
      for (const auto& line : lines) EXPECT_NE(line.find(c.warning), std::string::npos) << line;
    }
  }
}

// An output folder setting that names a device, a pipe or a file is refused: the program writes into its
// default folder instead, says why, and leaves the node alone. A folder, or a link to one, is kept.
TEST_F(SettingsTest, AnOutputFolderThatIsNoFolderIsRefused) {
  const fs::path default_out = home / "Videos" / "Quorin";
  const fs::path fifo = dir / "fifo", plain = dir / "plain", device = dir / "device", folder = dir / "folder",
                 link = dir / "link";
  // The pipe has no other end, so the load must judge it by its type; opening it could wait
  // forever.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write_text(plain, "x");
  fs::create_directory(folder);
  fs::create_directory_symlink(folder, link);
  // A device of the test's own, never the system's.
  const bool have_device = ::mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  // Creating a device node usually needs root. Without that right the device case is left out, but
  // as root a failure here counts as a failed test, so the case cannot vanish unnoticed.
  if (!have_device && ::geteuid() == 0) FAIL() << "mknod " << device << ": " << std::strerror(errno);

  struct Case {
    fs::path setting;
    bool refused;
  };
  // A folder that does not exist is no reason to refuse the setting, and the link is judged by the
  // folder it leads to.
  std::vector<Case> cases = {{fifo, true}, {plain, true}, {folder, false}, {link, false}, {dir / "missing", false}};
  if (have_device) cases.push_back({device, true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.string());
    struct stat before {};
    // lstat looks at the link itself and not at its target, so a replaced link would be noticed
    // too.
    const bool existed = ::lstat(c.setting.c_str(), &before) == 0;
    const Settings s = load_text(R"({"output_dir": )" + nlohmann::json(c.setting.string()).dump() + "}");
    EXPECT_EQ(s.output_dir, c.refused ? default_out : c.setting);
    const auto lines = warnings();
    if (c.refused) {
      ASSERT_EQ(lines.size(), 1u);
      // The text says that the output folder is not a folder and the default one is used. The next
      // check makes sure that the refused path is named as well.
      EXPECT_NE(lines.front().find("輸出資料夾不是資料夾，改用預設資料夾"), std::string::npos) << lines.front();
      EXPECT_NE(lines.front().find(c.setting.string()), std::string::npos) << lines.front();
    } else {
      EXPECT_TRUE(lines.empty()) << lines.front();
    }
    struct stat after {};
    // Holds for the missing folder as well: it must still be missing, because loading creates
    // nothing there.
    EXPECT_EQ(::lstat(c.setting.c_str(), &after) == 0, existed);
    if (existed) {
      // An unchanged inode number shows that the node was not deleted and made again under the
      // same name.
      EXPECT_EQ(after.st_ino, before.st_ino);
    }
  }
}

// An output folder out of reach for a moment (here: no permission to look) may come back, as a share
// that is not mounted yet or does not answer does: the setting stays, and the warning says why.
TEST_F(SettingsTest, AnOutputFolderOutOfReachForAMomentIsKept) {
  const fs::path locked = dir / "locked", out = locked / "out";
  fs::create_directories(out);
  // Without any rights on the parent, looking up the folder inside fails with EACCES. The check
  // can then tell neither that it is a folder nor that it is something else.
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  Settings s;
  s.output_dir = out;
  // The corrections are called directly, so no settings file has to be readable for the other
  // user.
  as_another_user([&] { corrections::correct_after_load(s); });
  // The rights are given back before the checks, so that the temporary folder can be cleared away
  // even if one of them ends the test.
  ASSERT_EQ(::chmod(locked.c_str(), 0700), 0);
  EXPECT_EQ(s.output_dir, out);
  const auto lines = warnings();
  ASSERT_EQ(lines.size(), 1u);
  // The text says that the output folder cannot be checked at present and the setting is kept.
  EXPECT_NE(lines.front().find("目前無法確認輸出資料夾，保留設定"), std::string::npos) << lines.front();
  EXPECT_NE(lines.front().find("os error 13"), std::string::npos) << lines.front();
}

// Two entries have an unknown action and a valid key, and the third a known action whose key needs
// a modifier. The hotkeys are held in a map sorted by name, so the lines come in the order a, b,
// screenshot, whatever the order in the file.
TEST_F(SettingsTest, EachInvalidHotkeyIsReportedOnItsOwn) {
  load_text(R"({"hotkeys": {"a": [true, false, false, false, 65], "b": [true, false, false, false, 66],
                "screenshot": [false, false, false, false, 80]}})");
  const auto lines = warnings();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("hotkey=a"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("hotkey=b"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("hotkey=screenshot"), std::string::npos) << lines[2];
}

// Every settings value stays in the range the corrections promise.
void expect_in_range(const Settings& s) {
  EXPECT_LE(s.qp, 51);
  EXPECT_GE(s.fps, 1u);
  EXPECT_LE(s.fps, 240u);
  EXPECT_GE(s.gop_seconds, 0.1f);
  EXPECT_LE(s.gop_seconds, 10.0f);
  EXPECT_GE(s.click_thickness, 1u);
  // This limit depends on another field, so it fails if the thickness was clamped against a size
  // that was changed afterwards.
  EXPECT_LE(s.click_thickness, s.click_size / 2);
  EXPECT_GE(s.shot_quality, 1);
  EXPECT_LE(s.shot_quality, 100);
  EXPECT_FALSE(s.output_dir.empty());
  for (const auto* p : {&s.watermark_place, &s.camera_place}) {
    EXPECT_GE(p->margin_x, 0.0f);
    // 4000 is the limit for pixel margins, the wider of the two units, so it holds whichever unit
    // a damaged file ends up with.
    EXPECT_LE(p->margin_y, 4000.0f);
  }
}

// Feeds damaged texts to the loader and asks for one of two outcomes: a refused file gives exactly
// the defaults, and an accepted one gives a record within its ranges. Which of the two happens is
// left open, since a changed byte inside a string can still make a valid file.
TEST_F(SettingsTest, MangledFilesGiveARecordOrTheDefaultsWithAWarning) {
  // The second seed has a window source, a region and a camera device, so the damage also reaches
  // the nested forms of these fields.
  Settings rich = Settings::defaults();
  rich.source.value = SourceChoice::Window{"Editor", "Code"};
  rich.region = RegionRect{5, 6, 700, 800};
  rich.camera_device = "cam";
  const std::vector<std::string> seeds = {*Settings::defaults().to_json(), *rich.to_json()};
  const Settings defaults = Settings::defaults();
  // The fixed seed makes the generator give the same sequence in each run, so a failing text comes
  // up again.
  std::mt19937 rng(1234);

  auto check = [&](const std::string& text) {
    const Settings s = load_text(text);
    const auto lines = warnings();
    // Only the two warnings that void a file count as a refusal; one about a hotkey or the output
    // folder leaves the rest of the record in use.
    const bool rejected = std::ranges::any_of(lines, [](const std::string& l) {
      return l.find(kFormatWarning) != std::string::npos || l.find(kReadWarning) != std::string::npos;
    });
    if (rejected) {
      EXPECT_EQ(s, defaults) << text;
    }
    expect_in_range(s);
  };

  for (const auto& seed : seeds) {
    // Cuts the text at every seventh byte, starting with the empty text.
    for (std::size_t n = 0; n < seed.size(); n += 7) check(seed.substr(0, n));
    for (int i = 0; i < 300; ++i) {
      std::string t = seed;
      const int flips = 1 + static_cast<int>(rng() % 4);
      // Overwrites one to four bytes with random values. Positions may repeat and a byte may get
      // its old value back, so a text can also come through unchanged.
      for (int k = 0; k < flips; ++k) t[rng() % t.size()] = static_cast<char>(rng() & 0xff);
      check(t);
    }
    // Numbers far outside every range, in every numeric field.
    for (std::string_view huge : {"1e400", "-1e400", "18446744073709551616", "-9223372036854775809", "1e-400",
                                  "340282356779733661637539395458142568448"}) {
      // The values sit at the edges of the number types: 1e400 is beyond a double,
      // 18446744073709551616 is 2^64 and one more than 64 unsigned bits hold, -9223372036854775809
      // is one below the smallest signed 64-bit number, and 1e-400 is too small for a double. The
      // long integer lies exactly halfway between the largest float and 2^128, where rounding to a
      // float turns into infinity.
      std::string t = seed;
      for (std::string_view key : {"\"qp\": ", "\"fps\": ", "\"gop_seconds\": ", "\"mic_gain\": "}) {
        const auto at = t.find(key);
        const auto end = t.find(',', at);
        // Replaces what stands between the key and the next comma, so each of these fields must be
        // present and must not be the last in the file. In "qp": 20, the key with its space takes
        // 6 characters and the 2 after it are replaced.
        t.replace(at + key.size(), end - at - key.size(), huge);
      }
      check(t);
    }
    // Keys twice, and a byte-order mark.
    check(seed.substr(0, seed.size() - 1) + ",\n  \"lang\": \"En\"\n}");
    check("\xEF\xBB\xBF" + seed);
  }
  // Well-formed but extremely deep, so a parser that recursed without a limit would run out of
  // stack here.
  check(std::string(200000, '[') + std::string(200000, ']'));
  // Wrong from the second inner brace on, since an object expects a key or its end there.
  check(R"({"x": )" + std::string(200000, '{'));
}

}  // namespace
}  // namespace qor::ui::settings
