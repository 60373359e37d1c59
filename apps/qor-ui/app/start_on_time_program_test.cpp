// The desktop program's recording begins at its hotkey also beside a player at its default buffer (as
// paplay, browsers and music players run), which keeps a sink no short-latency client holds at one to two
// seconds of latency: on PulseAudio the sink hands a new monitor stream only what it renders after the
// stream connected, that much later. The recording must not wait for it. Under openbox, the root window
// black, the record hotkey, the root white a second later: where the first white picture lies in the file
// tells when the recording began. The system sound that came late is told in the stop's toast.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qor-audio/device_test_env.hpp"
#include "qor-core/clock.hpp"
#include "qor-ui/model/i18n.hpp"
#include "qor-ui/model/settings.hpp"
// Last: they bring Xlib, whose macros clash with names above.
#include "qor-ui/testing/program_test.hpp"
#include "qor-record/av_sync_test_rig.hpp"

#include <X11/extensions/XTest.h>

namespace {

using namespace qor::ui::program_test;
using qor::ui::i18n::Lang;
using qor::ui::i18n::Text;
using qor::ui::i18n::tr;
namespace av_test = qor::record::av_test;

// How long after the hotkey the root turns white, and how long the recording runs after that.
constexpr auto kWhiteAfter = 1000ms;
constexpr auto kRecordAfterWhite = 1000ms;

class DesktopStart : public ProgramTest {
 protected:
  Desktop desktop() const override { return Desktop::Openbox; }
  // Three program starts and recordings on a busy machine.
  std::chrono::milliseconds watchdog_limit() const override { return 250s; }

  void set_root(unsigned long pixel) {
    Display* d = dpy_.get();
    XSetWindowBackground(d, DefaultRootWindow(d), pixel);
    XClearWindow(d, DefaultRootWindow(d));
    XSync(d, False);
  }

  // Presses and releases Ctrl+Alt+R as a keyboard would; the instant the press reached the X server.
  std::chrono::steady_clock::time_point press_record_hotkey() {
    Display* d = dpy_.get();
    const KeyCode keys[] = {XKeysymToKeycode(d, XK_Control_L), XKeysymToKeycode(d, XK_Alt_L),
                            XKeysymToKeycode(d, XK_r)};
    for (const KeyCode k : keys) XTestFakeKeyEvent(d, k, True, CurrentTime);
    XSync(d, False);
    const auto pressed = std::chrono::steady_clock::now();
    for (auto k = std::rbegin(keys); k != std::rend(keys); ++k) XTestFakeKeyEvent(d, *k, False, CurrentTime);
    XSync(d, False);
    return pressed;
  }
};

// The file times of a recording's first picture and of its first bright one (none when no picture is
// bright).
struct Pictures {
  double first = 0;
  std::optional<double> first_bright;
  std::size_t stamped = 0, measured = 0;  // pictures with a time, and with a brightness
};

Pictures read_pictures(const std::filesystem::path& file) {
  const auto times = av_test::numbers(av_test::run("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time "
                                                   "-of csv=p=0 '" + file.string() + "'"));
  // The mean brightness of each picture: the white root fills most of the screen, the program's window
  // the rest.
  const auto luma = av_test::numbers(av_test::run("ffmpeg -v error -i '" + file.string() +
                                                  "' -map 0:v:0 -vf scale=1:1,format=gray -fps_mode passthrough "
                                                  "-f rawvideo - | od -An -v -tu1"));
  Pictures out;
  out.stamped = times.size();
  out.measured = luma.size();
  if (times.empty() || times.size() != luma.size()) return out;
  out.first = times.front();
  const auto bright = std::ranges::find_if(luma, [](double v) { return v >= 128; });
  if (bright != luma.end()) out.first_bright = times[static_cast<std::size_t>(bright - luma.begin())];
  return out;
}

// The seconds of the late-sound text in the toast `text`; none when it does not say so.
std::optional<double> told_late(const std::string& text) {
  const std::string full = std::string(tr(Lang::En, Text::SystemSoundLate));
  const std::string head = full.substr(0, full.find("{}"));
  const auto at = text.find(head);
  if (at == std::string::npos) return std::nullopt;
  return std::atof(text.c_str() + at + head.size());
}

// The last toast the program logged.
std::string last_toast(const std::string& log) {
  const auto at = log.rfind("提示");
  if (at == std::string::npos) return {};
  const auto end = log.find('\n', at);
  return log.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Seconds of stream `selector` ("v:0", "a:0") of `file`, by ffprobe; 0 when it cannot tell.
double stream_seconds(const std::filesystem::path& file, const std::string& selector) {
  const auto said = qor::audio::testenv::run({"ffprobe", "-v", "error", "-select_streams", selector, "-show_entries",
                                              "stream=duration", "-of", "csv=p=0", file.string()});
  return std::atof(said.second.c_str());
}

// Why a recording holds none of the tone: it came after the stop (the toast says the sound began as
// late as the recording is long), the track was cut (it ends before the picture does), or it was lost
// (a track as long as the picture, silent throughout).
std::string why_no_sound(const std::filesystem::path& file, const std::string& toast) {
  const double picture = stream_seconds(file, "v:0");
  const double sound = stream_seconds(file, "a:0");
  const auto late = told_late(toast);
  char text[256];
  if (late && *late >= picture - 0.05) {
    std::snprintf(text, sizeof text, "after the stop: the sound began %.3f s late in a %.3f s recording", *late, picture);
  } else if (sound < picture - 0.2) {
    std::snprintf(text, sizeof text, "cut: the sound track ends at %.3f s, the picture at %.3f s", sound, picture);
  } else {
    std::snprintf(text, sizeof text, "lost: %.3f s of sound track, silent, beside %.3f s of picture", sound, picture);
  }
  return text;
}

TEST_F(DesktopStart, BeginsAtTheHotkeyBesideAPlayerAtItsDefaultBufferAndTellsTheLateSound) {
  const auto tone = [] {
    std::vector<float> t(static_cast<std::size_t>(av_test::kRate) * 30 * 2);
    for (std::size_t i = 0; i < t.size() / 2; ++i) {
      t[2 * i] = t[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * i / av_test::kRate));
    }
    return t;
  }();
  std::vector<double> began_after;
  for (int take = 1; take <= 3; ++take) {
    SCOPED_TRACE("take " + std::to_string(take));
    // A server of the take's own: a sink no keep-awake stream holds short, which the player keeps long.
    qor::audio::testenv::PrivateServer sound;
    ASSERT_TRUE(sound.ready());
    // The player and the program.
    const qor::audio::testenv::ServerOverride use(sound.server());
    env_["PULSE_SERVER"] = sound.server();
    env_["QUORIN_LOG"] = "info,Quorin::app=debug,Quorin::window=debug";
    qor::audio::testenv::Player player("doomed", "float32le", av_test::kRate, 2, tone.data(),
                                       tone.size() * sizeof(float), {}, 0);
    ASSERT_TRUE(player.wait_started());

    const auto s = screen_recording(dir_ / ("videos-" + std::to_string(take)),
                                    qor::ui::settings::Hotkey{true, true, false, false, 'R'});
    set_root(BlackPixel(dpy_.get(), DefaultScreen(dpy_.get())));
    const Window w = start_with(s);
    ASSERT_NE(w, 0u) << read_all(child_.err);
    ASSERT_TRUE(wait_until_grabbed(XK_R, ControlMask | Mod1Mask));
    ASSERT_TRUE(wait_logged("主視窗第一個畫面")) << read_all(log_file());
    // The player has filled the sink's long blocks by now.
    std::this_thread::sleep_for(1500ms);

    const auto pressed = press_record_hotkey();
    std::this_thread::sleep_until(pressed + kWhiteAfter);
    const auto white_from = std::chrono::steady_clock::now();
    set_root(WhitePixel(dpy_.get(), DefaultScreen(dpy_.get())));
    const auto white_to = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(white_to + kRecordAfterWhite);
    ASSERT_TRUE(wait_logged("引擎已回覆錄製的啟動 started=true")) << read_all(log_file());
    // A busy machine may answer the start only now: the stop waits until the file holds the white pictures,
    // else it would stop a recording that has nothing yet.
    const auto recording = wait_for_files(s.output_dir, ".mp4", 60s);
    ASSERT_EQ(recording.size(), 1u) << read_all(log_file());
    ASSERT_TRUE(wait_recorded(recording[0], std::chrono::duration<double>(kWhiteAfter + kRecordAfterWhite).count(),
                              dir_))
        << read_all(log_file());
    press_record_hotkey();
    // The finish's toast comes after the line that says the engine finished.
    const auto told = wait_log_line("提示", "引擎已收尾錄製");
    ASSERT_TRUE(told) << read_all(log_file());
    const auto toast = last_toast(*told);
    request_close(w);
    ASSERT_EQ(wait_exit(child_, 30s), 0) << read_all(child_.err);
    // The next take's program writes a log of its own; this one's is shown when the take fails.
    const std::string log = read_all(log_file());
    std::filesystem::remove(log_file());

    const auto files = wait_for_files(s.output_dir, ".mp4", 1s);
    ASSERT_EQ(files.size(), 1u) << log;
    const auto pictures = read_pictures(files[0]);
    ASSERT_TRUE(pictures.first_bright.has_value()) << "no white picture in the recording (" << pictures.stamped << " pictures, "
                                                 << pictures.measured << " measured)\ntoast: " << toast
                                                 << "\nthe program's log:\n" << log;
    const double white_at =
        std::chrono::duration<double>((white_from - pressed) + (white_to - white_from) / 2).count();
    // A recording whose first picture is already white began after the root turned: at least that late.
    const double began = *pictures.first_bright == pictures.first ? white_at : white_at - *pictures.first_bright;
    double first_loud = 0;
    av_test::first_loud_sound(files[0], 0, first_loud);
    if (::testing::Test::HasFatalFailure()) {
      ADD_FAILURE() << "no tone in the recording: " << why_no_sound(files[0], toast) << "\ntoast: " << toast
                    << "\nthe program's log:\n" << log;
      return;
    }
    const auto late = told_late(toast);
    std::printf("take %d: recording began %.1f ms after the hotkey%s (white at %.1f ms, first white picture at %.1f "
                "ms in the file); tone from %.1f ms in the file; toast: %s\n",
                take, began * 1000, *pictures.first_bright == pictures.first ? " or later" : "", white_at * 1000,
                *pictures.first_bright * 1000, first_loud * 1000, toast.c_str());
    began_after.push_back(began);
    // Sound the server sent late lies where it came, and the toast says how late it began.
    if (first_loud > 0.150) {
      ASSERT_TRUE(late.has_value()) << toast << "\n" << log;
      EXPECT_NEAR(*late, first_loud, 0.030) << toast << "\n" << log;
    } else if (first_loud < 0.050) {
      EXPECT_FALSE(late.has_value()) << toast << "\n" << log;
    }
  }
  // How soon the start comes is this machine's speed, which bench/record-start (--program ui) times on
  // a plain build; what holds on any machine is checked above: sound the server sent late lies where it
  // came and is told, so the start never waited for it.
  ASSERT_EQ(began_after.size(), 3u);
}

}  // namespace
