// A console recording with its default tracks (system sound, the muted microphone and their mix) keeps
// sound in step with the picture: a flash on the screen and a tone on the default sink, made at one
// instant while `quorin_cli record` runs, land within one frame of each other in the system track and
// in the mixed track.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qor-audio/device_test_env.hpp"
#include "qor-capture/x11/x11_test_server.hpp"
#include "qor-cli/program_run_test.hpp"
// Last: it brings in Xlib, whose macros (Status, None, ...) would clash with the engine's names.
#include "qor-record/av_sync_test_rig.hpp"

namespace qor::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using record::av_test::FlashAndBeep;
using record::av_test::Take;

// The picture count of the program's latest progress line ("… N 格  掉格 …"); 0 before the first.
std::uint64_t frames_shown(const std::string& out) {
  const auto at = out.rfind(" 格  掉格");
  if (at == std::string::npos) return 0;
  auto from = at;
  while (from > 0 && out[from - 1] >= '0' && out[from - 1] <= '9') --from;
  return from == at ? 0 : std::stoull(out.substr(from, at - from));
}

// The index among the file's audio tracks of the one named `name`; -1 when there is none.
int audio_track_named(const fs::path& file, const std::string& name) {
  const auto names = record::av_test::run("ffprobe -v error -select_streams a -show_entries stream_tags=handler_name "
                                          "-of csv=p=0 '" +
                                          file.string() + "'");
  int index = 0;
  std::size_t from = 0;
  while (from < names.size()) {
    const auto end = names.find('\n', from);
    const auto line = names.substr(from, end == std::string::npos ? std::string::npos : end - from);
    if (line.find(name) != std::string::npos) return index;
    ++index;
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return -1;
}

// A sine of `freq` Hz at `amplitude` on both channels of 48 kHz interleaved floats, `seconds` long.
std::vector<float> stereo_tone(double freq, double amplitude, int seconds) {
  constexpr int kRate = record::av_test::kRate;
  std::vector<float> tone(static_cast<std::size_t>(kRate) * seconds * 2);
  for (std::size_t i = 0; i < tone.size() / 2; ++i) {
    tone[2 * i] = tone[2 * i + 1] = static_cast<float>(amplitude * std::sin(2 * M_PI * freq * i / kRate));
  }
  return tone;
}

// Records the screen with the console's defaults while the screen flashes and the tone starts
// together; one take for the system track and one for the mixed track. With `player_first` the
// player's stream plays silence from before the start; without it the sink has no client until the
// recording runs, as a sink that was idle when the user started recording.
void console_take(Display* display, const fs::path& file, bool player_first, std::vector<Take>& out) {
  record::av_test::darken(display);
  fs::remove(file);
  std::optional<FlashAndBeep> beep;
  if (player_first) {
    beep.emplace(display);
    ASSERT_TRUE(beep->ok());
  }
  // Stopped by an interrupt once the flash is recorded; the length only bounds a take that hangs.
  test_support::Running program({"record", "-d", "120", "-o", file.string()});
  ASSERT_GT(program.pid(), 0);
  const auto started = [&] {
    return program.out().find("錄製起點") != std::string::npos && frames_shown(program.out()) > 0;
  };
  ASSERT_TRUE(program.wait_until(started)) << "no first picture within 60 s:\n" << program.out() << program.err();
  if (!player_first) {
    beep.emplace(display);
    ASSERT_TRUE(beep->ok());
  }
  const auto sound = [&] {
    const auto& o = program.out();
    const auto at = o.find("第一批聲音到達");
    return at != std::string::npos && o.find("第一批聲音到達", at + 1) != std::string::npos;
  };
  ASSERT_TRUE(program.wait_until(sound)) << "the system sound and the microphone never came:\n" << program.out();
  beep->go();
  ASSERT_TRUE(program.wait_until([&] { return beep->fired() && beep->measured(); })) << "the flash was never drawn";
  const std::uint64_t at_flash = frames_shown(program.out());
  // A second of picture slots after the flash, and two seconds in all: a starved X server and capture
  // may grab the flash long after it was drawn. The tone in transit is written by the ending.
  const auto flashed = std::chrono::steady_clock::now();
  ASSERT_TRUE(program.wait_until([&] {
    return frames_shown(program.out()) >= at_flash + record::av_test::kFps &&
           std::chrono::steady_clock::now() - flashed >= 2s;
  }));
  program.signal_with(SIGINT);
  const int status = program.finish();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << program.out() << program.err();
  const auto start = record::av_test::logged_start(program.out());
  ASSERT_TRUE(start.has_value()) << "the recorder logged no start instant";
  for (const std::string name : {"系統音效", "混合"}) {
    SCOPED_TRACE(name);
    const int track = audio_track_named(file, name);
    ASSERT_GE(track, 0) << "no audio track named " << name;
    Take take;
    record::av_test::measure_take(file, track, *beep, *start, std::nullopt, take);
    if (::testing::Test::HasFatalFailure()) return;
    out.push_back(take);
  }
}

// A private X server whose primary monitor is a small part of its screen, so the console records a
// small picture, and a connection to it.
struct SmallScreen {
  SmallScreen() {
    if (server.ok() && std::system("xrandr --setmonitor '*SMALL' 480/127x270/71+0+0 screen") == 0) {
      display = XOpenDisplay(nullptr);
    }
  }
  ~SmallScreen() {
    if (display) XCloseDisplay(display);
  }
  SmallScreen(const SmallScreen&) = delete;
  SmallScreen& operator=(const SmallScreen&) = delete;
  bool ok() const { return display != nullptr; }
  capture::testing_x11::PrivateXServer server;
  Display* display = nullptr;
};

// Each take has a sound server of its own, whose default sink no one else plays to, and a microphone
// that stays silent (the console records it muted). A small monitor of the test screen is the primary
// one, so the console records a small picture.
struct SyncCase {
  const char* name;
  bool player_first;
  bool long_latency_player;
};

void flash_and_beep_land_together(const SyncCase c) {
  SmallScreen screen;
  ASSERT_TRUE(screen.ok());
  Display* display = screen.display;
  const auto dir = test_support::fresh_test_dir("qor-cli-sync-");
  const test_support::ScopedEnv log("QUORIN_LOG", "warn,qor_audio::track=debug,qor_record=debug");
  const test_support::ScopedEnv plain("NO_COLOR", "1");
  // Beside the flash and beep, a player at its default buffer plays a tone too quiet to count as the
  // beep into the same sink: the sink runs its long latency until the beep's own stream asks for less.
  const auto quiet_tone = stereo_tone(440, 0.1, 30);
  {
    SCOPED_TRACE(c.name);
    record::av_test::judge_takes(
        [&](std::vector<Take>& t) {
          audio::testenv::PrivateServer sound;
          ASSERT_TRUE(sound.ready());
          const audio::testenv::ServerOverride use(sound.server());
          // A silent microphone; pipewire-pulse has no null source, so there it is a quiet sink's monitor
          // remapped, as the test environment makes its own.
          const bool pipewire = audio::testenv::pipewire_server();
          const audio::testenv::LoadedModule feed(
              pipewire ? std::vector<std::string>{"module-null-sink", "sink_name=mic_feed", "rate=48000", "channels=2"}
                       : std::vector<std::string>{"module-null-source", "source_name=mic", "rate=48000", "channels=2"});
          ASSERT_TRUE(feed.ok());
          std::optional<audio::testenv::LoadedModule> remap;
          if (pipewire) {
            ASSERT_TRUE(record::av_test::within(std::chrono::seconds(10), [&] {
              remap.emplace(std::vector<std::string>{"module-remap-source", "master=mic_feed.monitor", "source_name=mic"});
              return remap->ok();
            }));
          }
          // pipewire-pulse makes the source as it goes: it can be the default once it is there.
          ASSERT_TRUE(record::av_test::within(std::chrono::seconds(10), [] {
            return audio::testenv::run({"pactl", "set-default-source", "mic"}).first == 0;
          }));
          std::optional<audio::testenv::Player> beside;
          if (c.long_latency_player) {
            beside.emplace("doomed", "float32le", record::av_test::kRate, 2, quiet_tone.data(),
                           quiet_tone.size() * sizeof(float), std::string{}, 0);
            ASSERT_TRUE(beside->wait_started());
            // Into the sink's long blocks before the recording starts.
            std::this_thread::sleep_for(1500ms);
          }
          console_take(display, dir / "sync.mp4", c.player_first, t);
        },
        2);
  }
  fs::remove_all(dir);
}

// One test per sink state, so each stays short enough for a busy machine and they run side by side.
TEST(FlashAndBeep, LandTogetherWithAPlayerFromBeforeTheStart) {
  flash_and_beep_land_together({"a player from before the start", true, false});
}

TEST(FlashAndBeep, LandTogetherOnASinkIdleUntilTheStart) {
  flash_and_beep_land_together({"a sink idle until the start", false, false});
}

TEST(FlashAndBeep, LandTogetherBesideAPlayerAtItsDefaultBuffer) {
  flash_and_beep_land_together({"a player at its default buffer beside it", false, true});
}

// A player at its default buffer (as paplay, browsers and music players run) keeps a sink that no
// short-latency client holds at one to two seconds of latency: the sink renders its sound that far ahead
// of play, and on PulseAudio hands a new monitor stream only what it renders after the stream connected,
// up to two seconds later. `record -d 3` begins on time all the same: the root window turns from black
// to white 0.8 s after the program starts its recorder, and where the first white picture lies in the
// file tells when the recording began. The system sound is silence until the server's first delivery; the line after the
// summary tells how late it began, and the tone lies there in the file.
struct StartCase {
  const char* name;
  bool player_settled;  // playing for a while before the command, else started just before it
};

// The seconds the late-sound line after the summary gives; none without the line.
std::optional<double> told_late(const std::string& out) {
  const std::string head = "系統音效晚了 ";
  const auto at = out.find(head);
  if (at == std::string::npos) return std::nullopt;
  return std::atof(out.c_str() + at + head.size());
}

void starts_on_time_beside_a_long_buffer_player(const StartCase c) {
  SmallScreen screen;
  ASSERT_TRUE(screen.ok());
  Display* display = screen.display;
  const auto dir = test_support::fresh_test_dir("qor-cli-long-latency-");
  const test_support::ScopedEnv plain("NO_COLOR", "1");
  const auto tone = stereo_tone(1000, 0.5, 30);
  const Window root = DefaultRootWindow(display);
  std::vector<double> began_after;
  for (int take = 1; take <= 3; ++take) {
    SCOPED_TRACE(std::string(c.name) + ", take " + std::to_string(take));
    // A server of its own: a sink no keep-awake stream holds short.
    audio::testenv::PrivateServer sound;
    ASSERT_TRUE(sound.ready());
    const audio::testenv::ServerOverride use(sound.server());
    audio::testenv::Player player("doomed", "float32le", record::av_test::kRate, 2, tone.data(),
                                  tone.size() * sizeof(float), {}, 0);
    ASSERT_TRUE(player.wait_started());
    // Into the sink's long blocks before the recording starts.
    if (c.player_settled) std::this_thread::sleep_for(1500ms);
    record::av_test::darken(display);
    const auto file = dir / "long-latency.mp4";
    fs::remove(file);
    const auto command = std::chrono::steady_clock::now();
    test_support::Running program({"record", "-d", "3", "-o", file.string()});
    ASSERT_GT(program.pid(), 0);
    // Counted from the line the program prints as it starts the recorder: a busy machine takes up to a
    // second just to load a program, which is no part of what the recording waits for.
    ASSERT_TRUE(program.wait_for_output("錄製中 →")) << program.out() << program.err();
    const auto asked = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(asked + 800ms);
    const auto white_from = std::chrono::steady_clock::now();
    XSetWindowBackground(display, root, WhitePixel(display, DefaultScreen(display)));
    XClearWindow(display, root);
    XSync(display, False);
    const auto white_to = std::chrono::steady_clock::now();
    const int status = program.finish();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << program.out() << program.err();
    double first_white = 0;
    record::av_test::first_bright_picture(file, first_white);
    if (::testing::Test::HasFatalFailure()) return;
    const double white_at = std::chrono::duration<double>((white_from - asked) + (white_to - white_from) / 2).count();
    const double began = white_at - first_white;
    const double loaded = std::chrono::duration<double>(asked - command).count();
    const int track = audio_track_named(file, "系統音效");
    ASSERT_GE(track, 0);
    double first_loud = 0;
    record::av_test::first_loud_sound(file, track, first_loud);
    if (::testing::Test::HasFatalFailure()) return;
    const auto late = told_late(program.out());
    std::printf("%s, take %d: recording began %.1f ms after the program started it, %.1f ms after the command "
                "(white at %.1f ms, first white picture at %.1f ms in the file); tone from %.1f ms in the file; told "
                "late: %s\n",
                c.name, take, began * 1000, (loaded + began) * 1000, white_at * 1000, first_white * 1000,
                first_loud * 1000, late ? fmt::format("{:.2f} s", *late).c_str() : "no");
    began_after.push_back(began);
    // The tone lies where the server's first delivery put it, and a late one is told in one line.
    if (first_loud > 0.150) {
      ASSERT_TRUE(late.has_value()) << program.out();
      EXPECT_NEAR(*late, first_loud, 0.030);
    } else if (first_loud < 0.050) {
      EXPECT_FALSE(late.has_value()) << program.out();
    }
  }
  // Within a quarter second on a quiet machine. A busy one holds the recording's threads and the capture
  // of the white picture up by hundreds of milliseconds now and then, never all takes by the second or
  // two that a wait for the sound server's first delivery took; that the recording began before the
  // sound came shows above, where the tone lies past the file's start.
  std::ranges::sort(began_after);
  ASSERT_EQ(began_after.size(), 3u);
  EXPECT_LE(began_after[1], 0.500);
  fs::remove_all(dir);
}

// Each case its own test, so neither takes minutes on a busy machine.
TEST(StartOnTime, BesideAPlayerAtItsDefaultBuffer) {
  starts_on_time_beside_a_long_buffer_player({"a player at its default buffer playing", true});
}

TEST(StartOnTime, BesideAPlayerStartedJustBefore) {
  starts_on_time_beside_a_long_buffer_player({"a player started just before", false});
}

}  // namespace
}  // namespace qor::cli
