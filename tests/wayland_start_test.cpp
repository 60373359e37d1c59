// The Wayland test session's own start, run from outside any session: a start that cannot finish ends
// within its bound and says which step failed, why, and what that step's programs printed, whether a
// program of the step ended or hung without an answer.
#include "wayland/session.hpp"

#include <chrono>

namespace qor::testenv {
namespace {

struct BrokenStep {
  const char* name;
  const char* program;  // put first on PATH, in place of the session's own
  const char* script;
  const char* step;     // the step named in the failure
  const char* why;
  const char* printed;  // a line of the step's program, shown with the failure
};

const BrokenStep kBrokenSteps[] = {
    // The servers run, but the probe for WirePlumber's client never answers; the fake WirePlumber, the
    // step's program, says who it is.
    {"ProbeHangs", "pw-cli", "exec sleep 1000", "WirePlumber joining PipeWire", "PipeWire lists no WirePlumber client",
     "wireplumber of the test: not joining"},
    {"ServerEnds", "mutter", "echo 'mutter of the test: no display'; exit 1", "mutter with Xwayland", "mutter ended",
     "mutter of the test: no display"},
};

void PrintTo(const BrokenStep& c, std::ostream* os) { *os << c.name; }

class WaylandStart : public ::testing::TestWithParam<BrokenStep> {
 protected:
  void SetUp() override { dir_ = fresh_test_dir("qor-wayland-start-"); }
  void TearDown() override { fs::remove_all(dir_); }

  void write_program(const char* name, const std::string& body) {
    const auto path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }

  fs::path dir_;
};

TEST_P(WaylandStart, ABrokenStepIsNamedWithWhatItsProgramsPrintedWithinItsBound) {
  const auto& c = GetParam();
  write_program(c.program, c.script);
  write_program("wireplumber", "echo 'wireplumber of the test: not joining'; exec sleep 1000");
  constexpr int kStartBound = 30;
  // Far past the start's bound: a start that hangs is cut off here and shows as status 124.
  const auto began = std::chrono::steady_clock::now();
  const auto run = shell("PATH=" + quoted(dir_.string()) + ":\"$PATH\" QOR_TEST_ENV_START_SECONDS=" +
                         std::to_string(kStartBound) + " QOR_SCREENCAST_BACKEND=" +
                         quoted(tool("qor-test-screencast-backend")) + " timeout -k 5 150 " +
                         quoted(QOR_TEST_ENV_SCRIPT) + " --wayland true");
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_EQ(run.code, 1) << run.text;
  EXPECT_LT(seconds, kStartBound + 25) << "the start and its stopping are bounded";
  EXPECT_NE(run.text.find(std::string("step \"") + c.step + "\" failed"), std::string::npos) << run.text;
  EXPECT_NE(run.text.find(c.why), std::string::npos) << run.text;
  EXPECT_NE(run.text.find(c.printed), std::string::npos) << run.text;
}

INSTANTIATE_TEST_SUITE_P(Steps, WaylandStart, ::testing::ValuesIn(kBrokenSteps),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qor::testenv
