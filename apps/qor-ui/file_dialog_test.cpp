/*
 * Checks the command lines built for zenity and kdialog, and what `run`, `pick_image` and
 * `pick_folder` make of a helper's exit code and printed line. The argument tests compare plain
 * lists and start no process. The others put shell scripts into a private folder, make it the
 * whole PATH, then read back the returned path, the arguments each script recorded and the log
 * lines held in memory.
 */
#include "qor-ui/file_dialog.hpp"

#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qor-core/log.hpp"
#include "qor-ui/test_env.hpp"

namespace qor::ui::file_dialog {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A folder on PATH holding fake dialog helpers that record their arguments and print an answer.
class FakeHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes that run side by side out of each other's
    // folders; a leftover folder of the same name is removed first.
    dir_ = fs::temp_directory_path() / ("qor-dialog-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // PATH holds this folder alone, so an installed zenity or kdialog cannot be found, and the
    // scripts must name /bin/sh and /bin/cat in full.
    path_.emplace("PATH", dir_.string());
    log::install_memory(*log::Filter::parse("info"));
    (void)log::take_memory_lines();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The helper prints `answer` (a line) and exits with `code`; its arguments go to <name>.args.
  void add_helper(const std::string& name, const std::string& answer, int code) {
    const fs::path script = dir_ / name;
    // Kept in a file of its own, so quotes, `$(...)` and raw bytes in the answer need no escaping
    // in the script.
    std::ofstream(dir_ / (name + ".answer")) << answer;
    std::ofstream(script) << "#!/bin/sh\n"
                          << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << (dir_ / (name + ".args")).string()
                          << "'\n"
                          << "/bin/cat '" << (dir_ / (name + ".answer")).string() << "'\n"
                          << "exit " << code << "\n";
    ::chmod(script.c_str(), 0755);
  }

  // One entry per recorded line. A helper that ran without arguments gives an empty list, which
  // differs from "<not run>".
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

// The two helpers want opposite orders: zenity takes "name | patterns", kdialog "patterns|name"
// after a start folder, here empty.
TEST(DialogArgs, ImageFilterNamesEveryExtensionInOrder) {
  const auto argvs = image_argvs();
  ASSERT_EQ(argvs.size(), 2u);
  EXPECT_THAT(argvs[0], ElementsAre("zenity", "--file-selection", "--modal",
                                    "--file-filter=PNG / JPEG / BMP | *.png *.jpg *.jpeg *.bmp *.gif *.tif *.tiff"));
  EXPECT_THAT(argvs[1], ElementsAre("kdialog", "--getopenfilename", "",
                                    "*.png *.jpg *.jpeg *.bmp *.gif *.tif *.tiff|PNG / JPEG / BMP"));
}

TEST(DialogArgs, FolderStartsInTheGivenFolderOrNowhere) {
  auto with = folder_argvs("/home/u/My Videos");
  EXPECT_THAT(with[0], ElementsAre("zenity", "--file-selection", "--directory", "--modal",
                                   "--filename=/home/u/My Videos/"));
  EXPECT_THAT(with[1], ElementsAre("kdialog", "--getexistingdirectory", "/home/u/My Videos"));
  auto without = folder_argvs("");
  EXPECT_THAT(without[0], ElementsAre("zenity", "--file-selection", "--directory", "--modal"));
  EXPECT_THAT(without[1], ElementsAre("kdialog", "--getexistingdirectory"));
}

// A shell would expand `$(...)` and split at `;`, so one unchanged recorded argument shows that
// none was involved. Of the answer, only the final newline is dropped.
TEST_F(FakeHelpers, PickedPathComesBackVerbatimAndArgumentsReachNoShell) {
  const std::string tricky = "/tmp/a b/$(touch pwned) `x`; 'q'.png";
  add_helper("zenity", tricky + "\n", 0);
  add_helper("kdialog", "/never\n", 0);
  const auto picked = run({{"zenity", "--filename=$(touch pwned2) ; x"}, {"kdialog"}});
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->string(), tricky);
  EXPECT_THAT(args_of("zenity"), ElementsAre("--filename=$(touch pwned2) ; x"));
  EXPECT_THAT(args_of("kdialog"), ElementsAre("<not run>"));
  EXPECT_FALSE(fs::exists("pwned2"));
}

TEST_F(FakeHelpers, FallsBackToKdialogWhenZenityIsMissing) {
  add_helper("kdialog", "/pics/logo.png\n", 0);
  const auto picked = pick_image();
  ASSERT_TRUE(picked);
  EXPECT_EQ(*picked, fs::path("/pics/logo.png"));
  EXPECT_THAT(args_of("kdialog"), ElementsAre("--getopenfilename", "", image_argvs()[1][3]));
}

TEST_F(FakeHelpers, CancelOrFailureGivesNothingAndTriesNoOtherHelper) {
  struct Case {
    std::string answer;
    int code;
  };
  // Exit code 5 outweighs the path printed with it; with code 0, an empty answer and a bare
  // newline both count as no choice.
  for (const Case& c : {Case{"", 1}, Case{"/x.png\n", 5}, Case{"", 0}, Case{"\n", 0}}) {
    add_helper("zenity", c.answer, c.code);
    add_helper("kdialog", "/other.png\n", 0);
    EXPECT_FALSE(pick_folder("/start")) << c.code << " " << c.answer;
    EXPECT_THAT(args_of("kdialog"), ElementsAre("<not run>"));
  }
  EXPECT_TRUE(log::take_memory_lines().empty());
}

TEST_F(FakeHelpers, APathSettingsCannotHoldIsRefusedWithAWarning) {
  add_helper("zenity", "/pics/l\xffgo.png\n", 0);
  EXPECT_FALSE(pick_image());
  const auto lines = log::take_memory_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("WARN"));
  // The byte 0xFF never occurs in UTF-8; the log shows U+FFFD (EF BF BD) in its place.
  EXPECT_THAT(lines[0], HasSubstr("l\xEF\xBF\xBDgo.png"));
}

TEST_F(FakeHelpers, NoHelperAtAllIsACancelWithAWarning) {
  EXPECT_FALSE(pick_image());
  const auto lines = log::take_memory_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("WARN"));
  EXPECT_THAT(lines[0], HasSubstr("zenity, kdialog"));
}

}  // namespace
}  // namespace qor::ui::file_dialog
