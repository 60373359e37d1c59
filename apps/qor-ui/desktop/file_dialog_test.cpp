#include "qor-ui/desktop/file_dialog.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <sstream>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qor-capture/x11/x11_test_server.hpp"
#include "qor-core/log.hpp"
#include "qor-ui/desktop/dialog_task.hpp"
#include "qor-ui/testing/test_env.hpp"

namespace qor::ui::file_dialog {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A folder on PATH holding fake dialog helpers that record their arguments and print an answer.
class FakeHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qor-dialog-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_.emplace("PATH", dir_.string());
    log::install_memory(*log::Filter::parse("info"));
    (void)log::take_memory_lines();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The helper prints `answer` (a line) and exits with `code`; its arguments go to <name>.args.
  void add_helper(const std::string& name, const std::string& answer, int code) {
    add_helper_ending(name, answer, "exit " + std::to_string(code));
  }
  // The same, ending with the shell line `ending`.
  void add_helper_ending(const std::string& name, const std::string& answer, const std::string& ending) {
    const fs::path script = dir_ / name;
    std::ofstream(dir_ / (name + ".answer")) << answer;
    std::ofstream(script) << "#!/bin/sh\n"
                          << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << (dir_ / (name + ".args")).string()
                          << "'\n"
                          << "/bin/cat '" << (dir_ / (name + ".answer")).string() << "'\n"
                          << ending << "\n";
    ::chmod(script.c_str(), 0755);
  }

  // The helper never answers, and keeps a child of its own on its output as a wrapper script would;
  // both process ids go to <name>.pids once they run.
  void add_stuck_helper(const std::string& name) {
    const fs::path script = dir_ / name;
    std::ofstream(script) << "#!/bin/sh\n/bin/sleep 1000 &\necho \"$$ $!\" > '" << (dir_ / (name + ".tmp")).string()
                          << "'\n/bin/mv '" << (dir_ / (name + ".tmp")).string() << "' '"
                          << (dir_ / (name + ".pids")).string() << "'\nwait\n";
    ::chmod(script.c_str(), 0755);
  }

  // The stuck helper's process ids, waiting for them to be written.
  std::vector<pid_t> pids_of(const std::string& name) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      std::ifstream in(dir_ / (name + ".pids"));
      pid_t a = 0, b = 0;
      if (in >> a >> b) return {a, b};
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
  }

  // Running (a zombie waiting for its parent counts as ended).
  static bool alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
  }

  static bool ended(const std::vector<pid_t>& pids) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      if (std::none_of(pids.begin(), pids.end(), alive)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::vector<std::string> args_of(const std::string& name) {
    std::ifstream in(dir_ / (name + ".args"));
    if (!in) return {"<not run>"};
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  fs::path dir_;
  std::optional<testing::ScopedEnv> path_;
};

TEST(DialogArgs, ImageFilterNamesEveryExtensionInOrderUnderTheTitle) {
  const auto argvs = image_argvs("選擇圖檔");
  ASSERT_EQ(argvs.size(), 2u);
  EXPECT_THAT(argvs[0], ElementsAre("zenity", "--file-selection", "--modal", "--title=選擇圖檔",
                                    "--file-filter=PNG / JPEG / BMP | *.png *.jpg *.jpeg *.bmp *.gif *.tif *.tiff"));
  EXPECT_THAT(argvs[1], ElementsAre("kdialog", "--title", "選擇圖檔", "--getopenfilename", "",
                                    "*.png *.jpg *.jpeg *.bmp *.gif *.tif *.tiff|PNG / JPEG / BMP"));
}

TEST(DialogArgs, FolderStartsInTheGivenFolderOrNowhereUnderTheTitle) {
  auto with = folder_argvs("/home/u/My Videos", "Save to");
  EXPECT_THAT(with[0], ElementsAre("zenity", "--file-selection", "--directory", "--modal", "--title=Save to",
                                   "--filename=/home/u/My Videos/"));
  EXPECT_THAT(with[1], ElementsAre("kdialog", "--title", "Save to", "--getexistingdirectory", "/home/u/My Videos"));
  auto without = folder_argvs("", "Save to");
  EXPECT_THAT(without[0], ElementsAre("zenity", "--file-selection", "--directory", "--modal", "--title=Save to"));
  EXPECT_THAT(without[1], ElementsAre("kdialog", "--title", "Save to", "--getexistingdirectory"));
}

TEST_F(FakeHelpers, PickedPathComesBackVerbatimAndArgumentsReachNoShell) {
  fs::create_directories(dir_ / "a b");
  const std::string tricky = (dir_ / "a b" / "$(touch pwned) `x`; 'q'.png").string();
  std::ofstream(tricky) << "x";
  add_helper("zenity", tricky + "\n", 0);
  add_helper("kdialog", "/never\n", 0);
  const auto answer = run({{"zenity", "--filename=$(touch pwned2) ; x"}, {"kdialog"}});
  ASSERT_TRUE(answer.picked);
  EXPECT_EQ(answer.picked->string(), tricky);
  EXPECT_FALSE(answer.failure);
  EXPECT_THAT(args_of("zenity"), ElementsAre("--filename=$(touch pwned2) ; x"));
  EXPECT_THAT(args_of("kdialog"), ElementsAre("<not run>"));
  EXPECT_FALSE(fs::exists("pwned2"));
}

TEST_F(FakeHelpers, FallsBackToKdialogWhenZenityIsMissing) {
  std::ofstream(dir_ / "logo.png") << "x";
  add_helper("kdialog", (dir_ / "logo.png").string() + "\n", 0);
  const auto answer = pick_image("Choose image");
  EXPECT_EQ(answer.picked, std::optional<fs::path>(dir_ / "logo.png"));
  EXPECT_THAT(args_of("kdialog"),
              ElementsAre("--title", "Choose image", "--getopenfilename", "", image_argvs("")[1][5]));
}

// Only a real cancel is silent: every other ending is a failure that names the helper, in the answer
// and in one log line. Either way no other helper is tried.
TEST_F(FakeHelpers, OnlyACancelIsSilentAndNoOtherHelperIsTried) {
  using helper_failure::Kind;
  struct Case {
    std::string answer;
    std::string exit;  // the script's last line
    std::optional<HelperFailure> failure;
  };
  const Case cases[] = {
      {"", "exit 1", std::nullopt},
      {"/x.png\n", "exit 1", std::nullopt},
      {"", "exit 0", std::nullopt},
      {"\n", "exit 0", std::nullopt},
      {"", "exit 255", HelperFailure{Kind::Exited, "zenity", 255, {}}},
      {"/x.png\n", "exit 5", HelperFailure{Kind::Exited, "zenity", 5, {}}},
      {"", "kill -SEGV $$", HelperFailure{Kind::Signalled, "zenity", SIGSEGV, {}}},
  };
  for (const Case& c : cases) {
    add_helper_ending("zenity", c.answer, c.exit);
    add_helper("kdialog", "/other.png\n", 0);
    const auto answer = pick_folder("/start", "t");
    EXPECT_FALSE(answer.picked) << c.exit;
    EXPECT_EQ(answer.failure, c.failure) << c.exit;
    EXPECT_THAT(args_of("kdialog"), ElementsAre("<not run>"));
    const auto lines = log::take_memory_lines();
    if (!c.failure) {
      EXPECT_TRUE(lines.empty()) << c.exit;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.exit;
    EXPECT_THAT(lines[0], HasSubstr("WARN"));
    EXPECT_THAT(lines[0], HasSubstr("program=zenity"));
  }
}

TEST_F(FakeHelpers, APathSettingsCannotHoldIsRefusedWithAWarning) {
  add_helper("zenity", "/pics/l\xffgo.png\n", 0);
  const auto answer = pick_image("t");
  EXPECT_FALSE(answer.picked);
  EXPECT_EQ(answer.failure, (HelperFailure{helper_failure::Kind::UnusablePath, "zenity", 0, "/pics/l\xffgo.png"}));
  const auto lines = log::take_memory_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("WARN"));
  EXPECT_THAT(lines[0], HasSubstr("l\xEF\xBF\xBDgo.png"));
}

TEST_F(FakeHelpers, APathThatDoesNotExistIsRefusedWithAWarning) {
  add_helper("zenity", (dir_ / "gone" / "????").string() + "\n", 0);
  const auto answer = pick_folder(dir_, "t");
  EXPECT_FALSE(answer.picked);
  EXPECT_EQ(answer.failure,
            (HelperFailure{helper_failure::Kind::UnusablePath, "zenity", 0, (dir_ / "gone" / "????").string()}));
  const auto lines = log::take_memory_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("WARN"));
  EXPECT_THAT(lines[0], HasSubstr("gone/????"));
}

// The helper answers the way zenity does: in a character set without the folder name's characters
// every one of them prints as '?', and when a locale category names a locale this system does not have,
// it cannot set its locale at all and refuses to start (exit 255).
TEST_F(FakeHelpers, HelperRunsInALocaleThatExistsWithAUtf8CharacterSet) {
  const fs::path folder = dir_ / "影片 2026";
  fs::create_directories(folder);
  std::ofstream(dir_ / "zenity") << "#!/bin/sh\n"
                                 << "printf '%s\\n' \"LC_ALL=$LC_ALL\" \"LC_CTYPE=$LC_CTYPE\" \"LC_MESSAGES=$LC_MESSAGES\" "
                                    "\"LANG=$LANG\" > '"
                                 << (dir_ / "zenity.args").string() << "'\n"
                                 << "if /usr/bin/locale 2>&1 >/dev/null | grep -q .; then exit 255; fi\n"
                                 << "if [ \"$(/usr/bin/locale charmap 2>/dev/null)\" = UTF-8 ]; then printf '%s\\n' '"
                                 << folder.string() << "'; else printf '%s\\n' '" << (dir_ / "?? 2026").string()
                                 << "'; fi\n";
  ::chmod((dir_ / "zenity").c_str(), 0755);
  struct Case {
    std::optional<std::string> lc_all, lc_ctype, lc_messages, lang;
    std::vector<std::string> helper_sees;
  };
  // Neither xx_YY nor zh_TW exists here; C.UTF-8 (also spelt C.utf8) always does.
  const Case cases[] = {
      {{}, {}, {}, {}, {"LC_ALL=", "LC_CTYPE=C.UTF-8", "LC_MESSAGES=", "LANG="}},
      {{}, {}, {}, "zh_TW", {"LC_ALL=", "LC_CTYPE=C.UTF-8", "LC_MESSAGES=C.UTF-8", "LANG=zh_TW"}},
      {{}, {}, {}, "xx_YY.UTF-8", {"LC_ALL=", "LC_CTYPE=C.UTF-8", "LC_MESSAGES=C.UTF-8", "LANG=xx_YY.UTF-8"}},
      {{}, {}, "xx_YY.UTF-8", "C.UTF-8", {"LC_ALL=", "LC_CTYPE=", "LC_MESSAGES=C.UTF-8", "LANG=C.UTF-8"}},
      {"C", {}, {}, "xx_YY.UTF-8", {"LC_ALL=C.UTF-8", "LC_CTYPE=", "LC_MESSAGES=", "LANG=xx_YY.UTF-8"}},
      {"xx_YY.UTF-8", {}, {}, {}, {"LC_ALL=C.UTF-8", "LC_CTYPE=", "LC_MESSAGES=", "LANG="}},
      {{}, "POSIX", {}, "C.UTF-8", {"LC_ALL=", "LC_CTYPE=C.UTF-8", "LC_MESSAGES=", "LANG=C.UTF-8"}},
      {{}, {}, "POSIX", "C.utf8", {"LC_ALL=", "LC_CTYPE=", "LC_MESSAGES=POSIX", "LANG=C.utf8"}},
  };
  for (const Case& c : cases) {
    testing::ScopedEnv all("LC_ALL", c.lc_all), ctype("LC_CTYPE", c.lc_ctype), messages("LC_MESSAGES", c.lc_messages),
        lang("LANG", c.lang);
    const std::string what = c.lc_all.value_or("-") + " " + c.lang.value_or("-");
    const auto answer = pick_folder(dir_, "t");
    EXPECT_EQ(answer.picked, std::optional<fs::path>(folder)) << what;
    EXPECT_FALSE(answer.failure) << what;
    EXPECT_EQ(args_of("zenity"), c.helper_sees) << what;
  }
}

// The real zenity, told by LANG to use a locale this system does not have, under a title that is not
// ASCII: given such a locale it refuses to start (exit 255); in the locale we give it, it shows the
// dialog until its timeout (exit 5).
TEST(RealZenity, StartsUnderATitleThatIsNotAsciiWhateverLangSays) {
  QOR_REQUIRE_X_TEST_ENV();
  capture::testing_x11::PrivateXServer server;  // its window stays away from the shared server's tests
  ASSERT_TRUE(server.ok());
  testing::ScopedEnv all("LC_ALL", std::nullopt), lang("LANG", "xx_YY.UTF-8");
  const auto answer = run({{"zenity", "--info", "--text=x", "--title=選擇圖檔", "--timeout=1"}});
  EXPECT_FALSE(answer.picked);
  EXPECT_EQ(answer.failure, (HelperFailure{helper_failure::Kind::Exited, "zenity", 5, {}}));
}

TEST_F(FakeHelpers, NoHelperAtAllIsAFailureNamingEveryHelperTried) {
  const auto answer = pick_image("t");
  EXPECT_FALSE(answer.picked);
  EXPECT_EQ(answer.failure, (HelperFailure{helper_failure::Kind::Missing, "zenity, kdialog", 0, {}}));
  const auto lines = log::take_memory_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("WARN"));
  EXPECT_THAT(lines[0], HasSubstr("zenity, kdialog"));
}

TEST_F(FakeHelpers, CancelEndsAHelperThatNeverAnswersWithEverythingItStarted) {
  add_stuck_helper("zenity");
  add_helper("kdialog", "/other.png\n", 0);
  Cancel cancel;
  auto answer = std::async(std::launch::async, [&] { return run(image_argvs("t"), &cancel); });
  const auto pids = pids_of("zenity");
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);  // it waits
  cancel.cancel();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto got = answer.get();
  EXPECT_FALSE(got.picked);
  EXPECT_FALSE(got.failure) << "a cancel is no failure";
  EXPECT_TRUE(ended(pids));
  EXPECT_THAT(args_of("kdialog"), ElementsAre("<not run>"));

  // Once cancelled, no helper starts at all.
  fs::remove(dir_ / "zenity.pids");
  add_helper("zenity", "/x.png\n", 0);
  const auto after = run(image_argvs("t"), &cancel);
  EXPECT_FALSE(after.picked || after.failure);
  EXPECT_THAT(args_of("zenity"), ElementsAre("<not run>"));
}

// The dialog on its worker: the answer is handed over on a later call, one dialog at a time, and closing
// ends a helper that would never answer.
TEST_F(FakeHelpers, DialogTaskHandsOverTheAnswerAndClosingEndsTheHelper) {
  using dialog_task::DialogTask;
  using dialog_task::Purpose;
  std::ofstream(dir_ / "logo.png") << "x";
  add_helper("zenity", (dir_ / "logo.png").string() + "\n", 0);
  DialogTask task;
  std::promise<void> answered;
  ASSERT_TRUE(task.open(Purpose::WatermarkImage, image_argvs("t"), [&] { answered.set_value(); }));
  EXPECT_TRUE(task.is_open());
  ASSERT_EQ(answered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(task.is_open());  // until the answer is taken
  const auto answer = task.take();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->purpose, Purpose::WatermarkImage);
  EXPECT_EQ(answer->answer.picked, std::optional<fs::path>(dir_ / "logo.png"));
  EXPECT_FALSE(task.is_open());
  EXPECT_FALSE(task.take());

  add_stuck_helper("zenity");
  ASSERT_TRUE(task.open(Purpose::OutputFolder, folder_argvs(dir_, "t"), nullptr));
  const auto pids = pids_of("zenity");
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_FALSE(task.open(Purpose::WatermarkImage, image_argvs("t"), nullptr));  // one at a time
  EXPECT_FALSE(task.take());
  auto closed = std::async(std::launch::async, [&] { return task.close(); });
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(closed.get());
  EXPECT_FALSE(task.is_open());
  EXPECT_TRUE(ended(pids));
}

}  // namespace
}  // namespace qor::ui::file_dialog
