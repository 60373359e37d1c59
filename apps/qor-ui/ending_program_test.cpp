// The desktop program under what other programs do to it: a main window destroyed by another client, a
// sound server that goes and comes back while the window sits idle.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qor-audio/device_test_env.hpp"
#include "qor-ui/model/settings.hpp"
// Last: it brings Xlib, whose macros clash with names above.
#include "qor-ui/testing/program_test.hpp"

namespace {

using namespace qor::ui::program_test;

// How long after its window the program has ended. A sanitizer's build has ended its own work as soon, but
// the kernel's freeing of the sanitizer's shadow memory alone has taken 5 s on a busy machine.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kEndsWithin = 10.0;
#else
constexpr double kEndsWithin = 5.0;
#endif

// Another client ends the main window, idle or while a recording runs: it destroys the window
// (`xdotool windowclose` does just this), or a window manager kills the client that made it (XKillClient
// closes the program's X connection). The program ends as a close ends it, within seconds, with the
// recording finished whole.
TEST_F(ProgramTest, AMainWindowEndedByAnotherClientEndsTheProgramAndFinishesTheRecording) {
  struct Case {
    const char* name;
    void (*end_window)(Display*, Window);
    bool recording;
  };
  const auto destroy = [](Display* d, Window w) { XDestroyWindow(d, w); };
  const auto kill_client = [](Display* d, Window w) { XKillClient(d, w); };
  const Case cases[] = {
      {"destroyed while recording", destroy, true},
      {"its client killed while recording", kill_client, true},
      {"destroyed while idle", destroy, false},
      {"its client killed while idle", kill_client, false},
  };
  env_["QUORIN_LOG"] = "info,Quorin::app=debug";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = pattern_recording(dir_ / c.name);
    Recording recording;
    double before = 0;
    // The recording goes on while the test reads its length: the bound of its end counts from the read.
    auto probed = std::chrono::steady_clock::now();
    if (c.recording) {
      recording = record_a_second(s);
      ASSERT_TRUE(recording.failure.empty()) << recording.failure;
      probed = std::chrono::steady_clock::now();
      before = recorded_seconds(recording.file, dir_);
    } else {
      recording.window = start_with(s);
      ASSERT_NE(recording.window, 0u) << read_all(child_.err);
      ASSERT_TRUE(wait_logged("第一次列出擷取來源")) << read_all(log_file());
    }

    c.end_window(dpy_.get(), recording.window);
    XSync(dpy_.get(), False);
    // Counted from when the server has done it: a busy machine can keep the server itself seconds behind.
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_EQ(wait_exit(child_, 30s), 0) << read_all(child_.err) << read_all(log_file());
    const auto exited = std::chrono::steady_clock::now();
    const double took = std::chrono::duration<double>(exited - ended).count();
    std::printf("%s: the program ended %.1f s after its window was\n", c.name, took);
    const auto log = read_all(log_file());
    EXPECT_LT(took, kEndsWithin) << log;
    fs::remove(log_file());
    if (!c.recording) continue;
    EXPECT_NE(log.find("關閉程式前先收尾進行中的錄製"), std::string::npos) << log;

    // Finished, not cut off: no journal or temporary file beside it, every fragment whole, and as long as
    // it ran.
    const std::vector<fs::path> files{recording.file};
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(s.output_dir)) left.push_back(e.path());
    EXPECT_EQ(left, files) << "a journal or a temporary file is left beside the recording";
    const auto decode =
        spawn({"ffmpeg", "-v", "error", "-i", files[0].string(), "-enc_time_base", "-1", "-f", "null", "-"}, {}, dir_);
    ASSERT_EQ(wait_exit(decode, 60s), 0);
    EXPECT_EQ(read_all(decode.err), "");
    const double length = recorded_seconds(files[0], dir_);
    EXPECT_GE(length, before) << "seconds recorded before the window went are lost";
    const double since_probe = std::chrono::duration<double>(exited - probed).count();
    EXPECT_LE(length, before + since_probe + 1.0);
  }
}

// The sound server stops and comes back while the window sits idle, nobody touching it: the device scan
// that runs every 2 s finds the devices gone, then back, and the meters follow without a recording or input.
TEST_F(ProgramTest, IdleMetersComeBackWithTheSoundServer) {
  auto first = std::make_unique<qor::audio::testenv::PrivateServer>();
  ASSERT_TRUE(first->ready());
  // The program finds the server through a link the test turns to a new server later.
  const fs::path link = dir_ / "pulse-socket";
  fs::create_symlink(first->server().substr(5), link);
  env_["PULSE_SERVER"] = "unix:" + link.string();
  env_["QUORIN_LOG"] = "info,Quorin::app=debug";
  auto s = pattern_recording(dir_ / "videos");
  s.capture_system = true;
  const Window w = start_with(s);
  ASSERT_NE(w, 0u) << read_all(child_.err);
  const auto listed = wait_log_line("第一次列出擷取來源");
  ASSERT_TRUE(listed) << read_all(log_file());
  ASSERT_NE(last_line(*listed).find("system_devices=1"), std::string::npos) << *listed;

  first->kill_now();
  ASSERT_TRUE(wait_logged("音訊裝置的可用情形改變 system_devices=0", 30s)) << read_all(log_file());

  qor::audio::testenv::PrivateServer second;
  ASSERT_TRUE(second.ready());
  const fs::path fresh = dir_ / "pulse-socket.new";
  fs::create_symlink(second.server().substr(5), fresh);
  fs::rename(fresh, link);
  ASSERT_TRUE(wait_logged("音訊裝置的可用情形改變 system_devices=1", 30s)) << read_all(log_file());
  request_close(w);
  EXPECT_EQ(wait_exit(child_, 20s), 0) << read_all(child_.err);
}

}  // namespace
