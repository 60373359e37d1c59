#include "qor-ui/desktop/launcher.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qor-ui/testing/test_env.hpp"

namespace qor::ui::launcher {
namespace {

namespace fs = std::filesystem;
using helper_failure::HelperFailure;
using helper_failure::Kind;
using ::testing::ElementsAre;

class Launch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qor-launch-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_.emplace("PATH", dir_.string() + ":/usr/bin:/bin");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void add_program(const std::string& name, const std::string& body) {
    std::ofstream(dir_ / name) << body;
    ::chmod((dir_ / name).c_str(), 0755);
  }

  // The lines the program wrote to `file` once it has written them all (it renames the file into place).
  std::vector<std::string> lines_of(const std::string& file) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(dir_ / file) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream in(dir_ / file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  fs::path dir_;
  std::optional<testing::ScopedEnv> path_;
};

// The program gets its arguments verbatim (no shell), runs in a session of its own, and is not our
// child: nothing of ours is left to wait for it.
TEST_F(Launch, TheProgramRunsDetachedWithItsArgumentsVerbatim) {
  const std::string out = (dir_ / "seen").string();
  add_program("opener", "#!/bin/sh\n"
                        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out + ".tmp'\n"
                        "ps -o sid= -p $$ | tr -d ' ' >> '" + out + ".tmp'\n"
                        "mv '" + out + ".tmp' '" + out + "'\n"
                        "sleep 1000\n");
  const std::string tricky = "$(touch pwned) `x`; 'q' *";
  ASSERT_TRUE(launch_detached({"opener", tricky, dir_.string()}));
  // Nothing of ours is left: the intermediate was reaped, the program is not our child.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  const auto seen = lines_of("seen");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], tricky);
  EXPECT_EQ(seen[1], dir_.string());
  EXPECT_NE(seen[2], std::to_string(::getsid(0))) << "the program stayed in our session";
  EXPECT_FALSE(fs::exists("pwned"));
  // The program (still running) is found by its session and ended.
  ::kill(-std::stoi(seen[2]), SIGKILL);
}

TEST_F(Launch, AProgramThatCannotRunIsAFailureNamingIt) {
  add_program("broken", "#!/nonexistent/interpreter\n");
  std::ofstream(dir_ / "not-executable") << "#!/bin/sh\n";
  struct Case {
    std::string program;
    HelperFailure failure;
  };
  const Case cases[] = {
      {"xdg-open-missing", {Kind::Missing, "xdg-open-missing", 0, {}}},
      {"not-executable", {Kind::Missing, "not-executable", 0, {}}},
      {"broken", {Kind::NotStarted, "broken", ENOENT, {}}},
  };
  for (const Case& c : cases) {
    const auto launched = launch_detached({c.program, "/x"});
    ASSERT_FALSE(launched) << c.program;
    EXPECT_EQ(launched.error(), c.failure) << c.program;
  }
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Watched, a program that gives up at once (xdg-open exits 3 without a file manager) is a failure with its
// exit code or signal; one that ends well, or still runs when the watch ends, has started.
TEST_F(Launch, AWatchedProgramThatGivesUpAtOnceIsAFailureWithHowItEnded) {
  const std::string sid_file = (dir_ / "sid").string();
  add_program("no-manager", "#!/bin/sh\nexit 3\n");
  add_program("crashes", "#!/bin/sh\nkill -SEGV $$\n");
  add_program("opens", "#!/bin/sh\nexit 0\n");
  add_program("runs-on", "#!/bin/sh\nps -o sid= -p $$ | tr -d ' ' > '" + sid_file + ".tmp'\n"
                           "mv '" + sid_file + ".tmp' '" + sid_file + "'\nexec sleep 1000\n");
  add_program("broken", "#!/nonexistent/interpreter\n");
  struct Case {
    std::string program;
    std::optional<HelperFailure> failure;
  };
  const Case cases[] = {
      {"no-manager", HelperFailure{Kind::Exited, "no-manager", 3, {}}},
      {"crashes", HelperFailure{Kind::Signalled, "crashes", SIGSEGV, {}}},
      {"broken", HelperFailure{Kind::NotStarted, "broken", ENOENT, {}}},
      {"missing-opener", HelperFailure{Kind::Missing, "missing-opener", 0, {}}},
      {"opens", std::nullopt},
      {"runs-on", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto launched = launch_watched({c.program, dir_.string()}, std::chrono::milliseconds(1500));
    if (c.failure) {
      ASSERT_FALSE(launched) << c.program;
      EXPECT_EQ(launched.error(), *c.failure) << c.program;
    } else {
      EXPECT_TRUE(launched) << c.program << ": " << helper_failure::describe(i18n::Lang::En, launched.error());
    }
  }
  // Nothing of ours is left to wait for, also of the program that runs on.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  const auto sid = lines_of("sid");
  ASSERT_EQ(sid.size(), 1u);
  ::kill(-std::stoi(sid[0]), SIGKILL);
}

}  // namespace
}  // namespace qor::ui::launcher
