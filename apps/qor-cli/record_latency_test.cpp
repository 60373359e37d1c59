// Another program joining a sink with a short latency (a game, a call, a browser tab) changes the
// server's latency figures, not the sound: a 1 kHz tone with a beep every two seconds of the player's
// own samples plays on, and a second client asking for 1 ms joins and leaves twice during the take. The
// player keeps a buffer of 400 ms, or the server's default, as music players and browsers do: the
// longer the buffer, the more of a record stream's sound the server holds back and lets go at a join.
// `parecord` of the same monitor, recording beside the program, is the control: where its tone is
// steady, the recording's tone stays within 2 cents in every quarter second of the pitch the sink
// played on the wall clock, and every beep lies within 10 ms of where the wall clock put it. The
// control's reads are timed as they arrive: a sink that follows the system clock still renders a little
// off it (a server rounds each block's length to whole microseconds, more of them the busier the
// machine), and the wall clock, not the sample count, says where a beep belongs and at what pitch the
// recording holds the tone.

#include <gtest/gtest.h>


#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qor-audio/device_test_env.hpp"
#include "qor-audio/timed_control_test.hpp"
#include "qor-cli/program_run_test.hpp"
#include "qor-cli/sound_take_test.hpp"
#include "qor-core/child_reap_test.hpp"

namespace qor::cli {
namespace {

namespace fs = std::filesystem;
namespace testenv = audio::testenv;
using namespace std::chrono_literals;
using sound_take::kRate;
using testenv::TimedControl;

constexpr int kSeconds = 40;
constexpr int kBeepEvery = 2 * kRate;
constexpr double kWindow = 0.25;  // seconds of each pitch reading
// The most sound the server may lose from the control for the take to tell anything (ms).
constexpr double kMostLostByTheServer = 15.0;
// No card's clock runs further off the wall clock than this (ppm), and a recording is not asked to
// follow one that does: a sink that measures so far off is a server whose graph fell behind, as
// PipeWire's without real-time scheduling does on a busy machine, and its sound is late by steps no line
// through the control places. So is a sink whose sound came later after a join by more than the server
// may lose: the beeps' grid from the first no longer says where the wall clock put them.
constexpr double kFarthestCard = 2000.0;
// When the short-latency client is there, in seconds from the program's start.
constexpr std::pair<int, int> kJoined[] = {{8, 14}, {22, 28}};
// How long before a join and after the client left the control's arrivals are left out of the sink's
// rate: PulseAudio holds a record stream's sound back by as much as the sink may still rewind, and while
// the client keeps the sink's latency low it lets that go. The arrivals come some 8 ms later as the
// client joins, then sooner by more than a millisecond each second, then 9 ms sooner at once as it
// leaves. The samples still come on the sink's clock; measured over the joins, a sink that keeps to the
// wall clock within 50 ppm reads 600 ppm fast.
constexpr auto kSettlesWithin = 2s;
constexpr double kTone = 1000.0;  // Hz, of the player's own samples

// The player beside the recording, and the buffer it keeps.
struct PlayerCase {
  const char* what;
  int latency_msec;  // 0: none asked for, the server's default
};
// A buffer that rides out a busy machine: a player that runs dry moves the sound on the wall clock.
constexpr PlayerCase kPlayerAt400ms{"a player at 400 ms", 400};
// Music players and browsers keep the server's default, a second or two.
constexpr PlayerCase kPlayerAtItsDefault{"a player at its default buffer", 0};
// How far the beeps may move away from the grid once the client left for good (ms): a rate taken from
// the join would go on moving them, a millisecond every second or two.
constexpr double kMostDriftAfterTheClientLeft = 2.0;
// How far the track's correction, 0.06 % at the most, moves a beep from one to the next two seconds
// later, and a little for the reading of the beeps' onsets (ms).
constexpr double kMostCorrectionPerBeep = 2.5;

struct Reading {
  double worst_cents = 0;   // over the windows the control found steady
  double worst_beep_ms = 0;
  int beeps = 0;
  int windows = 0;
  int spliced = 0;  // windows left out for a splice
  std::string beep_offsets;
  // How much sound was cut from the take at once, by how much earlier a beep came than the one before
  // at once (ms): the track never drops sound it read, and its correction moves a beep no more than
  // `kMostCorrectionPerBeep` from one to the next.
  double cut_ms = 0;
  std::vector<std::size_t> onsets;
  std::vector<double> offsets;  // of each beep after the first from the grid, in ms
  std::vector<bool> steady;     // by window from the first beep on
};

// A control whose beeps moved on their grid between two beeps lost sound between them (a server that
// changes its graph's quantum drops a few milliseconds): however its own windows measured, the take's
// may hold the same loss, and a splice is no bent pitch. Whether the control lost any.
bool mark_lost_spans(Reading& control) {
  const auto per_beep = std::size_t(std::lround(double(kBeepEvery) / kRate / kWindow));
  double before = 0;
  bool lost = false;
  for (std::size_t k = 0; k < control.offsets.size(); ++k) {
    if (std::fabs(control.offsets[k] - before) > 1.0) {
      lost = true;
      for (std::size_t w = k * per_beep; w <= (k + 1) * per_beep && w < control.steady.size(); ++w) {
        control.steady[w] = false;
      }
    }
    before = control.offsets[k];
  }
  return lost;
}

// The pitch of each quarter second from the first beep on against `hz`, and how far each beep lies from
// the grid the first one starts, a beep every two seconds of the player's at `seconds_per_frame` of the
// wall clock. Windows the control did not find steady are left out of the worst figure, and so are up to
// `splices_excused` windows where the tone was spliced: a bent pitch never splices, and the beeps' places
// tell how much sound a splice lost. `sound_later` gives, for a moment of the take (seconds), how much
// later than at its start the sink's sound may lie there on the wall clock (least and most, ms): a beep
// is judged by how far it lies outside that span of the grid.
Reading read_take(const std::vector<std::int16_t>& pcm, const std::vector<bool>* control_steady, double hz = kTone,
                  double seconds_per_frame = 1.0 / kRate, int splices_excused = 0,
                  const std::function<std::pair<double, double>(double)>& sound_later = {}) {
  Reading r;
  const auto onsets = r.onsets = sound_take::beep_onsets(pcm);
  r.beeps = int(onsets.size());
  if (onsets.empty()) return r;
  double before = 0;
  for (std::size_t k = 1; k < onsets.size(); ++k) {
    // Against the nearest point of the grid: a beep lost in a cut is no reason to judge the next by it.
    const double from_first = double(onsets[k]) / kRate - double(onsets[0]) / kRate;
    const double every = kBeepEvery * seconds_per_frame;
    double off = (from_first - std::round(from_first / every) * every) * 1000;
    r.beep_offsets += " " + std::to_string(off).substr(0, std::to_string(off).find('.') + 2);
    if (off - before < -kMostCorrectionPerBeep) r.cut_ms += before - off;
    before = off;
    if (sound_later) {
      const auto [least, most] = sound_later(double(onsets[k]) / kRate);
      off -= std::clamp(off, least, most);
    }
    r.worst_beep_ms = std::max(r.worst_beep_ms, std::fabs(off));
    r.offsets.push_back(off);
  }
  const auto window = std::size_t(kWindow * kRate);
  // The tone's last second may be cut where the program stopped: windows end a second before.
  for (std::size_t from = onsets[0]; from + window + kRate <= pcm.size(); from += window) {
    const auto cents = sound_take::cents_off(pcm, from, from + window, hz);
    const bool steady = cents && std::fabs(*cents) < 0.5;
    const std::size_t index = r.steady.size();
    r.steady.push_back(steady);
    // A window whose neighbours in the control lost sound may hold the same loss a little apart.
    bool judged = true;
    if (control_steady) {
      for (std::size_t j = index == 0 ? 0 : index - 1; j <= index + 1; ++j) {
        if (j >= control_steady->size() || !(*control_steady)[j]) judged = false;
      }
    }
    if (!judged) continue;
    if (r.spliced < splices_excused && !steady && sound_take::spliced(pcm, from, from + window, kTone)) {
      ++r.spliced;
      continue;
    }
    ++r.windows;
    r.worst_cents = std::max(r.worst_cents, cents ? std::fabs(*cents) : 1200.0);
  }
  return r;
}

// How far the beeps after `from` seconds of the take moved away from the grid beyond the first of them (ms).
double drift_after(const Reading& r, double from) {
  std::optional<double> first;
  double drift = 0;
  for (std::size_t k = 1; k < r.onsets.size(); ++k) {
    if (double(r.onsets[k]) / kRate < from) continue;
    const double off = r.offsets[k - 1];
    if (!first) first = off;
    drift = std::max(drift, std::fabs(off) - std::fabs(*first));
  }
  return drift;
}

void keeps_pitch_and_place_while_a_client_changes_the_latency(const std::vector<std::string>& command,
                                                              const char* extension, const PlayerCase& beside) {
  const char* server = testenv::pipewire_server() ? "pipewire-pulse" : "pulseaudio";
  const auto dir = test_support::fresh_test_dir("qor-cli-latency-");
  // The track's lines on gaps and where it placed the sound, for a take that fails.
  const test_support::ScopedEnv log("QUORIN_LOG", "warn,qor_audio=debug");
  const test_support::ScopedEnv plain("NO_COLOR", "1");
  // A server of its own, whose sink only this test's clients use.
  testenv::PrivateServer sound;
  ASSERT_TRUE(sound.ready());
  const testenv::ServerOverride use(sound.server());
  const auto tone = sound_take::tone_with_beeps(kSeconds + 20, {1000, 0.25, kBeepEvery, kRate / 50, 1000, 0.9});
  testenv::Player player("doomed", "s16le", kRate, 2, tone.data(), tone.size() * sizeof(std::int16_t), {},
                         beside.latency_msec);
  ASSERT_TRUE(player.wait_started());
  std::this_thread::sleep_for(1s);
  TimedControl control("doomed.monitor");
  ASSERT_TRUE(control.ok());
  const auto file = dir / (std::string("latency.") + extension);
  std::vector<std::string> args = command;
  args.insert(args.end(), {"-d", std::to_string(kSeconds), "-o", file.string()});
  const auto started = std::chrono::steady_clock::now();
  test_support::Running program(args);
  for (const auto& [join, leave] : kJoined) {
    std::this_thread::sleep_until(started + std::chrono::seconds(join));
    const pid_t client = testenv::spawn({"pacat", "--playback", "--raw", "--format=s16le", "--rate=48000",
                                         "--channels=2", "--latency-msec=1", "-d", "doomed", "/dev/zero"});
    ASSERT_GT(client, 0);
    std::this_thread::sleep_until(started + std::chrono::seconds(leave));
    core::testing::end_child(client);
  }
  const int status = program.finish(std::chrono::seconds(kSeconds + 120));
  control.stop();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << program.out() << program.err();
  const int track = sound_take::system_track(file);
  ASSERT_GE(track, 0) << "no system sound track in " << file << ", which stays for a look; ffprobe says:\n"
                      << testenv::run({"ffprobe", "-v", "error", "-show_streams", file.string()}).second
                      << "the program said:\n" << program.out() << program.err();
  auto theirs = read_take(control.left(), nullptr);
  const bool server_lost_sound = mark_lost_spans(theirs);
  // What the control lost before a frame: as much as its last beep before it lay early on the grid.
  const auto lost_before = [&theirs](double frame) {
    double lost = 0;
    for (std::size_t k = 1; k < theirs.onsets.size() && double(theirs.onsets[k]) <= frame; ++k) {
      lost = -theirs.offsets[k - 1] * kRate / 1000;
    }
    return lost;
  };
  // The sink's own rate on the wall clock, over the stretches in which the sink's latency held.
  std::vector<TimedControl::Span> changing;
  for (const auto& [join, leave] : kJoined) {
    changing.emplace_back(started + std::chrono::seconds(join) - kSettlesWithin,
                          started + std::chrono::seconds(leave) + kSettlesWithin);
  }
  const auto sink = control.rate(lost_before, changing);
  const double wall = sink.seconds_per_frame;
  // How much later the sink's sound came on the wall clock after a join than before the first, by the
  // least delayed reads; arrivals that came sooner were held back, and tell nothing of the sound.
  double fell_behind_ms = 0;
  std::string stretch_levels;
  for (const double later : sink.later_ms) {
    fell_behind_ms = std::max(fell_behind_ms, later);
    stretch_levels += " " + std::to_string(later).substr(0, std::to_string(later).find('.') + 2);
  }
  const double sink_ppm = (1.0 / (wall * kRate) - 1) * 1e6;
  // Over the whole take, the joins among it, for a look: what a server let go there reads as a rate.
  const double whole_take_ppm = (1.0 / (control.seconds_per_frame(lost_before) * kRate) - 1) * 1e6;
  // The tone as the sink played it on the wall clock, which a recording that keeps to the wall clock holds.
  const double played_hz = kTone * (1 + sink_ppm * 1e-6);
  // A server that drops sound when its graph's quantum changes (PipeWire's, as the control shows when
  // it loses some itself) drops it from each stream at moments of its own: the take may be spliced where
  // the control is whole, a window or two at each change of the sink's latency. Elsewhere no splice is
  // excused.
  const int latency_changes = 2 * int(std::size(kJoined));
  const int splices_excused = server_lost_sound || testenv::pipewire_server() ? 2 * latency_changes : 0;
  // A server whose graph skipped cycles played the sound later from then on, and a recording that keeps
  // to the wall clock follows it there, at the correction's pace: from the level before to the level
  // after. A moment among the reads left out (a join) may lie at either side's. Sound never comes
  // sooner than it was played: a stretch whose reads came sooner was held back less, and counts as none.
  const double started_s = std::chrono::duration<double>(started.time_since_epoch()).count();
  const auto sound_later = [&sink, started_s](double into) {
    if (sink.later_ms.empty()) return std::pair{0.0, 0.0};
    const double at = started_s + into;
    std::size_t k = 0;
    while (k + 1 < sink.from_s.size() && sink.from_s[k + 1] <= at) ++k;
    const auto level = [&](std::size_t j) { return std::max(sink.later_ms[j], 0.0); };
    double least = level(k), most = level(k);
    const auto take = [&](std::size_t j) { least = std::min(least, level(j)), most = std::max(most, level(j)); };
    if (k > 0) take(k - 1);
    if (k + 1 < sink.later_ms.size() && at > sink.to_s[k]) take(k + 1);
    return std::pair{least, most};
  };
  const auto ours = read_take(testenv::decoded_mono(file, track), &theirs.steady, played_hz, wall, splices_excused,
                              sound_later);
  const double left_for_good = std::chrono::duration<double>(std::chrono::seconds(std::end(kJoined)[-1].second) + kSettlesWithin).count();
  const double drift = drift_after(ours, left_for_good);
  char figures[2048];
  std::snprintf(figures, sizeof figures,
                "%s on %s beside %s: tone within %.2f cents of the sink's own pitch over %d windows (%d spliced left "
                "out), beeps %.2f ms off at worst (%s), %.2f ms further off after the client left, %.2f ms cut at once; parecord: beeps %.2f "
                "ms off at worst (%s), the sink %+.0f ppm off the wall clock (%+.0f ppm over the whole take, joins "
                "among it), its sound later by (%s) ms between the joins and after them; player underruns %d",
                command.front().c_str(), server, beside.what, ours.worst_cents, ours.windows, ours.spliced,
                ours.worst_beep_ms, ours.beep_offsets.c_str(), drift, ours.cut_ms, theirs.worst_beep_ms, theirs.beep_offsets.c_str(),
                sink_ppm, whole_take_ppm, stretch_levels.c_str(), player.underruns());
  std::printf("%s\n", figures);
  // A server that lost much sound of its own (a busy machine's graph falls behind) leaves nothing to
  // tell a latency change by: where the control lost sound the take may have lost it too, in pieces
  // too small for a gap, and the wall clock no longer tells where its beeps belong.
  const double control_lost_ms = theirs.worst_beep_ms;
  if (control_lost_ms > kMostLostByTheServer) {
    fs::remove_all(dir);
    GTEST_SKIP() << "the server itself lost " << control_lost_ms << " ms of the control's sound";
  }
  if (std::fabs(sink_ppm) > kFarthestCard || fell_behind_ms > kMostLostByTheServer) {
    fs::remove_all(dir);
    GTEST_SKIP() << "the server's graph fell behind the wall clock: " << figures;
  }
  EXPECT_GE(ours.beeps, kSeconds / 2 - 2) << figures;
  // Half the take at least is judged: a control that lost sound all the time would prove nothing.
  EXPECT_GE(ours.windows, int(kSeconds / kWindow / 2)) << figures;
  EXPECT_LE(ours.worst_cents, 2.0) << figures;
  // A player that ran dry put its later beeps late on the wall clock: the grid no longer tells. Sound
  // the server lost may be missing from the take as from the control, and where a server drops sound
  // from each stream at moments of its own (as splices are excused above) the take may have lost some
  // the control kept: its beeps then come that much earlier at once, and the track, which cannot tell
  // a stream that lost sound from a graph that paused, takes the line back over the next seconds.
  const double lost_ms = control_lost_ms + (splices_excused > 0 ? ours.cut_ms : 0.0);
  if (player.underruns() == 0) {
    EXPECT_LE(ours.worst_beep_ms, 10.0 + lost_ms) << figures;
    EXPECT_LE(drift, kMostDriftAfterTheClientLeft + lost_ms) << figures;
  }
  // What failed stays for a look.
  if (!::testing::Test::HasFailure()) fs::remove_all(dir);
  else std::printf("the take and the control are in %s; the program said:\n%s\n", dir.c_str(), program.out().c_str());
}

const std::vector<std::string> kAudio = {"audio", "--no-mic"};
const std::vector<std::string> kRecord = {"record", "--test-pattern", "--fps", "30"};

TEST(SinkLatencyChange, AudioKeepsThePitchAndTheBeepsPlace) {
  keeps_pitch_and_place_while_a_client_changes_the_latency(kAudio, "m4a", kPlayerAt400ms);
}

TEST(SinkLatencyChange, RecordKeepsThePitchAndTheBeepsPlace) {
  keeps_pitch_and_place_while_a_client_changes_the_latency(kRecord, "mp4", kPlayerAt400ms);
}

TEST(SinkLatencyChange, AudioKeepsThemBesideAPlayerAtItsDefaultBuffer) {
  keeps_pitch_and_place_while_a_client_changes_the_latency(kAudio, "m4a", kPlayerAtItsDefault);
}

TEST(SinkLatencyChange, RecordKeepsThemBesideAPlayerAtItsDefaultBuffer) {
  keeps_pitch_and_place_while_a_client_changes_the_latency(kRecord, "mp4", kPlayerAtItsDefault);
}

}  // namespace
}  // namespace qor::cli
