// Proves the test environment's servers are reachable: the X server with its two RandR monitors,
// and the sound server, by playing a tone into a null sink and reading it back from its monitor; and that
// an environment started inside another one (or inside a desktop session) keeps nothing of the caller's.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

// Xlib defines macros (None, Bool, Status) that clash with other headers: include it last.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(TestEnvironment, XServerHasTwoMonitors) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/test-env";
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(dpy, DefaultRootWindow(dpy), True, &count);
  ASSERT_NE(monitors, nullptr);
  EXPECT_EQ(count, 2);
  int total_width = 0;
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(monitors[i].height, 1080);
    total_width += monitors[i].width;
  }
  EXPECT_EQ(total_width, 1920);
  XRRFreeMonitors(monitors);
  XCloseDisplay(dpy);
}

TEST(TestEnvironment, ToneComesBackFromSinkMonitorAtItsLevel) {
  ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run under scripts/test-env";
  // Other tests play into and measure the default sink too; take turns (see device_test_env.hpp).
  const char* env_dir = std::getenv("QOR_TEST_ENV_DIR");
  const std::string lock_path = std::string(env_dir ? env_dir : "/tmp") + "/quorin-shared-devices.lock";
  const int lock_fd = ::open(lock_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (lock_fd >= 0) ::flock(lock_fd, LOCK_EX);
  const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
  int err = 0;
  pa_simple* rec = pa_simple_new(nullptr, "quorin-env-test", PA_STREAM_RECORD, "quorin_speakers.monitor",
                                 "read", &spec, nullptr, nullptr, &err);
  ASSERT_NE(rec, nullptr) << pa_strerror(err);
  pa_simple* play = pa_simple_new(nullptr, "quorin-env-test", PA_STREAM_PLAYBACK, "quorin_speakers", "tone",
                                  &spec, nullptr, nullptr, &err);
  ASSERT_NE(play, nullptr) << pa_strerror(err);

  constexpr double kAmplitude = 0.5;
  std::atomic<bool> stop{false};
  std::thread player([&] {
    std::vector<std::int16_t> buf(480 * 2);
    std::size_t n = 0;
    while (!stop) {
      for (std::size_t i = 0; i < 480; ++i, ++n) {
        const auto v = static_cast<std::int16_t>(std::lround(kAmplitude * 32767 * std::sin(2 * M_PI * 1000 * n / 48000.0)));
        buf[2 * i] = buf[2 * i + 1] = v;
      }
      int e = 0;
      if (pa_simple_write(play, buf.data(), buf.size() * 2, &e) < 0) break;
    }
  });

  std::vector<std::int16_t> got(48000 * 2 / 2);  // 0.5 s
  double peak = 0;
  for (int round = 0; round < 4; ++round) {
    ASSERT_EQ(pa_simple_read(rec, got.data(), got.size() * 2, &err), 0) << pa_strerror(err);
    for (auto s : got) peak = std::max(peak, std::abs(s) / 32768.0);
  }
  stop = true;
  player.join();
  pa_simple_free(play);
  pa_simple_free(rec);
  if (lock_fd >= 0) ::close(lock_fd);
  EXPECT_NEAR(peak, kAmplitude, 0.02);
}

// The inner run's variables, as `env` prints them after its sound server answered; empty when it failed.
std::map<std::string, std::string> inner_environment(const std::string& caller_session) {
  const std::string command = caller_session + " " QOR_TEST_ENV_SCRIPT " sh -c 'pactl info >/dev/null && env'";
  std::map<std::string, std::string> vars;
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return vars;
  std::array<char, 4096> line{};
  while (std::fgets(line.data(), line.size(), out)) {
    std::string text(line.data());
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (const auto eq = text.find('='); eq != std::string::npos) vars[text.substr(0, eq)] = text.substr(eq + 1);
  }
  if (::pclose(out) != 0) vars.clear();
  return vars;
}

// Run from a desktop or from this environment, the inner one must reach none of the caller's servers: a
// Wayland display would send the program to the portal, a shared bus or runtime folder to the caller's
// sound server (two servers on one bus fight over its names).
TEST(TestEnvironment, ANestedRunKeepsNothingOfTheCallersSession) {
  const char* outer_dir = std::getenv("QOR_TEST_ENV_DIR");
  ASSERT_NE(outer_dir, nullptr) << "run under scripts/test-env";
  const auto inner = inner_environment(
      "env WAYLAND_DISPLAY=wayland-0 XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=GNOME PULSE_SINK=speakers "
      "XDG_RUNTIME_DIR=" + std::string(outer_dir) + "/run");
  ASSERT_FALSE(inner.empty()) << "the inner environment did not start, or its sound server did not answer";
  for (const char* gone : {"WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "PULSE_SINK"}) {
    EXPECT_EQ(inner.count(gone), 0u) << gone;
  }
  const std::string inner_dir = inner.count("QOR_TEST_ENV_DIR") ? inner.at("QOR_TEST_ENV_DIR") : "";
  ASSERT_FALSE(inner_dir.empty());
  EXPECT_NE(inner_dir, outer_dir);
  for (const char* own : {"PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
    ASSERT_EQ(inner.count(own), 1u) << own;
    EXPECT_NE(inner.at(own).find(inner_dir), std::string::npos) << own << "=" << inner.at(own);
  }
  ASSERT_EQ(inner.count("DISPLAY"), 1u);
  EXPECT_NE(inner.at("DISPLAY"), std::getenv("DISPLAY"));
}

}  // namespace
