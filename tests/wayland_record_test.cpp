// The console program on a Wayland desktop, end to end: it records and shoots through the screen-cast
// portal what a Wayland client shows (every decoded frame is a state the screen had, the last one the
// screen's last state), and each way the portal can say no or stop ends with its own message, exit 1
// and no file, or, when sharing stops mid-recording, with a whole file of the recorded length.
#include "wayland/session.hpp"

#include "qor-cli/program_run_test.hpp"
#include "qor-mux/test_support.hpp"

#include <algorithm>
#include <csignal>
#include <regex>
#include <set>
#include <thread>

namespace qor::testenv {
namespace {

using ProgramRun = cli::test_support::Run;
using cli::test_support::Running;
using cli::test_support::run_program;

constexpr int kStillTolerance = 24;  // H.264 at the console's QP, sample points away from edges

class WaylandRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    QOR_REQUIRE_WAYLAND_SESSION();
    dir_ = cli::test_support::fresh_test_dir("qor-wayland-record-");
    // The restore token is kept under the state folder: one of this test's own.
    setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static double probe_seconds(const fs::path& file) {
    const auto out = shell("ffprobe -v error -show_entries format=duration -of csv=p=0 " + quoted(file.string()));
    return out.code == 0 ? std::strtod(out.text.c_str(), nullptr) : -1.0;
  }

  // Where the video track starts in the file and how long it lasts, in seconds.
  struct Span {
    double start = -1.0;
    double length = -1.0;
  };
  static Span video_span(const fs::path& file) {
    const auto out = shell("ffprobe -v error -select_streams v:0 -show_entries stream=start_time,duration -of csv=p=0 " +
                           quoted(file.string()));
    Span span;
    if (out.code != 0 || std::sscanf(out.text.c_str(), "%lf,%lf", &span.start, &span.length) != 2) return {};
    return span;
  }

  // The picture's source ended before -d: the sound goes on to the length asked for, so the file is of
  // that length (its header says so), and the video stops where its source did.
  static void expect_whole_with_video_ended_between(const fs::path& file, double length, double earliest,
                                                    double latest) {
    const double seconds = probe_seconds(file);
    EXPECT_GT(seconds, length - 0.5) << "the sound goes on to -d";
    EXPECT_NEAR(mux::testing::gstreamer_seconds(file), seconds, 0.1) << "the header shows the whole length";
    const Span video = video_span(file);
    const double video_end = video.start + video.length;
    EXPECT_GT(video_end, earliest);
    EXPECT_LT(video_end, latest) << "the picture ends when its source did";
  }

  fs::path dir_;
};

// The screen moves while the recording starts, then stands still on a state the client names: the
// recording's last frame must be that state. The stop comes by interrupt some seconds after the pause,
// since a compositor on a loaded machine may send the stream its pictures a second or more late.
TEST_F(WaylandRecord, CounterBandsEveryFrameIsAShownStateAndTheLastIsTheScreensLast) {
  auto client = show_client({"--fullscreen", "--content", "bands", "--period-ms", "200"});
  // Every state the client committed, printed as it did so; read up to the line asked for.
  std::set<uint32_t> shown = {0};
  const auto read_until = [&](const std::string& prefix) -> std::optional<std::string> {
    for (;;) {
      auto line = client->line_starting("", std::chrono::seconds(20));
      if (!line) return std::nullopt;
      uint32_t n = 0;
      long ms = 0;
      if (std::sscanf(line->c_str(), "shown %u %ld", &n, &ms) == 2) shown.insert(n);
      if (line->starts_with(prefix)) return line;
    }
  };
  // Recorded only once the compositor shows the client: before, the screen is the empty desktop.
  ASSERT_TRUE(read_until("mapped")) << "the compositor never showed the client";
  const auto out = dir_ / "bands.mp4";
  Running program({"record", "--capture", "portal", "--no-audio", "-d", "120", "-o", out.string()});
  ASSERT_TRUE(program.wait_until([&] { return fs::exists(out) && fs::file_size(out) > 0; }, std::chrono::seconds(30)))
      << program.err();
  program.collect_for(std::chrono::milliseconds(2500));
  client->send("pause");
  const auto paused = read_until("paused");
  ASSERT_TRUE(paused) << "the client did not answer the pause";
  std::optional<uint32_t> still;
  if (uint32_t n = 0; std::sscanf(paused->c_str(), "paused %u", &n) == 1) still = n;
  ASSERT_TRUE(still);
  shown.insert(*still);  // drawn just after the answer when the pause came with a step pending
  program.collect_for(std::chrono::milliseconds(3000));
  program.signal_with(SIGINT);
  const int status = program.finish();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << program.err();
  const auto frames = decode(out);
  ASSERT_GE(frames.size(), 60u) << "seconds of pictures";
  std::optional<uint32_t> previous;
  std::set<uint32_t> recorded;
  for (size_t i = 0; i < frames.size(); ++i) {
    const auto counter = decode_bands(frames[i].rgb.data(), frames[i].width, frames[i].height, frames[i].width * 3);
    ASSERT_TRUE(counter) << "frame " << i << " is no state the screen had (black, torn or blended)";
    EXPECT_TRUE(shown.contains(*counter)) << "frame " << i << " shows " << *counter << ", never shown";
    if (previous) {
      EXPECT_GE(*counter, *previous) << "frame " << i << " goes back in time";
    }
    previous = counter;
    recorded.insert(*counter);
  }
  EXPECT_GE(recorded.size(), 2u) << "the recording moved with the screen";
  EXPECT_EQ(*previous, *still) << "the last frame is the screen as it stood at the end";
}

TEST_F(WaylandRecord, StillScreenEveryFrameIsThePicture) {
  auto client = show_client({"--fullscreen", "--content", "still"});
  ASSERT_TRUE(client->line_starting("mapped")) << "the compositor never showed the client";
  ASSERT_LE(look_until_screen_is_still(dir_ / "look.png", 10), 2) << "the screen never showed the client whole";
  const auto out = dir_ / "still.mp4";
  // Without --capture: a Wayland session takes the portal by itself, never Xwayland's black screen.
  const ProgramRun run = run_program({"record", "--no-audio", "-d", "2", "-o", out.string()});
  ASSERT_EQ(run.code, 0) << run.err;
  const auto frames = decode(out);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front().width, 1920);
  EXPECT_EQ(frames.front().height, 1080);
  for (size_t i = 0; i < frames.size(); ++i)
    ASSERT_LE(still_difference(frames[i], 0, 0, 1920, 1080), kStillTolerance) << "frame " << i;
  // -d counts from the first picture: the sound, which starts at once, may begin a little earlier.
  EXPECT_NEAR(video_span(out).length, 2.0, 0.5);
  EXPECT_GE(probe_seconds(out), 1.5);
}

// The summary counts the file's video samples, on a still screen (a stream that sends no picture while
// nothing changes) and a moving one alike.
TEST_F(WaylandRecord, SummaryCountsTheFilesVideoSamples) {
  for (const char* content : {"still", "bands"}) {
    SCOPED_TRACE(content);
    auto client = show_client({"--fullscreen", "--content", content, "--period-ms", "50"});
    ASSERT_TRUE(client->line_starting("mapped")) << "the compositor never showed the client";
    const auto out = dir_ / (std::string(content) + ".mp4");
    const ProgramRun run = run_program({"record", "--no-audio", "-d", "2", "--fps", "30", "-o", out.string()});
    ASSERT_EQ(run.code, 0) << run.err;
    std::smatch said;
    ASSERT_TRUE(std::regex_search(run.out, said, std::regex("\n完成：([0-9]+) 格（掉格 ([0-9]+)、"))) << run.out;
    const auto probed = shell("ffprobe -v error -count_packets -select_streams v:0 -show_entries "
                              "stream=nb_read_packets -of csv=p=0 " + quoted(out.string()));
    ASSERT_EQ(probed.code, 0);
    EXPECT_EQ(std::stoull(said[1]), std::strtoull(probed.text.c_str(), nullptr, 10)) << run.out;
    EXPECT_NEAR(static_cast<double>(std::stoull(said[1]) + std::stoull(said[2])), 60.0, 1.0) << run.out;
  }
}

// A shot is the screen as it stands when it is taken: once the screen shows the client's picture, as
// an independent reader sees it, the shot is that picture, unchanged.
TEST_F(WaylandRecord, ShotIsTheScreensPicture) {
  auto client = show_client({"--fullscreen", "--content", "still"});
  ASSERT_TRUE(client->line_starting("mapped")) << "the compositor never showed the client";
  ASSERT_LE(look_until_screen_is_still(dir_ / "look.png", 10), 2) << "the screen never showed the client whole";
  const auto out = dir_ / "shot.png";
  const ProgramRun run = run_program({"shot", "--capture", "portal", "-o", out.string()});
  ASSERT_EQ(run.code, 0) << run.err;
  const auto pictures = decode(out);
  ASSERT_EQ(pictures.size(), 1u);
  ASSERT_EQ(pictures[0].width, 1920);
  ASSERT_EQ(pictures[0].height, 1080);
  EXPECT_LE(still_difference(pictures[0], 0, 0, 1920, 1080), 2) << "a PNG is lossless";
}

// Each move is awaited and then given time to reach the recording, which is stopped by the user's
// interrupt once every move is in: a busy machine may take seconds for one, and a fixed -d would end
// the recording before the last.
TEST_F(WaylandRecord, PointerIsDrawnWhereItWas) {
  auto client = show_client({"--fullscreen", "--content", "still"});
  // Until the compositor shows the client, the pointer is over the empty desktop and has its picture.
  ASSERT_TRUE(client->line_starting("mapped")) << "the compositor never showed the client";
  Child pointer({tool("qor-test-pointer")});
  const std::vector<std::pair<int, int>> spots = {{300, 200}, {700, 400}, {1200, 700}};
  const auto move_to = [&](std::pair<int, int> spot) {
    pointer.send("move " + std::to_string(spot.first) + " " + std::to_string(spot.second));
    return pointer.line_starting("moved").has_value();
  };
  // The client gives the pointer its own picture once it has entered; until then it is the desktop's. A
  // pointer that moved while the compositor still placed the new window enters only with its next move.
  bool entered = false;
  for (int attempt = 0; attempt < 20 && !entered; ++attempt) {
    ASSERT_TRUE(move_to({spots[0].first + 1, spots[0].second}));
    ASSERT_TRUE(move_to(spots[0]));
    entered = client->line_starting("pointer in", std::chrono::seconds(1)).has_value();
  }
  ASSERT_TRUE(entered) << "the pointer never entered the client";
  const auto out = dir_ / "pointer.mp4";
  Running program({"record", "--capture", "portal", "--no-audio", "-d", "120", "-o", out.string()});
  ASSERT_TRUE(program.wait_until([&] { return fs::exists(out) && fs::file_size(out) > 0; }, std::chrono::seconds(30)))
      << program.err();
  for (size_t i = 1; i < spots.size(); ++i) {
    program.collect_for(std::chrono::milliseconds(800));
    ASSERT_TRUE(move_to(spots[i])) << "the pointer did not move to spot " << i;
  }
  program.collect_for(std::chrono::milliseconds(1500));
  program.signal_with(SIGINT);
  const int status = program.finish();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << program.err();
  const auto frames = decode(out);
  ASSERT_FALSE(frames.empty());
  std::set<std::pair<int, int>> seen;
  for (size_t i = 0; i < frames.size(); ++i) {
    const auto at = find_cursor(frames[i]);
    ASSERT_TRUE(at) << "frame " << i << " has no pointer";
    const auto near = std::find_if(spots.begin(), spots.end(), [&](auto s) {
      return std::abs(s.first - at->first) <= 2 && std::abs(s.second - at->second) <= 2;
    });
    ASSERT_NE(near, spots.end()) << "frame " << i << " has the pointer at " << at->first << "," << at->second;
    seen.insert(*near);
  }
  EXPECT_EQ(seen.size(), spots.size()) << "every place the pointer was is recorded";
  const auto last = find_cursor(frames.back());
  EXPECT_EQ(*last, spots.back());
}

TEST_F(WaylandRecord, WindowResizedThenClosedFinishesWhole) {
  auto client = show_client({"--size", "640x480", "--content", "still"});
  ASSERT_TRUE(client->line_starting("mapped"));
  const auto out = dir_ / "window.mp4";
  Running program({"record", "--capture", "portal", "--no-audio", "-w", "Quorin test client", "-d", "10", "-o",
                   out.string()});
  ASSERT_TRUE(program.wait_until([&] { return fs::exists(out) && fs::file_size(out) > 0; }, std::chrono::seconds(30)))
      << program.out() << program.err();
  program.collect_for(std::chrono::milliseconds(1500));
  // Same shape at another size: the window's content is the same picture, scaled or not.
  client->send("resize 800 600");
  ASSERT_TRUE(client->line_starting("size"));
  program.collect_for(std::chrono::milliseconds(1500));
  client->send("quit");
  const int status = program.finish(std::chrono::seconds(30));
  ASSERT_TRUE(WIFEXITED(status)) << program.err();
  EXPECT_EQ(WEXITSTATUS(status), 0) << program.err();
  EXPECT_NE(program.out().find("畫面來源已結束"), std::string::npos) << "the console says why the picture ended";
  expect_whole_with_video_ended_between(out, 10.0, 2.0, 9.0);
  const auto frames = decode(out);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front().width, 640);
  EXPECT_EQ(frames.front().height, 480);
  for (size_t i = 0; i < frames.size(); ++i) {
    const Picture& f = frames[i];
    const bool whole = still_difference(f, 0, 0, f.width, f.height) <= kStillTolerance;
    const bool cut = still_difference(f, 0, 0, 800, 600) <= kStillTolerance;
    ASSERT_TRUE(whole || cut) << "frame " << i << " shows neither size of the window";
  }
}

// Each way the portal says no, for both commands: a message that names it, exit 1, no file.
struct RefusalCase {
  const char* name;
  const char* command;  // record or shot
  const char* control;  // value of the backend's "response" file, or "" for no portal at all
  const char* message;  // a regular expression the message matches (case ignored)
};

class WaylandRefusal : public WaylandRecord, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(WaylandRefusal, SaysWhyExitsOneLeavesNoFile) {
  const auto& c = GetParam();
  auto client = show_client({"--fullscreen", "--content", "still"});
  const bool record = std::string(c.command) == "record";
  const auto out = dir_ / (record ? "out.mp4" : "out.png");
  std::vector<std::string> args{c.command, "--capture", "portal", "-o", out.string()};
  if (record) args.insert(args.end(), {"--no-audio", "-d", "2"});
  const std::string bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (*c.control) control("response", c.control);
  else setenv("DBUS_SESSION_BUS_ADDRESS", std::getenv("QOR_TEST_BARE_BUS_ADDRESS"), 1);
  const ProgramRun run = run_program(args);
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  EXPECT_EQ(run.code, 1) << run.err;
  EXPECT_TRUE(std::regex_search(run.err, std::regex(c.message, std::regex::icase))) << run.err;
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(std::all_of(fs::directory_iterator(dir_), fs::directory_iterator(),
                          [](const auto& e) { return e.path().filename() == "state"; }))
      << "nothing left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Portal, WaylandRefusal,
    ::testing::Values(RefusalCase{"RecordCancelled", "record", "cancel", "螢幕分享已取消"},
                      RefusalCase{"ShotCancelled", "shot", "cancel", "螢幕分享已取消"},
                      RefusalCase{"RecordRefused", "record", "refuse", "桌面拒絕了螢幕分享"},
                      RefusalCase{"ShotRefused", "shot", "refuse", "桌面拒絕了螢幕分享"},
                      RefusalCase{"RecordNoPortal", "record", "", "xdg-desktop-portal"},
                      RefusalCase{"ShotNoPortal", "shot", "", "xdg-desktop-portal"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WaylandRecord, SharingStoppedMidRecordingFinishesWholeAtItsLength) {
  auto client = show_client({"--fullscreen", "--content", "still"});
  ASSERT_TRUE(client->line_starting("mapped"));
  // The desktop stops the sharing 4.5 s after it began; the recording starts at the stream's first
  // picture, which a busy machine can delay by seconds, so its video ends up to that much earlier.
  control("close-after", "4.5");
  const auto out = dir_ / "stopped.mp4";
  const ProgramRun run = run_program({"record", "--capture", "portal", "--no-audio", "-d", "8", "-o", out.string()});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.out.find("畫面來源已結束"), std::string::npos) << "the console says the desktop stopped the sharing";
  expect_whole_with_video_ended_between(out, 8.0, 1.5, 7.5);
  if (HasFailure()) std::printf("%s%s", run.out.c_str(), run.err.c_str());
  const auto frames = decode(out);
  ASSERT_FALSE(frames.empty());
  std::vector<size_t> other;  // frames that are not the client's picture
  for (size_t i = 0; i < frames.size(); ++i) {
    if (still_difference(frames[i], 0, 0, 1920, 1080) > kStillTolerance) other.push_back(i);
  }
  EXPECT_LE(still_difference(frames.back(), 0, 0, 1920, 1080), kStillTolerance)
      << other.size() << " of " << frames.size() << " frames are not the picture, the first of them frame "
      << other.front() << "\n" << run.out << run.err;
}

// Ctrl+C while the desktop's dialog is open: the console closes the request and ends by itself (GNOME's
// own backend falls over when its client simply vanishes), and the next request is answered.
TEST_F(WaylandRecord, InterruptWithTheDialogOpenEndsTheRequestFirst) {
  auto client = show_client({"--fullscreen", "--content", "still"});
  control("dialog-delay", "30");
  Running program({"record", "--capture", "portal", "--no-audio", "-d", "2", "-o", (dir_ / "never.mp4").string()});
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const auto interrupted = std::chrono::steady_clock::now();
  program.signal_with(SIGINT);
  const int status = program.finish(std::chrono::seconds(20));
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted, std::chrono::seconds(5));
  ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal itself, the dialog left open";
  EXPECT_NE(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(dir_ / "never.mp4"));
  const ProgramRun next = run_program({"record", "--capture", "portal", "--no-audio", "-d", "1", "-o",
                                       (dir_ / "next.mp4").string()});
  EXPECT_EQ(next.code, 0) << next.err;
}

TEST_F(WaylandRecord, SecondRecordingReusesTheTokenWithoutADialog) {
  auto client = show_client({"--fullscreen", "--content", "still"});
  const int before = dialogs_shown();
  for (int i = 0; i < 3; ++i) {
    const auto out = dir_ / ("take" + std::to_string(i) + ".mp4");
    const ProgramRun run = run_program({"record", "--capture", "portal", "--no-audio", "-d", "1", "-o", out.string()});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(dialogs_shown(), before + 1) << "take " << i << ": one dialog for the first take only";
  }
  EXPECT_TRUE(fs::exists(dir_ / "state" / "Quorin")) << "the token is kept under $XDG_STATE_HOME/Quorin";
  // A window is another choice: its first take asks again.
  const ProgramRun window = run_program({"record", "--capture", "portal", "--no-audio", "-w", "Quorin", "-d", "1", "-o",
                                  (dir_ / "window.mp4").string()});
  EXPECT_EQ(window.code, 0) << window.err;
  EXPECT_EQ(dialogs_shown(), before + 2);
}

}  // namespace
}  // namespace qor::testenv
