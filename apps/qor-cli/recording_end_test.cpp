// However a console recording ends (an interrupt, a kill, a full disk), what is on disk is a file that
// players show at its real length. Runs the real program in the test environment; lengths are read by
// GStreamer's MP4 reader, which takes them from the header alone.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "qor-audio/device_test_env.hpp"
#include "qor-cli/program_run_test.hpp"
#include "qor-mux/journal.hpp"
#include "qor-mux/test_support.hpp"

namespace qor::cli {
namespace {

namespace fs = std::filesystem;
using test_support::Running;

// One of the two recording commands, with what tells that it has recorded for a while.
struct Command {
  const char* name;
  std::vector<std::string> args;  // without the output path
  const char* file_name;
  double frame_seconds;  // the shortest sample of the file: a picture at 30 fps, or an AAC frame
};

const Command kRecord{"record", {"record", "--test-pattern", "--fps", "30", "-d", "600"}, "rec.mp4", 1.0 / 30};
const Command kAudio{"audio", {"audio", "-d", "600"}, "rec.m4a", 1024.0 / 48000};

class RecordingEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    QOR_REQUIRE_SOUND_SERVER();
    dir_ = test_support::fresh_test_dir("qor-cli-end-");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> args_of(const Command& c, const fs::path& out) {
    auto args = c.args;
    args.insert(args.end(), {"-o", out.string()});
    return args;
  }

  // GStreamer shows the length of the file's whole fragments, to within a sample.
  static void expect_shown_length(const fs::path& file, double frame_seconds) {
    const auto ends = mux::testing::fragment_ends_seconds(mux::testing::read_file(file));
    ASSERT_FALSE(ends.empty()) << file;
    EXPECT_GT(ends.back(), 0.0);
    EXPECT_NEAR(mux::testing::gstreamer_seconds(file), ends.back(), frame_seconds) << file;
  }

  static std::uint32_t journal_fragments(const fs::path& file) {
    const auto r = mux::journal::read(file);
    return r && *r ? (**r).fragments : 0;
  }

  fs::path dir_;
};

// The first interrupt or SIGTERM ends the recording as its length running out would: the sound in
// transit is written, the file finished and its summary printed.
TEST_F(RecordingEnd, InterruptFinishesTheRecording) {
  struct Case {
    Command command;
    int signal;
  };
  const Case cases[] = {{kRecord, SIGINT}, {kAudio, SIGINT}, {kAudio, SIGTERM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command.name) + " " + sigabbrev_np(c.signal));
    const auto out = dir_ / c.command.file_name;
    Running program(args_of(c.command, out));
    ASSERT_TRUE(program.wait_for_output("\r00:00:03")) << program.out() << program.err();
    program.signal_with(c.signal);
    const int status = program.finish();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << program.err();
    EXPECT_NE(program.out().find("\n完成："), std::string::npos) << program.out();
    EXPECT_FALSE(fs::exists(mux::journal::journal_path(out)));
    expect_shown_length(out, c.command.frame_seconds);
    EXPECT_GE(mux::testing::gstreamer_seconds(out), 3.0 - c.command.frame_seconds);
  }
}

// A second interrupt does not wait for the ending the first asked for.
TEST_F(RecordingEnd, SecondInterruptEndsAtOnce) {
  const auto out = dir_ / kRecord.file_name;
  Running program(args_of(kRecord, out));
  ASSERT_TRUE(program.wait_until([&] { return journal_fragments(out) >= 1; })) << program.out() << program.err();
  program.signal_with(SIGINT);
  ASSERT_TRUE(program.wait_until([&] { return !program.signal_pending(SIGINT); }));
  program.signal_with(SIGINT);
  const int status = program.finish();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_EQ(program.out().find("完成："), std::string::npos) << program.out();
  // Left for the next start's repair, and already showing what it holds.
  EXPECT_TRUE(fs::exists(mux::journal::journal_path(out)));
  EXPECT_GT(mux::testing::gstreamer_seconds(out), 0.0);
}

TEST_F(RecordingEnd, InterruptBeforeAnythingIsWrittenLeavesNoFile) {
  const auto out = dir_ / kRecord.file_name;
  Running program(args_of(kRecord, out));
  ASSERT_TRUE(program.wait_for_output("錄製中 → ")) << program.err();
  program.signal_with(SIGINT);
  const int status = program.finish();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(program.err().find("Error: 錄製還沒寫入任何內容就被中斷，未產生檔案\n"), std::string::npos) << program.err();
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(mux::journal::journal_path(out)));
}

// Killed at a random moment, the file is not repaired yet, and still shows its length: that of its
// last whole fragment, or of the one before when the kill fell between a fragment and the header
// naming it; never 0.
TEST_F(RecordingEnd, KilledRecordingShowsItsLength) {
  std::random_device rd;
  const unsigned seed = rd();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (const auto& command : {kRecord, kRecord, kAudio, kAudio}) {
    SCOPED_TRACE(command.name);
    const auto out = dir_ / command.file_name;
    fs::remove(out);
    fs::remove(mux::journal::journal_path(out));  // the last round's, left by its kill
    Running program(args_of(command, out));
    ASSERT_TRUE(program.wait_until([&] { return journal_fragments(out) >= 2; })) << program.out() << program.err();
    const int delay_ms = std::uniform_int_distribution<int>(0, 1000)(rng);
    SCOPED_TRACE("killed " + std::to_string(delay_ms) + " ms after the second fragment");
    program.collect_for(std::chrono::milliseconds(delay_ms));
    program.signal_with(SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(program.finish()));

    const auto ends = mux::testing::fragment_ends_seconds(mux::testing::read_file(out));
    ASSERT_GE(ends.size(), 2u);
    const double shown = mux::testing::gstreamer_seconds(out);
    EXPECT_GT(shown, 0.0);
    EXPECT_LE(shown, ends.back() + 0.0011);
    EXPECT_GE(shown, ends[ends.size() - 2] - 0.0011);
  }
}

// A full disk fails the recording, and the program finishes the file at once from what it holds,
// without waiting for a repair: whole fragments, their length in the header, no journal; the failure
// says what was kept.
TEST_F(RecordingEnd, FullDiskKeepsWhatWasWritten) {
  struct Case {
    Command command;
    rlim_t limit;  // a few fragments of the test pattern, or of the test environment's quiet sound
    const char* error_start;
  };
  const Case cases[] = {{kRecord, 1'500'000, "Error: 寫入檔案：I/O 失敗: File too large (os error 27)"},
                        {kAudio, 8'000, "Error: 錄音失敗：寫入檔案：I/O 失敗: File too large (os error 27)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.name);
    const auto out = dir_ / c.command.file_name;
    Running program(args_of(c.command, out), c.limit);
    const int status = program.finish();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1) << program.out();
    // The report is the last thing the program writes.
    const auto report = program.err().rfind("Error: ");
    ASSERT_NE(report, std::string::npos) << program.err();
    EXPECT_EQ(program.err().substr(report).find(c.error_start), 0u) << program.err();
    EXPECT_TRUE(program.err().ends_with("（失敗前錄下的部分已儲存）\n")) << program.err();
    EXPECT_FALSE(fs::exists(mux::journal::journal_path(out)));
    const auto file = mux::testing::read_file(out);
    const auto fragments = mux::testing::fragments_of(file);
    ASSERT_FALSE(fragments.empty());
    EXPECT_EQ(fragments.back().end, file.size());
    expect_shown_length(out, c.command.frame_seconds);
  }
}

}  // namespace
}  // namespace qor::cli
