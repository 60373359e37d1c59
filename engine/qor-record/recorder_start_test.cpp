// A recording's start waits for a live picture and its status counts what the file holds. Runs the
// engine on an X server of the test's own, whose screen stays still unless the test moves it.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <sstream>
#include <stop_token>
#include <thread>

#include "qor-audio/device_test_env.hpp"
#include "qor-capture/enumerate.hpp"
#include "qor-capture/x11/x11_test_server.hpp"
#include "qor-core/thread.hpp"
#include "qor-record/first_picture.hpp"
#include "qor-record/recorder.hpp"

#include <X11/Xlib.h>

namespace qor::record {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RecorderStartOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    QOR_REQUIRE_X_TEST_ENV();
    ASSERT_TRUE(x_.ok()) << "Xvfb could not start";
    dir_ = fs::temp_directory_path() / ("qor-recorder-start-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  core::RecordConfig config(const std::string& name, core::CaptureTarget target) const {
    core::RecordConfig c;
    c.output_path = dir_ / name;
    c.segment_millis = 1000;
    c.target = std::move(target);
    auto& v = c.video_config;
    v.width = 320;
    v.height = 180;
    v.fps_num = 30;
    v.fps_den = 1;
    v.keyframe_interval_s = 1.0f;
    v.backend = core::EncoderBackend::Software;
    v.policy = core::ScalePolicy::Fit;
    return c;
  }

  capture::testing_x11::PrivateXServer x_;
  fs::path dir_;
};

std::uint64_t video_samples(const fs::path& file) {
  const auto said = audio::testenv::run({"ffprobe", "-v", "error", "-count_packets", "-select_streams", "v",
                                         "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", file.string()});
  return std::strtoull(said.second.c_str(), nullptr, 10);
}

// The status's count, once the recording is finished, is the file's video samples: repeats of a still
// screen (coded once and sent as copies at a constant QP, coded anew under a bit rate) and the pictures
// that fill the recording to its end included.
TEST_F(RecorderStartOnX, FinishedStatusCountsTheFilesVideoSamples) {
  auto monitors = capture::enumerate::list_monitors();
  ASSERT_TRUE(monitors && !monitors->empty());
  struct Case {
    const char* name;
    core::CaptureTarget target;
    core::RateControl rate;
  };
  const Case cases[] = {
      {"still-copies.mp4", monitors->front(), core::RateCqp{20}},
      {"still-coded.mp4", monitors->front(), core::RateCbr{2000}},
      {"pattern-copies.mp4", core::TestPatternTarget{320, 180}, core::RateCqp{20}},
      {"pattern-coded.mp4", core::TestPatternTarget{320, 180}, core::RateCbr{2000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config(c.name, c.target);
    cfg.video_config.rate_control = c.rate;
    auto rec = Recorder::start(cfg);
    ASSERT_TRUE(rec.has_value()) << rec.error().to_string();
    rec->end_after(2s);
    std::this_thread::sleep_for(2200ms);
    auto summary = rec->stop();
    ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
    const auto st = rec->status();
    EXPECT_EQ(st.frames, video_samples(cfg.output_path));
    EXPECT_NEAR(static_cast<double>(st.frames + st.dropped), 60.0, 1.0);
    EXPECT_EQ(st.elapsed, 2s);
  }
}

// A window that shows nothing (unmapped, as a minimized one is) ends the start with the reason, within
// the second it is given; its sound device was opened but nothing was written.
TEST_F(RecorderStartOnX, SourceWithoutAPictureEndsTheStartAndWritesNothing) {
  QOR_REQUIRE_SOUND_SERVER();
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 200, 100, 0, 0, 0);
  XStoreName(d, w, "hidden");
  XSync(d, False);
  auto cfg = config("hidden.mp4", core::WindowInfo{"hidden", "", "", static_cast<std::uint64_t>(w), 200, 100, true});
  cfg.capture_system = true;
  std::atomic<int> waits{0};
  const auto began = std::chrono::steady_clock::now();
  auto rec = Recorder::start(cfg, [&] { ++waits; });
  const auto took = std::chrono::steady_clock::now() - began;
  XDestroyWindow(d, w);
  XCloseDisplay(d);
  ASSERT_FALSE(rec.has_value());
  EXPECT_TRUE(first_picture::is_no_picture(rec.error())) << rec.error().to_string();
  EXPECT_EQ(waits.load(), 1);
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 30s);
  EXPECT_FALSE(fs::exists(cfg.output_path));
}

// A start ends as soon as it cannot go on: a source that cannot open says its own reason at once (not
// "no picture" seconds later), and a start called off while it waits for a picture ends within a fifth
// of a second. Neither leaves a file.
TEST_F(RecorderStartOnX, StartEndsAtOnceWhenItsSourceFailsOrItIsCalledOff) {
  QOR_REQUIRE_SOUND_SERVER();
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const Window closed = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 200, 100, 0, 0, 0);
  XDestroyWindow(d, closed);
  // Never mapped, as a minimized window: it shows nothing, so the start waits for its picture.
  const Window hidden = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 200, 100, 0, 0, 0);
  XSync(d, False);
  struct Case {
    const char* name;
    Window window;
    std::optional<std::chrono::milliseconds> call_off_after;
    bool server_stopped = false;  // the display server answers nothing until the case ends
  };
  const Case cases[] = {
      {"window closed before the start", closed, std::nullopt},
      {"called off while waiting for the picture", hidden, 300ms},
      {"called off while the display server does not answer", hidden, 300ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config(std::string(c.name) + ".mp4",
                      core::WindowInfo{"w", "", "", static_cast<std::uint64_t>(c.window), 200, 100, false});
    cfg.capture_system = true;
    if (c.server_stopped) ASSERT_EQ(::kill(x_.pid(), SIGSTOP), 0);
    std::stop_source off;
    std::optional<std::chrono::steady_clock::time_point> called_off;
    std::thread caller;
    if (c.call_off_after) {
      caller = std::thread([&] {
        std::this_thread::sleep_for(*c.call_off_after);
        called_off = std::chrono::steady_clock::now();
        off.request_stop();
      });
    }
    const auto began = std::chrono::steady_clock::now();
    auto rec = Recorder::start(cfg, {}, off.get_token());
    const auto ended = std::chrono::steady_clock::now();
    if (caller.joinable()) caller.join();
    if (c.server_stopped) {
      ::kill(x_.pid(), SIGCONT);
      // The opening left behind ends once the server answers again.
      EXPECT_TRUE(core::settle_lingering(10s));
    }
    ASSERT_FALSE(rec.has_value());
    EXPECT_FALSE(first_picture::is_no_picture(rec.error())) << rec.error().to_string();
    if (c.call_off_after) {
      EXPECT_TRUE(first_picture::is_stopped_before_start(rec.error())) << rec.error().to_string();
      ASSERT_TRUE(called_off.has_value());
      EXPECT_LT(ended - *called_off, 200ms);
    } else {
      EXPECT_EQ(rec.error().kind(), core::ErrorKind::Platform) << rec.error().to_string();
      EXPECT_LT(ended - began, 1s);
    }
    EXPECT_FALSE(fs::exists(cfg.output_path));
  }
  XDestroyWindow(d, hidden);
  XCloseDisplay(d);
}

// A display server that stops answering (stopped, as a busy or briefly stalled desktop is) during the
// start: one that answers again makes the recording start late, not fail; one that does not answer
// within the opening's bound ends the start with a reason that names the opening.
TEST_F(RecorderStartOnX, StartOnAServerThatDoesNotAnswer) {
  auto monitors = capture::enumerate::list_monitors();
  ASSERT_TRUE(monitors && !monitors->empty());
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> answers_after;  // none: not before the start ends
  };
  const Case cases[] = {
      {"answers after 2 s", 2s},
      {"does not answer within the opening's bound", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config(std::string(c.name) + ".mp4", monitors->front());
    const auto bound = first_picture::open_limit(*cfg.target);
    ASSERT_EQ(::kill(x_.pid(), SIGSTOP), 0);
    std::thread waker;
    if (c.answers_after) {
      waker = std::thread([&] {
        std::this_thread::sleep_for(*c.answers_after);
        ::kill(x_.pid(), SIGCONT);
      });
    }
    const auto began = std::chrono::steady_clock::now();
    auto rec = Recorder::start(cfg);
    const auto took = std::chrono::steady_clock::now() - began;
    if (waker.joinable()) waker.join();
    ::kill(x_.pid(), SIGCONT);
    // An opening left behind ends once the server answers again.
    EXPECT_TRUE(core::settle_lingering(10s));
    if (!c.answers_after) {
      ASSERT_FALSE(rec.has_value());
      EXPECT_EQ(rec.error().detail(), first_picture::not_opened(bound).detail());
      EXPECT_GE(took, bound);
      EXPECT_LT(took, bound + 2s);
      EXPECT_FALSE(fs::exists(cfg.output_path));
      continue;
    }
    ASSERT_TRUE(rec.has_value()) << rec.error().to_string();
    EXPECT_GE(took, *c.answers_after);
    rec->end_after(1s);
    std::this_thread::sleep_for(1100ms);
    auto summary = rec->stop();
    ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
    EXPECT_GT(video_samples(cfg.output_path), 0u);
  }
}

}  // namespace
}  // namespace qor::record
