// How a console recording begins, and what its summary says: the first picture is a live one, a window
// that shows nothing is refused before any sound is taken, a window minimized meanwhile keeps the
// recording whole, and the summary counts the samples the file holds. Runs the real program on an X
// server and a sound server of the test's own. The window is minimized as a window manager does it
// (unmapped, its WM_STATE iconic), so the test waits on no window manager and no helper program.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include <signal.h>
#include <sys/wait.h>

#include "qor-audio/device_test_env.hpp"
#include "qor-capture/x11/x11_test_server.hpp"
#include "qor-cli/program_run_test.hpp"

// Last: Xlib's macros clash with names above.
#include "qor-ui/testing/client_window.hpp"

namespace qor::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Running;
using test_support::run_program;

// What the summary line says.
struct Summary {
  std::uint64_t frames = 0, dropped = 0, duplicated = 0;
};
std::optional<Summary> summary_of(const std::string& out) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("\n完成：([0-9]+) 格（掉格 ([0-9]+)、補格 ([0-9]+)）"))) return std::nullopt;
  return Summary{std::stoull(m[1]), std::stoull(m[2]), std::stoull(m[3])};
}

// Per stream of the file, as ffprobe counts them: its type, its length and its samples.
struct Stream {
  std::string type;
  double duration = 0;
  std::uint64_t packets = 0;
};
std::vector<Stream> streams_of(const fs::path& file) {
  std::istringstream in(audio::testenv::run({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                                             "stream=codec_type,duration,nb_read_packets", "-of", "csv=p=0",
                                             file.string()})
                            .second);
  std::vector<Stream> out;
  for (std::string line; std::getline(in, line);) {
    std::replace(line.begin(), line.end(), ',', ' ');
    std::istringstream fields(line);
    Stream s;
    fields >> s.type >> s.duration >> s.packets;
    out.push_back(s);
  }
  return out;
}

// A child process ended with the object.
struct Helper {
  explicit Helper(const std::vector<std::string>& args) : pid(audio::testenv::spawn(args)) {}
  ~Helper() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  pid_t pid;
};

struct DisplayClose {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

class RecordStart : public ::testing::Test {
 protected:
  void SetUp() override {
    QOR_REQUIRE_X_TEST_ENV();
    QOR_REQUIRE_SOUND_SERVER();
    ASSERT_TRUE(x_.ok()) << "Xvfb could not start";
    ASSERT_TRUE(pulse_.ready()) << "the private sound server could not start";
    dpy_.reset(XOpenDisplay(x_.display().c_str()));
    ASSERT_TRUE(dpy_) << "cannot open " << x_.display();
    dir_ = test_support::fresh_test_dir("qor-cli-start-");
  }
  void TearDown() override {
    dpy_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // A plain window titled `title`, shown as an application's and listed by the program; it lives as long
  // as the test's own X connection.
  void open_window(const std::string& title) {
    window_ = testing_windows::open_client_window(dpy_.get(), title, 60, 60);
    bool listed = false;
    std::string said;
    for (int i = 0; i < 100 && !listed; ++i) {
      said = run_program({"list"}).out;
      listed = said.find(title) != std::string::npos;
      if (!listed) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(listed) << title << "\n" << said;
  }
  void minimize() { testing_windows::minimize_client_window(dpy_.get(), window_); }

  capture::testing_x11::PrivateXServer x_;
  audio::testenv::PrivateServer pulse_;
  test_support::ScopedEnv pulse_env_{"PULSE_SERVER", pulse_.server()};
  std::unique_ptr<Display, DisplayClose> dpy_;
  Window window_ = 0;
  fs::path dir_;
};

// The summary counts what the file holds: every video sample, the repeats of a still screen (sent as
// copies of one coded picture) and the pictures that fill the recording to its end included.
TEST_F(RecordStart, SummaryCountsEveryVideoSampleOfTheFile) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool moving_pointer;
  };
  const Case cases[] = {
      {"still screen", {}, false},
      {"moving screen", {}, true},
      {"test pattern", {"--test-pattern"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The drawn cursor moves across the screen: a new picture for most slots.
    std::optional<Helper> mover;
    if (c.moving_pointer) {
      mover.emplace(std::vector<std::string>{
          "sh", "-c", "while :; do xdotool mousemove_relative -- 7 3; xdotool mousemove_relative -- -7 -3; done"});
    }
    const auto out = dir_ / (std::string(c.name) + ".mp4");
    std::vector<std::string> args{"record", "-d", "2", "--fps", "30", "--no-audio", "-o", out.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = run_program(args);
    ASSERT_EQ(run.code, 0) << run.err << run.out;
    const auto summary = summary_of(run.out);
    ASSERT_TRUE(summary) << run.out;
    const auto streams = streams_of(out);
    ASSERT_FALSE(streams.empty());
    ASSERT_EQ(streams.front().type, "video");
    EXPECT_EQ(summary->frames, streams.front().packets) << run.out;
    // Every slot of the two seconds is in the file or counted as skipped.
    EXPECT_NEAR(static_cast<double>(summary->frames + summary->dropped), 60.0, 1.0) << run.out;
    EXPECT_LT(summary->duplicated, summary->frames);
  }
}

// A minimized window shows no picture: the start is refused with the reason, before any sound is taken
// and before any file exists, and the user saw what it waited for.
TEST_F(RecordStart, MinimizedWindowIsRefusedBeforeAnythingIsRecorded) {
  const std::string title = "qor-start-minimized";
  open_window(title);
  minimize();
  const auto out = dir_ / "minimized.mp4";
  const auto run = run_program({"record", "-d", "2", "-w", title, "-o", out.string()});
  EXPECT_EQ(run.code, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("等不到畫面"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("請確認視窗沒有被最小化"), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("等待畫面來源的第一個畫面"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find(" 格  掉格"), std::string::npos) << "no progress line without a recording: " << run.out;
  EXPECT_FALSE(fs::exists(out));
}

// Ctrl+C or SIGTERM while the start still waits for the window's first picture ends the start at once:
// the program says within half a second that nothing was written (long before the picture's bound would
// have ended the start), ends, and leaves no file. How long the program's own end takes is no part of
// it: a sanitized build's end (its leak check) alone can take that long.
TEST_F(RecordStart, InterruptDuringTheStartEndsItAtOnce) {
  const std::string title = "qor-start-interrupted";
  open_window(title);
  minimize();
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    const auto out = dir_ / ("interrupted-" + std::to_string(sig) + ".mp4");
    Running program({"record", "-d", "2", "-w", title, "-o", out.string()});
    ASSERT_TRUE(program.wait_for_output("錄製中 → ")) << program.err();
    std::this_thread::sleep_for(300ms);
    program.signal_with(sig);
    const auto signalled = std::chrono::steady_clock::now();
    const std::string said = "Error: 錄製還沒寫入任何內容就被中斷，未產生檔案";
    ASSERT_TRUE(program.wait_until([&] { return program.err().find(said) != std::string::npos; }))
        << program.out() << program.err();
    const auto took = std::chrono::steady_clock::now() - signalled;
    const int status = program.finish();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::printf("signal %d: the program said so %.0f ms after it\n", sig,
                std::chrono::duration<double, std::milli>(took).count());
    EXPECT_LT(took, 500ms) << program.out();
    EXPECT_FALSE(fs::exists(out));
  }
}

// Minimized during a recording, a window leaves its last picture standing: the file keeps the length
// asked for, every second of its sound, and a picture for every slot.
TEST_F(RecordStart, WindowMinimizedDuringARecordingKeepsEverySecond) {
  const std::string title = "qor-start-minimized-later";
  open_window(title);
  // A tone on the private server's speakers, on short periods as a sound card plays.
  std::vector<std::int16_t> tone(48000 * 2 * 20);
  for (std::size_t i = 0; i < tone.size() / 2; ++i) {
    tone[2 * i] = tone[2 * i + 1] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440.0 * i / 48000.0));
  }
  audio::testenv::Player player("doomed", "s16le", 48000, 2, tone.data(), tone.size() * sizeof(std::int16_t));
  ASSERT_TRUE(player.wait_started());

  const auto out = dir_ / "later.mp4";
  Running program({"record", "-d", "4", "--fps", "30", "-w", title, "-o", out.string()});
  ASSERT_TRUE(program.wait_for_output("\r00:00:01")) << program.out() << program.err();
  minimize();
  const int status = program.finish();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << program.out() << program.err();
  const auto summary = summary_of(program.out());
  ASSERT_TRUE(summary) << program.out();

  // The picture, then the sound: the private server has speakers and no microphone, so the system
  // track, and the mixed track when there is one.
  const auto streams = streams_of(out);
  ASSERT_GE(streams.size(), 2u);
  EXPECT_EQ(streams[0].packets, summary->frames);
  EXPECT_NEAR(static_cast<double>(summary->frames + summary->dropped), 120.0, 1.0);
  for (const auto& s : streams) EXPECT_NEAR(s.duration, 4.0, 0.05) << s.type;
  // The tone is in each sound track in every half second, before and after the window was minimized.
  for (int track = 0; track + 1 < static_cast<int>(streams.size()); ++track) {
    const auto sound = audio::testenv::decoded_mono(out, track);
    ASSERT_GE(sound.size(), 48000u * 39 / 10) << track;
    for (std::size_t from = 12000; from + 24000 <= 48000u * 39 / 10; from += 24000) {
      double sum = 0;
      for (std::size_t i = from; i < from + 24000; ++i) sum += static_cast<double>(sound[i]) * sound[i];
      EXPECT_GT(std::sqrt(sum / 24000), 1000.0) << "track " << track << " silent at " << from / 48000.0 << " s";
    }
  }
}

}  // namespace
}  // namespace qor::cli
