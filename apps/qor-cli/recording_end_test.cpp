// However a console recording ends (an interrupt, a kill, a full disk), what is on disk is a file that
// players show at its real length. Runs the real program in the test environment; lengths are read by
// GStreamer's MP4 reader, which takes them from the header alone.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "qor-audio/device_test_env.hpp"
#include "qor-capture/x11/x11_test_server.hpp"
#include "qor-core/child_reap_test.hpp"
#include "qor-cli/finish.hpp"
#include "qor-cli/program_run_test.hpp"
#include "qor-mux/fmp4_repair.hpp"
#include "qor-mux/journal.hpp"
#include "qor-mux/test_support.hpp"
#include "qor-record/recorder.hpp"

namespace qor::cli {
namespace {

namespace fs = std::filesystem;
using test_support::Running;
using test_support::ScopedEnv;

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

  // An empty folder holding only an earlier file of the user at the recording's name, and the names a
  // replace of it leaves: the new take beside it while it is written, and a cut take finished under a
  // name of its own.
  struct Replace {
    fs::path keep, beside, kept;
    mux::testing::Bytes old_bytes;
  };
  Replace fresh_replace() {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string old_text = "an earlier file the user keeps\n";
    Replace r{dir_ / kRecord.file_name, dir_ / "rec.quorin-new.mp4", dir_ / "rec_2.mp4",
              mux::testing::Bytes(old_text.begin(), old_text.end())};
    mux::testing::write_file(r.keep, r.old_bytes);
    return r;
  }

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

  // The recording time of the last progress line written so far, in whole seconds; 0 before the first.
  static int shown_seconds(const std::string& out) {
    const auto at = out.rfind('\r');
    int h = 0, m = 0, sec = 0;
    if (at == std::string::npos || std::sscanf(out.c_str() + at, "\r%d:%d:%d", &h, &m, &sec) != 3) return 0;
    return h * 3600 + m * 60 + sec;
  }

  static std::uint32_t journal_fragments(const fs::path& file) {
    const auto r = mux::journal::read(file);
    return r && *r ? (**r).fragments : 0;
  }

  fs::path dir_;
};

// The first interrupt or SIGTERM ends the recording as its length running out would: the sound in
// transit is written, the file finished and its summary printed. It is answered at once, whatever
// the finish takes, and the status line shows the finish while it runs.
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
    // A busy machine may show 00:00:02 and then 00:00:04: the clock having passed 3 s is what counts.
    ASSERT_TRUE(program.wait_until([&] { return shown_seconds(program.out()) >= 3; }, std::chrono::minutes(3)))
        << program.out() << program.err();
    const auto sent = std::chrono::steady_clock::now();
    program.signal_with(c.signal);
    ASSERT_TRUE(program.wait_for_output(std::string(kFinishingNotice))) << program.out();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(100));
    const int status = program.finish();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << program.err();
    const auto& said = program.out();
    const auto notice = said.find(kFinishingNotice);
    const auto finishing = said.find("\r收尾中  ", notice);
    EXPECT_LT(finishing, said.find("\n完成：", notice)) << said;
    EXPECT_NE(said.find("\n完成："), std::string::npos) << said;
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

// A replace cut short, by a second Ctrl+C or a kill, never hides the new recording. The first Ctrl+C
// already says where a second one leaves it; the old file stays whole; and the next recording of the
// same file first finishes the one cut short at its last whole fragment, keeps it under a name of its
// own beside the old file and says where each of them is, before it starts.
TEST_F(RecordingEnd, AReplaceCutShortIsFinishedAndShownByTheNextRun) {
  for (const int how : {SIGINT, SIGKILL}) {
    SCOPED_TRACE(how == SIGINT ? "a second Ctrl+C" : "killed");
    const auto [keep, beside, kept, old_bytes] = fresh_replace();

    Running program(args_of(kRecord, keep));
    ASSERT_TRUE(program.wait_until([&] { return journal_fragments(beside) >= 2; })) << program.out() << program.err();
    if (how == SIGINT) {
      program.signal_with(SIGINT);
      const std::string where = "已錄下的完整分段留在 " + beside.string() + "，" + keep.string() + " 保持原樣";
      ASSERT_TRUE(program.wait_for_output(where)) << program.out();
      ASSERT_TRUE(program.wait_until([&] { return !program.signal_pending(SIGINT); }));
    }
    program.signal_with(how);
    const int status = program.finish();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), how);
    EXPECT_EQ(mux::testing::read_file(keep), old_bytes);
    const auto record = mux::journal::read(beside);
    ASSERT_TRUE(record && *record) << "no journal beside the recording cut short";
    const std::uint32_t whole = (**record).fragments;

    Running next({"record", "--test-pattern", "--fps", "30", "-d", "2", "-o", keep.string()});
    ASSERT_TRUE(next.wait_for_output("錄製中 → ")) << next.out() << next.err();
    const auto told = fmt::format("上次取代 {} 的錄製沒有正常結束：它已收尾到最後一個完整分段（{} 分段），存成 {}；{} 還是原來的檔案\n",
                                  keep.string(), whole, kept.string(), keep.string());
    EXPECT_LT(next.out().find(told), next.out().find("錄製中 → ")) << next.out();
    // The old file stays as it was until the new recording has finished whole.
    EXPECT_EQ(mux::testing::read_file(keep), old_bytes);
    const int next_status = next.finish();
    ASSERT_TRUE(WIFEXITED(next_status)) << next_status;
    EXPECT_EQ(WEXITSTATUS(next_status), 0) << next.out() << next.err();

    const auto file = mux::testing::read_file(kept);
    const auto fragments = mux::testing::fragments_of(file);
    EXPECT_EQ(fragments.size(), whole);
    ASSERT_FALSE(fragments.empty());
    EXPECT_EQ(fragments.back().end, file.size());
    expect_shown_length(kept, kRecord.frame_seconds);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"rec.mp4", "rec_2.mp4"}));
  }
}

// A number from the environment (a fuller sweep by hand), or `fallback`.
int env_number(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// A second Ctrl+C at any moment of the finish of a replace says where the recording is then: finished in
// place (the summary, exit 0), or left beside the old file for the next start (exit by the signal). The
// files agree with the last line, and the next recording of the same name finds what the line said.
// The second signal is swept over the first 40 ms after the first, where the finish of a recording
// without sound renames the new file over the old one on an idle machine, and then well past it.
// QOR_SWEEP_STEP_MS, QOR_SWEEP_TAKES and QOR_SWEEP_MAX_MS make the sweep finer and longer by hand.
TEST_F(RecordingEnd, SecondInterruptDuringTheFinishOfAReplaceTellsWhereTheRecordingIs) {
  const int step = std::max(env_number("QOR_SWEEP_STEP_MS", 4), 1);
  const int takes = std::max(env_number("QOR_SWEEP_TAKES", 1), 1);
  const int last = std::max(env_number("QOR_SWEEP_MAX_MS", 40), 0);
  std::map<std::string, int> outcomes;
  std::map<int, std::string> by_delay;  // what each delay's takes ended as: F finished, B beside, N nothing
  // Past the sweep, two delays by which a busy machine has usually finished, so both ends are seen.
  std::vector<int> delays;
  for (int delay = 0; delay <= last; delay += step) delays.push_back(delay);
  delays.insert(delays.end(), {last + 60, last + 260});
  for (const int delay : delays) {
    for (int take = 0; take < takes; ++take) {
      SCOPED_TRACE(fmt::format("second Ctrl+C {} ms after the first, take {}", delay, take));
      const auto [keep, beside, kept, old_bytes] = fresh_replace();
      const auto texts = left_texts(keep, beside);

      // Without sound the finish takes tens of milliseconds (no sound in transit to wait for): the
      // sweep crosses the rename.
      Running program({"record", "--test-pattern", "--no-audio", "--fps", "30", "-d", "30", "-o", keep.string()});
      ASSERT_TRUE(program.wait_until([&] { return journal_fragments(beside) >= 1; })) << program.out() << program.err();
      program.signal_with(SIGINT);
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      program.signal_with(SIGINT);
      const int status = program.finish();
      const auto& said = program.out();
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
      std::sort(names.begin(), names.end());

      const bool finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      const bool left_beside = said.ends_with(texts.writing);
      const bool nothing = said.ends_with(texts.no_file);
      ASSERT_EQ(int(finished) + int(left_beside) + int(nothing), 1) << status << said << program.err();
      std::string expected_next;
      if (finished) {
        ++outcomes["finished in place"];
        by_delay[delay] += 'F';
        EXPECT_NE(said.find("\n完成："), std::string::npos) << said;
        EXPECT_NE(mux::testing::read_file(keep), old_bytes);
        expect_shown_length(keep, kRecord.frame_seconds);
        EXPECT_EQ(names, std::vector<std::string>{"rec.mp4"});
      } else {
        ++outcomes[left_beside ? "left beside" : "nothing written"];
        by_delay[delay] += left_beside ? 'B' : 'N';
        ASSERT_TRUE(WIFSIGNALED(status)) << status << said;
        EXPECT_EQ(WTERMSIG(status), SIGINT);
        EXPECT_EQ(said.find("完成："), std::string::npos) << said;
        EXPECT_EQ(mux::testing::read_file(keep), old_bytes);
        if (left_beside) {
          ASSERT_TRUE(fs::exists(beside));
          const auto record = mux::journal::read(beside);
          ASSERT_TRUE(record && *record) << "no journal beside the recording left";
          expected_next = fmt::format("上次取代 {} 的錄製沒有正常結束：它已收尾到最後一個完整分段（{} 分段），存成 {}",
                                      keep.string(), (**record).fragments, kept.string());
        } else {
          EXPECT_FALSE(fs::exists(beside));
        }
      }
      // The next recording of the same name finds what the line said, and tells the rest.
      Running next({"record", "--test-pattern", "-d", "0", "-o", keep.string()});
      next.finish();
      if (expected_next.empty()) {
        EXPECT_EQ(next.out().find("上次"), std::string::npos) << next.out();
        EXPECT_FALSE(fs::exists(kept));
      } else {
        EXPECT_NE(next.out().find(expected_next), std::string::npos) << next.out();
        EXPECT_TRUE(fs::exists(kept));
        EXPECT_FALSE(fs::exists(beside));
      }
    }
  }
  std::string tally;
  for (const auto& [outcome, count] : outcomes) tally += fmt::format("{}: {}; ", outcome, count);
  for (const auto& [delay, seen] : by_delay) tally += fmt::format("\n  {} ms: {}", delay, seen);
  RecordProperty("outcomes", tally);
  std::printf("outcomes of the sweep: %s\n", tally.c_str());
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

// An interrupt while the display server does not answer (stopped, as a stalled desktop is) ends the start
// at once; the source's opening stays stuck in its call, and the program waits for it as it ends. The
// server answering then, while the program ends, wakes that opening among the program's last steps: it
// finishes before the program does, which ends with the start's answer and nothing else (a thread left
// running into the program's static destructors would use freed memory, which AddressSanitizer reports).
TEST_F(RecordingEnd, InterruptWhileTheServerDoesNotAnswerEndsTheStartAndTheProgram) {
  capture::testing_x11::PrivateXServer x;
  ASSERT_TRUE(x.ok());
  const auto out = dir_ / kRecord.file_name;
  Running program({"record", "--no-audio", "-d", "600", "-o", out.string()});
  ASSERT_TRUE(program.wait_for_output("錄製中 → ")) << program.err();
  ASSERT_EQ(::kill(x.pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{x.pid()};
  program.collect_for(std::chrono::milliseconds(300));
  program.signal_with(SIGINT);
  ASSERT_TRUE(program.wait_until([&] { return program.err().find("Error: ") != std::string::npos; },
                                 std::chrono::seconds(5)))
      << program.out() << program.err();
  // The program is ending now, and waits for the opening still stuck in the server.
  program.collect_for(std::chrono::milliseconds(200));
  ::kill(x.pid(), SIGCONT);
  const int status = program.finish();
  ASSERT_TRUE(WIFEXITED(status)) << status << program.err();
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_TRUE(program.err().ends_with("Error: 錄製還沒寫入任何內容就被中斷，未產生檔案\n")) << program.err();
  EXPECT_EQ(program.out().find("不等它們了"), std::string::npos) << program.out();
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(mux::journal::journal_path(out)));
}

// A display server that stops answering in the middle of a recording (stopped, as a hung desktop is)
// never holds its end: one Ctrl+C, one SIGTERM or the length running out finishes the file within the
// end's bound, with the whole fragments written before the server stopped, and the last line names the
// source that did not answer. The server is the test's own, stopped until the case ends.
TEST_F(RecordingEnd, EndIsBoundedWhileTheDisplayServerDoesNotAnswer) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::optional<int> signal;  // none: the length runs out
  };
  const Case cases[] = {{"ctrl-c", SIGINT}, {"sigterm", SIGTERM}, {"length", std::nullopt}};
  constexpr auto kLength = 4s;
  // What a busy machine adds to the bound: scheduling, the last fragment's write and fsync.
  constexpr auto kSlack = 2s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture::testing_x11::PrivateXServer x;
    ASSERT_TRUE(x.ok());
    const auto out = dir_ / (std::string(c.name) + ".mp4");
    const std::string length = c.signal ? "600" : std::to_string(kLength.count());
    Running program({"record", "--fps", "10", "-d", length, "-o", out.string()});
    ASSERT_TRUE(program.wait_until([&] { return journal_fragments(out) >= 1; })) << program.out() << program.err();
    ASSERT_EQ(::kill(x.pid(), SIGSTOP), 0);
    struct Resume {
      pid_t pid;
      ~Resume() { ::kill(pid, SIGCONT); }
    } resume{x.pid()};
    const auto stopped = std::chrono::steady_clock::now();
    const std::uint32_t before = journal_fragments(out);
    auto asked = stopped + kLength;  // the length runs out no later than this
    if (c.signal) {
      program.collect_for(1000ms);
      asked = std::chrono::steady_clock::now();
      program.signal_with(*c.signal);
    }
    const int status = program.finish(60s);
    const auto ended = std::chrono::steady_clock::now();
    EXPECT_LT(ended - asked, record::Recorder::kEndBound + kSlack) << program.out() << program.err();
    ASSERT_TRUE(WIFEXITED(status)) << status << program.out() << program.err();
    EXPECT_EQ(WEXITSTATUS(status), 0) << program.out() << program.err();
    const auto& said = program.out();
    EXPECT_NE(said.find("\n完成："), std::string::npos) << said;
    const auto last = said.rfind('\n', said.size() - 2);
    EXPECT_TRUE(said.substr(last + 1).starts_with("停止時沒有回應：")) << said;
    EXPECT_NE(said.substr(last + 1).find("1920"), std::string::npos) << said;  // the screen recorded
    EXPECT_FALSE(fs::exists(mux::journal::journal_path(out)));
    const auto file = mux::testing::read_file(out);
    const auto fragments = mux::testing::fragments_of(file);
    EXPECT_GE(fragments.size(), before);
    ASSERT_FALSE(fragments.empty());
    EXPECT_EQ(fragments.back().end, file.size());
    expect_shown_length(out, kRecord.frame_seconds);
  }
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

    const auto file = mux::testing::read_file(out);
    const auto ends = mux::testing::fragment_ends_seconds(file);
    ASSERT_GE(ends.size(), 2u);
    // The header's length leaves out the sound's encoder delay: with the sound the longer track at a
    // cut, it is that much shorter than the media.
    const auto presented = mux::testing::fragment_ends_seconds(file, true);
    const double shown = mux::testing::gstreamer_seconds(out);
    EXPECT_GT(shown, 0.0);
    EXPECT_LE(shown, ends.back() + 0.0011);
    EXPECT_GE(shown, presented[presented.size() - 2] - 0.0011);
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
  // The limits count on the quiet of the shared sink and microphone: a tone another test plays there
  // makes the sound's first fragment alone larger than its limit.
  audio::testenv::SharedDevicesLock shared_devices;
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
    EXPECT_EQ(program.out().find("未經 stop"), std::string::npos) << program.out();  // stopped, not dropped
    EXPECT_FALSE(fs::exists(mux::journal::journal_path(out)));
    const auto file = mux::testing::read_file(out);
    const auto fragments = mux::testing::fragments_of(file);
    ASSERT_FALSE(fragments.empty());
    EXPECT_EQ(fragments.back().end, file.size());
    expect_shown_length(out, c.command.frame_seconds);
  }
}

// A sound server of the test's own, which the test can kill: a sink with a tone, and a microphone.
class OwnSoundServer {
 public:
  explicit OwnSoundServer(const fs::path& dir) : socket_(dir / "pulse.sock") {
    fs::create_directories(dir / "run");
    const auto config = dir / "own.pa";
    std::ofstream(config) << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket_.string()
                          << "\nload-module module-null-sink sink_name=own_out rate=48000 channels=2"
                             "\nload-module module-null-sink sink_name=own_mic_feed rate=48000 channels=2"
                             "\nload-module module-sine sink=own_out frequency=440"
                             "\nload-module module-sine sink=own_mic_feed frequency=660"
                             "\nload-module module-remap-source master=own_mic_feed.monitor source_name=own_mic"
                             "\nset-default-sink own_out\nset-default-source own_mic\n";
    const std::string run_dir = "XDG_RUNTIME_DIR=" + (dir / "run").string();
    const std::string home = "HOME=" + (dir / "run").string();
    // On no bus at all: the test environment's own server holds the sound server's names on its bus.
    pid_ = audio::testenv::spawn({"env", run_dir, home, "DBUS_SESSION_BUS_ADDRESS=disabled:", "pulseaudio", "-n", "-F",
                                  config.string(), "--daemonize=no",
                                  "--exit-idle-time=-1", "--disallow-exit", "--log-target=file:" + (dir / "own.log").string()});
  }
  ~OwnSoundServer() { kill(); }
  OwnSoundServer(const OwnSoundServer&) = delete;
  OwnSoundServer& operator=(const OwnSoundServer&) = delete;

  std::string address() const { return "unix:" + socket_.string(); }
  bool wait_ready() const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (audio::testenv::run({"env", "PULSE_SERVER=" + address(), "pactl", "info"}).first == 0) return true;
      ::usleep(50'000);
    }
    return false;
  }
  void kill() {
    qor::core::testing::kill_and_reap(pid_);
    pid_ = -1;
  }

 private:
  fs::path socket_;
  pid_t pid_ = -1;
};

// Every device of a sound-only recording gone (the sound server killed): nothing more can be recorded,
// so the recording ends there, is finished, and the program says it failed, when, and what was kept.
TEST_F(RecordingEnd, SoundOnlyRecordingWhoseDevicesAllEndedFails) {
  OwnSoundServer server(dir_ / "server");
  ASSERT_TRUE(server.wait_ready());
  const auto out = dir_ / kAudio.file_name;
  std::optional<Running> program;
  {
    const ScopedEnv pulse("PULSE_SERVER", server.address());
    program.emplace(args_of(kAudio, out));
  }
  ASSERT_TRUE(program->wait_until([&] { return journal_fragments(out) >= 2; })) << program->out() << program->err();
  server.kill();
  const int status = program->finish();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1) << program->out();
  const std::regex report("Error: 錄音失敗：所有音訊裝置都在 00:00:[0-9]{2} 中斷了，檔案只有前 ([0-9]+\\.[0-9]) 秒的聲音"
                          "（失敗前錄下的部分已儲存）\n$");
  std::smatch said;
  ASSERT_TRUE(std::regex_search(program->err(), said, report)) << program->err();
  EXPECT_EQ(program->out().find("完成："), std::string::npos) << program->out();
  EXPECT_EQ(program->out().find("未經 stop"), std::string::npos) << program->out();
  EXPECT_FALSE(fs::exists(mux::journal::journal_path(out)));
  expect_shown_length(out, kAudio.frame_seconds);
  EXPECT_NEAR(mux::testing::gstreamer_seconds(out), std::stod(said[1]), 0.1);
}

// Makes `dir` a folder nothing can be added to or deleted from, for root too; false where the file
// system or the user cannot.
bool make_immutable(const fs::path& dir, bool on) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

// A folder that stops letting files be deleted while a recording is written in it: the file is
// finished whole, and the program says that its journal stays; the start-up repair leaves the file
// as it is.
TEST_F(RecordingEnd, JournalThatCannotBeDeletedIsReported) {
  const auto folder = dir_ / "locked";
  fs::create_directories(folder);
  if (!make_immutable(folder, true) || !make_immutable(folder, false))
    GTEST_SKIP() << "this file system does not let this user lock a folder against deletion";
  const auto out = folder / kAudio.file_name;
  Running program(args_of(kAudio, out));
  ASSERT_TRUE(program.wait_until([&] { return journal_fragments(out) >= 1; })) << program.out() << program.err();
  ASSERT_TRUE(make_immutable(folder, true));
  struct Unlock {
    fs::path folder;
    ~Unlock() { make_immutable(folder, false); }
  } unlock{folder};
  program.signal_with(SIGINT);
  const int status = program.finish();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << program.err();
  const auto journal = mux::journal::journal_path(out);
  EXPECT_TRUE(program.out().ends_with("檔案已完整寫好，但旁邊的當機復原記錄刪不掉（I/O 失敗: Operation not permitted (os error 1)）：" +
                                      journal.string() + "\n這份記錄不影響檔案，Quorin 啟動時的修復也不會改動它；可以自行刪除\n"))
      << program.out();
  ASSERT_TRUE(fs::exists(journal));
  expect_shown_length(out, kAudio.frame_seconds);

  const auto before = mux::testing::read_file(out);
  const auto record = mux::journal::read(out);
  ASSERT_TRUE(record.has_value() && record->has_value());
  EXPECT_EQ((*record)->committed_len, before.size());
  const auto repaired = mux::fmp4::recover(out);
  ASSERT_TRUE(repaired.has_value()) << repaired.error().to_string();
  EXPECT_EQ(*repaired, 0u);
  EXPECT_EQ(mux::testing::read_file(out), before);
}

// The second try at deleting a journal left beside a finished file leaves alone a journal whose lock
// another recording of the same file holds: it is that recording's crash protection.
TEST(LeftoverJournal, AJournalAnotherRecordingHoldsIsLeftAlone) {
  mux::testing::TempDir dir;
  const auto out = dir / "x.mp4";
  auto live = mux::journal::Journal::create(out);
  ASSERT_TRUE(live.has_file());
  EXPECT_EQ(leftover_journal_note(out), std::nullopt);
  EXPECT_TRUE(fs::exists(mux::journal::journal_path(out)));
  live.close();
  EXPECT_EQ(leftover_journal_note(out), std::nullopt);
  EXPECT_FALSE(fs::exists(mux::journal::journal_path(out)));
}

}  // namespace
}  // namespace qor::cli
