// Installs the build into a scratch folder, as `cmake --install` does for a user, and checks what a
// desktop and a software centre read there: the programs, the menu entry, the icon files and the
// AppStream data.
#include <stdlib.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "qor-shot/image_codec.hpp"
#include "qor-ui/widgets/brand.hpp"
#include "menu_launch.hpp"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string output;  // standard output and standard error together
};

// A command built by the test from its own fixed text and scratch paths.
Outcome run(const std::string& command) {
  Outcome r;
  if (FILE* p = ::popen((command + " 2>&1").c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.output.append(buf, n);
    const int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  return r;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::string kId = QOR_APP_ID;
constexpr std::uint32_t kIconSizes[] = {16, 32, 48, 64, 128, 256};

// One installation for every test of the program.
class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/quorin-install-XXXXXX";
    if (const char* made = ::mkdtemp(pattern)) prefix_ = new fs::path(made);
    if (!prefix_) return;
    const Outcome r = run(std::string(QOR_CMAKE) + " --install " + quoted(QOR_BUILD_DIR) + " --prefix " + quoted(*prefix_));
    install_status_ = r.status;
    install_output_ = new std::string(r.output);
  }
  static void TearDownTestSuite() {
    if (prefix_) {
      std::error_code ec;
      fs::remove_all(*prefix_, ec);
    }
    delete prefix_;
    delete install_output_;
    prefix_ = nullptr;
    install_output_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(prefix_, nullptr) << "no scratch folder";
    ASSERT_EQ(install_status_, 0) << *install_output_;
  }

  static fs::path at(const std::string& relative) { return *prefix_ / relative; }
  static fs::path desktop_file() { return at("share/applications/" + kId + ".desktop"); }
  static fs::path metainfo_file() { return at("share/metainfo/" + kId + ".metainfo.xml"); }
  static fs::path icon_file(std::uint32_t side) {
    const std::string size = std::to_string(side) + "x" + std::to_string(side);
    return at("share/icons/hicolor/" + size + "/apps/" + kId + ".png");
  }

  static inline fs::path* prefix_ = nullptr;
  static inline int install_status_ = -1;
  static inline std::string* install_output_ = nullptr;
};

TEST_F(Installed, EveryFileADesktopLooksForIsThere) {
  std::vector<fs::path> expected = {at("bin/Quorin"), at("bin/quorin_cli"), desktop_file(), metainfo_file()};
  for (std::uint32_t side : kIconSizes) expected.push_back(icon_file(side));
  for (const auto& p : expected) EXPECT_TRUE(fs::is_regular_file(p)) << p << " is missing";
  for (const char* program : {"bin/Quorin", "bin/quorin_cli"}) {
    const auto perms = fs::status(at(program)).permissions();
    EXPECT_NE(perms & fs::perms::others_exec, fs::perms::none) << program << " is not executable";
  }
  const Outcome version = run(quoted(at("bin/quorin_cli")) + " --version");
  EXPECT_EQ(version.status, 0);
  EXPECT_NE(version.output.find(QOR_VERSION), std::string::npos) << version.output;
}

TEST_F(Installed, TheMenuEntryIsValidAndNamesTheProgramItsIconAndItsWindows) {
  const Outcome r = run("desktop-file-validate " + quoted(desktop_file()));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "") << "the validator has remarks";
  const std::string text = read_text(desktop_file());
  const std::string lines[] = {"Exec=Quorin\n", "Icon=" + kId + "\n", "StartupWMClass=Quorin\n",
                               "Categories=AudioVideo;Video;Recorder;\n"};
  for (const std::string& line : lines) {
    EXPECT_NE(text.find("\n" + line), std::string::npos) << "no line " << line;
  }
  for (const char* key : {"\nName=", "\nName[zh_TW]=", "\nComment=", "\nComment[zh_TW]=", "\nKeywords="}) {
    EXPECT_NE(text.find(key), std::string::npos) << "no " << key + 1;
  }
}

TEST_F(Installed, TheAppStreamDataIsValidAndNamesTheMenuEntryAndThisVersion) {
  const Outcome r = run("appstreamcli validate --no-net " + quoted(metainfo_file()));
  EXPECT_EQ(r.status, 0) << r.output;
  const std::string text = read_text(metainfo_file());
  EXPECT_NE(text.find("<id>" + kId + "</id>"), std::string::npos);
  EXPECT_NE(text.find("<launchable type=\"desktop-id\">" + kId + ".desktop</launchable>"), std::string::npos);
  EXPECT_NE(text.find(std::string("<release version=\"") + QOR_VERSION + "\""), std::string::npos);
  for (const char* lang : {"<summary xml:lang=\"zh_TW\">", "<p xml:lang=\"zh_TW\">"}) {
    EXPECT_NE(text.find(lang), std::string::npos) << "no " << lang;
  }
}

// The icon files are the window icon's drawing: at 64 pixels exactly its pixels.
TEST_F(Installed, IconFilesDecodeAtTheirSizesAndThe64IsTheWindowIcon) {
  for (std::uint32_t side : kIconSizes) {
    const auto image = qor::shot::image_codec::decode_image(icon_file(side));
    ASSERT_TRUE(image.has_value()) << icon_file(side) << ": " << image.error().to_string();
    EXPECT_EQ(image->width, side);
    EXPECT_EQ(image->height, side);
    // Transparent corner, opaque red centre: the mark at every size.
    ASSERT_GE(image->pixels.size(), std::size_t{side} * side * 4);
    EXPECT_EQ(image->pixels[3], 0) << side;
    const std::size_t centre = (std::size_t{side / 2} * side + side / 2) * 4;
    EXPECT_EQ(image->pixels[centre + 2], 229) << side;
    EXPECT_EQ(image->pixels[centre + 3], 255) << side;
  }
  const auto window_icon = qor::ui::brand::app_icon();
  const auto file = qor::shot::image_codec::decode_image(icon_file(64));
  ASSERT_TRUE(file.has_value());
  ASSERT_EQ(file->pixels.size(), window_icon->rgba.size());
  int differing = 0;
  for (std::size_t i = 0; i < window_icon->rgba.size(); i += 4) {
    const std::uint8_t* bgra = &file->pixels[i];
    const std::uint8_t* rgba = &window_icon->rgba[i];
    differing += bgra[0] != rgba[2] || bgra[1] != rgba[1] || bgra[2] != rgba[0] || bgra[3] != rgba[3];
  }
  EXPECT_EQ(differing, 0) << "pixels of the 64-pixel file differ from the window icon";
}

// The 64-pixel icon file as the window manager's _NET_WM_ICON spells pixels: 0xAARRGGBB.
std::vector<std::uint32_t> icon_file_argb(const fs::path& file) {
  std::vector<std::uint32_t> argb;
  const auto image = qor::shot::image_codec::decode_image(file);
  EXPECT_TRUE(image.has_value()) << file;
  if (!image) return argb;
  for (std::size_t i = 0; i + 3 < image->pixels.size(); i += 4) {
    const std::uint8_t* bgra = &image->pixels[i];
    argb.push_back(std::uint32_t{bgra[3]} << 24 | std::uint32_t{bgra[2]} << 16 | std::uint32_t{bgra[1]} << 8 | bgra[0]);
  }
  return argb;
}

// A launcher starts the program from its menu entry alone: `Exec` finds the installed program on PATH, and its
// window carries the class the entry names and the icon the menu shows.
void expect_menu_entry_starts_the_program(const quorin_install_test::InstalledTree& tree, const fs::path& scratch) {
  const auto window = quorin_install_test::launch_from_menu_entry(tree, scratch);
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->program, fs::canonical(tree.bin / "Quorin"));
  EXPECT_EQ(window->wm_class, "Quorin");
  const auto menu_icon = icon_file_argb(tree.share / "icons/hicolor/64x64/apps" / (kId + ".png"));
  ASSERT_EQ(window->icon_argb.size(), 64u * 64u) << "the window has no 64-pixel icon";
  EXPECT_TRUE(window->icon_argb == menu_icon) << "the window's icon is not the menu's";
}

TEST_F(Installed, TheMenuEntryStartsTheProgramWithTheIconTheMenuShows) {
  QOR_REQUIRE_X_TEST_ENV();
  expect_menu_entry_starts_the_program({at("bin"), at("share")}, *prefix_ / "launch");
}

// apt-get with its arguments, waiting up to 120 s for the package lock another apt or dpkg holds (an
// update running beside the tests is normal on a busy machine) instead of failing at once.
Outcome apt_get(const std::string& arguments) { return run("apt-get -o DPkg::Lock::Timeout=120 " + arguments); }

// Why an apt-get run failed when the reason is the lock: the test could not run, which is not what it checks.
std::string lock_note(const Outcome& o) {
  if (o.output.find("Could not get lock") == std::string::npos && o.output.find("Unable to acquire") == std::string::npos)
    return {};
  return "\nthe package system stayed locked by another apt or dpkg for 120 s: this test could not run\n";
}

// The Debian package as `cpack -G DEB` makes it: its dependencies come from the libraries the programs
// really link (a hand-kept list would drift), apt can satisfy every one of them on this system, and the
// programs it carries run.
TEST(DebianPackage, NamesWhatItLinksInstallsHereAndItsProgramsRun) {
  char pattern[] = "/tmp/quorin-deb-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  ASSERT_NE(made, nullptr);
  const fs::path dir = made;
  const Outcome packed = run(std::string(QOR_CPACK) + " -G DEB -B " + quoted(dir) + " --config " +
                             quoted(fs::path(QOR_BUILD_DIR) / "CPackConfig.cmake"));
  ASSERT_EQ(packed.status, 0) << packed.output;
  fs::path deb;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".deb") deb = entry.path();
  }
  ASSERT_FALSE(deb.empty()) << packed.output;

  const Outcome depends = run("dpkg-deb -f " + quoted(deb) + " Depends");
  ASSERT_EQ(depends.status, 0) << depends.output;
  for (const char* library : {"libavcodec", "libx264", "libpulse", "libglfw3", "libpipewire-0.3", "fonts-noto-cjk"}) {
    EXPECT_NE(depends.output.find(library), std::string::npos) << library << " missing from: " << depends.output;
  }

  const Outcome simulated = apt_get("install --simulate --no-install-recommends " + quoted(deb));
  EXPECT_EQ(simulated.status, 0) << simulated.output << lock_note(simulated);
  EXPECT_NE(simulated.output.find("Inst quorin"), std::string::npos) << simulated.output;

  // Installed into this system for real only where that was asked for (CI, as root): elsewhere a test must not
  // change the machine it runs on.
  const char* system_install = std::getenv("QOR_TEST_SYSTEM_INSTALL");
  // A quorin package the machine has already is left alone.
  if (system_install && std::string(system_install) == "1" && ::geteuid() == 0 &&
      run("dpkg-query -W -f '${Status}' quorin").output != "install ok installed") {
    const Outcome installed = apt_get("install -y --no-install-recommends " + quoted(deb));
    ASSERT_EQ(installed.status, 0) << installed.output << lock_note(installed);
    const Outcome on_path = run("env PATH=/usr/local/bin:/usr/bin:/bin quorin_cli --version");
    EXPECT_EQ(on_path.status, 0) << on_path.output;
    EXPECT_NE(on_path.output.find(QOR_VERSION), std::string::npos) << on_path.output;
    expect_menu_entry_starts_the_program({"/usr/bin", "/usr/share"}, dir / "launch");
    const Outcome removed = apt_get("remove --purge -y quorin");
    EXPECT_EQ(removed.status, 0) << removed.output << lock_note(removed);
  }

  const fs::path root = dir / "root";
  const Outcome unpacked = run("dpkg-deb -x " + quoted(deb) + " " + quoted(root));
  ASSERT_EQ(unpacked.status, 0) << unpacked.output;
  const Outcome version = run(quoted(root / "usr/bin/quorin_cli") + " --version");
  EXPECT_EQ(version.status, 0) << version.output;
  EXPECT_NE(version.output.find(QOR_VERSION), std::string::npos) << version.output;
  EXPECT_TRUE(fs::exists(root / "usr/share/applications" / (kId + ".desktop")));

  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
