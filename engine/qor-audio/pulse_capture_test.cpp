#include "qor-audio/pulse_capture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <thread>
#include <vector>

#include "qor-audio/device_test_env.hpp"
#include "qor-core/clock.hpp"
#include "qor-core/log.hpp"

namespace qor::audio::pulse_capture {
namespace {

pa_channel_map map_of(std::initializer_list<pa_channel_position_t> positions) {
  pa_channel_map m{};
  m.channels = static_cast<std::uint8_t>(positions.size());
  unsigned i = 0;
  for (auto p : positions) m.map[i++] = p;
  return m;
}

TEST(WaveChannelOrder, ReordersIntoMaskOrder) {
  using enum pa_channel_position;
  struct Case {
    const char* what;
    pa_channel_map device;
    std::vector<pa_channel_position_t> ordered;
    std::uint32_t mask;
  };
  const Case cases[] = {
      {"stereo", map_of({PA_CHANNEL_POSITION_FRONT_LEFT, PA_CHANNEL_POSITION_FRONT_RIGHT}),
       {PA_CHANNEL_POSITION_FRONT_LEFT, PA_CHANNEL_POSITION_FRONT_RIGHT}, 0x3},
      {"mono is front centre", map_of({PA_CHANNEL_POSITION_MONO}), {PA_CHANNEL_POSITION_MONO}, 0x4},
      {"5.1 in ALSA order",
       map_of({PA_CHANNEL_POSITION_FRONT_LEFT, PA_CHANNEL_POSITION_FRONT_RIGHT, PA_CHANNEL_POSITION_REAR_LEFT,
               PA_CHANNEL_POSITION_REAR_RIGHT, PA_CHANNEL_POSITION_FRONT_CENTER, PA_CHANNEL_POSITION_LFE}),
       {PA_CHANNEL_POSITION_FRONT_LEFT, PA_CHANNEL_POSITION_FRONT_RIGHT, PA_CHANNEL_POSITION_FRONT_CENTER,
        PA_CHANNEL_POSITION_LFE, PA_CHANNEL_POSITION_REAR_LEFT, PA_CHANNEL_POSITION_REAR_RIGHT},
       0x3F},
      {"7.1 with sides",
       map_of({PA_CHANNEL_POSITION_SIDE_RIGHT, PA_CHANNEL_POSITION_FRONT_LEFT, PA_CHANNEL_POSITION_SIDE_LEFT,
               PA_CHANNEL_POSITION_FRONT_RIGHT, PA_CHANNEL_POSITION_FRONT_CENTER, PA_CHANNEL_POSITION_LFE,
               PA_CHANNEL_POSITION_REAR_LEFT, PA_CHANNEL_POSITION_REAR_RIGHT}),
       {PA_CHANNEL_POSITION_FRONT_LEFT, PA_CHANNEL_POSITION_FRONT_RIGHT, PA_CHANNEL_POSITION_FRONT_CENTER,
        PA_CHANNEL_POSITION_LFE, PA_CHANNEL_POSITION_REAR_LEFT, PA_CHANNEL_POSITION_REAR_RIGHT,
        PA_CHANNEL_POSITION_SIDE_LEFT, PA_CHANNEL_POSITION_SIDE_RIGHT},
       0x63F},
      {"unpositioned channels go last in their order",
       map_of({PA_CHANNEL_POSITION_AUX1, PA_CHANNEL_POSITION_FRONT_RIGHT, PA_CHANNEL_POSITION_AUX0,
               PA_CHANNEL_POSITION_FRONT_LEFT}),
       {PA_CHANNEL_POSITION_FRONT_LEFT, PA_CHANNEL_POSITION_FRONT_RIGHT, PA_CHANNEL_POSITION_AUX1,
        PA_CHANNEL_POSITION_AUX0},
       0x3},
      {"no positions at all", map_of({PA_CHANNEL_POSITION_AUX0, PA_CHANNEL_POSITION_AUX1}),
       {PA_CHANNEL_POSITION_AUX0, PA_CHANNEL_POSITION_AUX1}, 0x0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pa_channel_map ordered{};
    EXPECT_EQ(wave_channel_order(c.device, ordered), c.mask);
    ASSERT_EQ(ordered.channels, c.device.channels);
    for (std::size_t i = 0; i < c.ordered.size(); ++i) EXPECT_EQ(ordered.map[i], c.ordered[i]) << i;
  }
}

TEST(PollInterval, HalfThePeriodAtLeastOneMillisecond) {
  EXPECT_EQ(poll_interval_for_period(100'000).count(), 5000);  // 10 ms period
  EXPECT_EQ(poll_interval_for_period(15'000).count(), 1000);   // 750 µs raised to 1 ms
  EXPECT_EQ(poll_interval_for_period(30'000).count(), 1500);   // logged as 1 ms
}

TEST(FinishRead, HoleCountsAsDiscontinuityOnlyAfterData) {
  log::install_memory(*log::Filter::parse("info"));
  log::take_memory_lines();
  struct Case {
    const char* what;
    bool had_data;
    std::uint64_t frames;
    bool hole;
    std::optional<CaptureChunk> chunk;
    bool had_data_after;
  };
  const Case cases[] = {
      {"nothing waiting", false, 0, false, std::nullopt, false},
      {"a hole without frames is forgotten", true, 0, true, std::nullopt, true},
      {"first data never reports a discontinuity", false, 480, true, CaptureChunk{7, 480, false}, true},
      {"plain data", true, 480, false, CaptureChunk{7, 480, false}, true},
      {"a hole after data", true, 960, true, CaptureChunk{7, 960, true}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool had_data = c.had_data;
    EXPECT_EQ(finish_read(7, c.frames, c.hole, had_data), c.chunk);
    EXPECT_EQ(had_data, c.had_data_after);
    const auto lines = log::take_memory_lines();
    const bool warned = c.chunk && c.chunk->discontinuity;
    ASSERT_EQ(lines.size(), warned ? 1u : 0u);
    if (warned) {
      EXPECT_NE(lines[0].find("qor_audio::pulse_capture: 音訊緩衝曾經溢出，這段聲音有缺口（CPU 負載過高或執行緒被延誤）"),
                std::string::npos);
    }
  }
}

// Where the next byte to read was heard, from the server's figures: the device's own latency and the
// queue put it earlier, a monitor's sink that has not yet played its sound puts it later, and the
// result may lie after the instant the figures were current.
TEST(HeardAt, FromTheServersRawFigures) {
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
  constexpr std::int64_t kAt = 1'000'000'000;
  constexpr std::int64_t kMs = 10'000;
  constexpr std::int64_t k20ms = 960 * 8;  // bytes of 20 ms
  struct Case {
    const char* what;
    TimingFigures figures;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"nothing queued", {kAt, 0, 0, 0, 0}, kAt},
      {"a source's latency and its queue", {kAt, 5 * k20ms, 4 * k20ms, 10'000, 0}, kAt - 30 * kMs},
      {"a monitor whose sink plays 50 ms later", {kAt, 5 * k20ms, 4 * k20ms, 0, 50'000}, kAt + 30 * kMs},
      {"a monitor of a sink that renders 2 s ahead", {kAt, 2 * k20ms, 2 * k20ms, 0, 2'000'000}, kAt + 2'000 * kMs},
      {"read past the figures' queue", {kAt, 4 * k20ms, 5 * k20ms, 0, 0}, kAt + 20 * kMs},
      {"a partial frame queued counts for nothing", {kAt, k20ms + 5, 0, 0, 0}, kAt - 20 * kMs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(heard_at(c.figures, spec), c.expected);
  }
}

// A stamp never lies after the read that delivered its sound, unless a monitor's sink holds what it
// rendered: then it may, by that much.
TEST(BoundedByRead, OnlySoundHeardAfterTheReadMayBeStampedAfterIt) {
  constexpr std::int64_t kRead = 1'000'000'000;
  constexpr std::int64_t kMs = 10'000;
  struct Case {
    const char* what;
    std::int64_t figured;
    bool plays_after_read;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"a source's stamp before its sound's end", kRead - 50 * kMs, false, kRead - 50 * kMs},
      {"a source's stamp after the read", kRead + 130 * kMs, false, kRead - 20 * kMs},
      {"a source's stamp inside the sound it delivered", kRead - 10 * kMs, false, kRead - 20 * kMs},
      {"a monitor's stamp after the read, its sink holding sound ahead", kRead + 130 * kMs, true, kRead + 130 * kMs},
      {"a monitor's stamp after the read, its sink holding nothing", kRead + 130 * kMs, false, kRead - 20 * kMs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(bounded_by_read(c.figured, kRead, 960, 48000, c.plays_after_read), c.expected);
  }
}

// The wall clock set while figures come and go: the figures in use keep their instant on the engine clock,
// and none taken on the far side of a change the intake cannot place is used. Each step is the wall
// clock's offset from the engine clock at that moment and what happens; figures carry their write index
// as a name.
TEST(FiguresIntake, AWallClockSetMovesNoFigures) {
  constexpr std::int64_t kMs = 10'000;
  constexpr std::int64_t kWall = 1'000'000'000;  // the wall clock's offset at the start
  enum class Event { Look, Came, Answer };
  struct Step {
    Event event;
    std::int64_t offset;  // wall minus engine clock now
    std::int64_t stamp;   // Came: when the server took the figures, on the engine clock (so its wall stamp is stamp + its offset then)
    std::int64_t stamp_offset;
    std::int64_t name;
    bool ask_expected;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::int64_t expected_name;  // the figures in use at the end; 0: none
    std::int64_t expected_at;    // their instant on the engine clock
  };
  const std::int64_t now = 500 * kMs;
  const Case cases[] = {
      {"figures taken as they come, each at its own instant",
       {{Event::Came, kWall, 100 * kMs, kWall, 1, false}, {Event::Came, kWall, 200 * kMs, kWall, 2, false}},
       2, 200 * kMs},
      {"reading the two clocks a little apart is no change",
       {{Event::Came, kWall + kMs, 100 * kMs, kWall + kMs, 1, false}},
       1, 100 * kMs},
      {"set forward after the figures came: they keep their instant",
       {{Event::Came, kWall, 100 * kMs, kWall, 1, false}, {Event::Look, kWall + 60 * kMs, 0, 0, 0, true}},
       1, 100 * kMs},
      {"figures taken before a change, come after it: the last good ones stay in use",
       {{Event::Came, kWall, 100 * kMs, kWall, 1, false},
        {Event::Came, kWall + 60 * kMs, 150 * kMs, kWall, 2, true},
        {Event::Came, kWall + 60 * kMs, 180 * kMs, kWall, 3, false}},
       1, 100 * kMs},
      {"set back, seen at a read, with figures in flight: the last good ones stay in use",
       {{Event::Came, kWall, 100 * kMs, kWall, 1, false},
        {Event::Look, kWall - 60 * kMs, 0, 0, 0, true},
        {Event::Came, kWall - 60 * kMs, 150 * kMs, kWall, 2, false}},
       1, 100 * kMs},
      {"figures taken before a change, come after it: passed over until the answer",
       {{Event::Came, kWall, 100 * kMs, kWall, 1, false},
        {Event::Came, kWall + 60 * kMs, 150 * kMs, kWall, 2, true},
        {Event::Came, kWall + 60 * kMs, 180 * kMs, kWall, 3, false},
        {Event::Answer, kWall + 60 * kMs, 200 * kMs, kWall + 60 * kMs, 4, false}},
       4, 200 * kMs},
      {"set back, seen at a read: what is in flight is passed over",
       {{Event::Came, kWall, 100 * kMs, kWall, 1, false},
        {Event::Look, kWall - 60 * kMs, 0, 0, 0, true},
        {Event::Came, kWall - 60 * kMs, 150 * kMs, kWall, 2, false},
        {Event::Answer, kWall - 60 * kMs, 200 * kMs, kWall - 60 * kMs, 3, false}},
       3, 200 * kMs},
      {"set again while the answer was awaited: the next answer decides",
       {{Event::Came, kWall, 100 * kMs, kWall, 1, false},
        {Event::Look, kWall + 60 * kMs, 0, 0, 0, true},
        {Event::Answer, kWall + 120 * kMs, 150 * kMs, kWall + 60 * kMs, 2, true},
        {Event::Answer, kWall + 120 * kMs, 200 * kMs, kWall + 120 * kMs, 3, false}},
       3, 200 * kMs},
      {"set before the first figures: they wait for the answer",
       {{Event::Came, kWall + 60 * kMs, 100 * kMs, kWall, 1, true},
        {Event::Answer, kWall + 60 * kMs, 120 * kMs, kWall + 60 * kMs, 2, false}},
       2, 120 * kMs},
      {"figures stamped later than they came are held to when they came",
       {{Event::Came, kWall, 700 * kMs, kWall, 1, false}}, 1, now},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FiguresIntake intake(kWall);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& st = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      const TimingFigures wall{st.stamp + st.stamp_offset, st.name, 99, 10, 20};
      switch (st.event) {
        case Event::Look: EXPECT_EQ(intake.wall_clock_set(st.offset), st.ask_expected); break;
        case Event::Answer: intake.answer_came(); [[fallthrough]];
        case Event::Came: EXPECT_EQ(intake.take(wall, st.offset, now), st.ask_expected); break;
      }
    }
    const auto& f = intake.figures();
    ASSERT_EQ(f.has_value(), c.expected_name != 0);
    if (!f) continue;
    EXPECT_EQ(f->write_index, c.expected_name);
    EXPECT_EQ(f->current_at, c.expected_at);
    EXPECT_EQ(f->source_usec, 10u);
    EXPECT_EQ(f->sink_usec, 20u);
  }
}

// --- with the test sound server ------------------------------------------------------------------

struct Captured {
  std::vector<float> samples;
  std::vector<CaptureChunk> chunks;
  std::vector<std::int64_t> read_times;  // engine clock when each chunk was read
};

// Reads until `frames` frames have come after the first data, or `deadline` passes; waits the
// capture's poll interval between reads. A null sink renders its first blocks late, so the first
// data may take a while.
Captured capture_frames(PulseCapture& cap, std::uint64_t frames,
                        std::chrono::milliseconds deadline = std::chrono::milliseconds(6000)) {
  Captured c;
  std::vector<float> buf;
  std::uint64_t total = 0;
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (total < frames && std::chrono::steady_clock::now() < end) {
    buf.clear();
    auto r = cap.read(buf);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    if (!r) break;
    if (*r) {
      EXPECT_EQ(buf.size(), (*r)->frames * cap.channels());
      c.samples.insert(c.samples.end(), buf.begin(), buf.end());
      c.chunks.push_back(**r);
      c.read_times.push_back(core::clock::now_100ns());
      total += (*r)->frames;
    }
    std::this_thread::sleep_for(cap.poll_interval());
  }
  return c;
}

// Amplitude of the component at `freq` in channel `ch` of interleaved samples (a single DFT bin).
double amplitude_at(const std::vector<float>& s, unsigned channels, unsigned ch, double freq, double rate,
                    std::size_t first_frame, std::size_t frames) {
  double re = 0, im = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    const double x = s[(first_frame + i) * channels + ch];
    const double w = 2 * std::numbers::pi * freq * static_cast<double>(i) / rate;
    re += x * std::cos(w);
    im += x * std::sin(w);
  }
  return 2 * std::hypot(re, im) / static_cast<double>(frames);
}

std::vector<float> tone(double freq, double amplitude, double seconds, unsigned channels = 2) {
  const auto frames = static_cast<std::size_t>(48000 * seconds);
  std::vector<float> out(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto v = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * freq * static_cast<double>(i) / 48000));
    for (unsigned c = 0; c < channels; ++c) out[i * channels + c] = v;
  }
  return out;
}

// A 1200 Hz tone at half scale played into `sink` comes out of the capture at that frequency and
// level, stamped with times that match both the wall clock and the frame count.
// One take of the tone; `retry` is set instead of judging when the player ran dry and no window was
// clean, unless this is the `last` take.
void tone_take(const std::string& sink, const std::optional<std::string>& device_id, bool loopback, bool last,
               bool& retry) {
  const auto samples = tone(1200, 0.5, 6.0);
  // The environment's sinks run on short periods whatever their players ask, so the player keeps a
  // long buffer: a 20 ms one ran dry 20 to 41 times a take on a machine short of time.
  std::optional<testenv::Player> player;
  player.emplace(sink, "float32le", 48000, 2, samples.data(), samples.size() * sizeof(float), std::string{}, 200);
  ASSERT_TRUE(player->wait_started());
  auto cap = PulseCapture::open(device_id, loopback);
  ASSERT_TRUE(cap.has_value()) << cap.error().to_string();
  EXPECT_EQ(cap->sample_rate(), 48000u);
  EXPECT_EQ(cap->channels(), 2);
  EXPECT_EQ(cap->channel_mask(), 0x3u);
  // PulseAudio's test sinks are 16-bit; PipeWire's null sinks are always float.
  const bool floats = testenv::pipewire_server();
  EXPECT_EQ(cap->format(), floats ? SampleFormat::F32 : SampleFormat::I16);
  EXPECT_EQ(cap->block_align(), floats ? 8u : 4u);
  const Captured got = capture_frames(*cap, 72000);
  const std::size_t frames = got.samples.size() / 2;
  ASSERT_GE(frames, 72000u);

  // The best of several 0.5 s windows (a whole number of cycles of every frequency below): a hiccup
  // of the player process under load must not count against the capture.
  const std::size_t window = 24000;
  std::size_t best_first = 0;
  double best = 0;
  for (std::size_t first = 0; first + window <= frames; first += 4800) {
    const double a = amplitude_at(got.samples, 2, 0, 1200, 48000, first, window);
    if (a > best) best = a, best_first = first;
  }
  // A player starved often enough on a busy machine leaves no clean window: play it again.
  if (best < 0.49 && player->underruns() > 0 && !last) {
    std::printf("the player ran dry %d times and no window was clean (best %.3f); taking it again\n",
                player->underruns(), best);
    retry = true;
    return;
  }
  for (unsigned ch = 0; ch < 2; ++ch) {
    EXPECT_NEAR(amplitude_at(got.samples, 2, ch, 1200, 48000, best_first, window), 0.5, 0.01);
    EXPECT_LT(amplitude_at(got.samples, 2, ch, 1100, 48000, best_first, window), 0.01);
    EXPECT_LT(amplitude_at(got.samples, 2, ch, 1300, 48000, best_first, window), 0.01);
  }

  // Each chunk's first frame was captured before it was read. The first stamps of a new stream may lie
  // far back (its timing data comes after its first packets, and a busy machine delays its first reads);
  // once the stream has settled (second half) the latency is small and the stamps advance with the
  // frame count.
  ASSERT_GE(got.chunks.size(), 20u);
  ASSERT_TRUE(std::ranges::all_of(got.chunks, [](const CaptureChunk& c) { return c.timestamp.has_value(); }));
  const std::size_t mid = got.chunks.size() / 2;
  const auto stamp = [&](std::size_t i) { return static_cast<std::int64_t>(*got.chunks[i].timestamp); };
  // How far each settled chunk's stamp lies from where the frame count since the middle puts it.
  std::vector<std::int64_t> off_count;
  for (std::uint64_t i = mid, since_mid = 0; i < got.chunks.size(); since_mid += got.chunks[i++].frames)
    off_count.push_back(stamp(i) - stamp(mid) - static_cast<std::int64_t>(since_mid * 10'000'000 / 48000));
  // The longest wait between two deliveries of the settled stream.
  std::int64_t longest_wait = 0;
  for (std::size_t i = mid; i < got.read_times.size(); ++i)
    longest_wait = std::max(longest_wait, got.read_times[i] - got.read_times[i - 1]);
  // The take's figures, whatever comes of it: a failure on a busy machine is told by them.
  const auto latency = [&](std::size_t i) { return got.read_times[i] - stamp(i); };
  const auto range_ms = [](auto&& values) {
    const auto [lo, hi] = std::ranges::minmax(values);
    return std::pair{static_cast<double>(lo) / 10'000.0, static_cast<double>(hi) / 10'000.0};
  };
  std::vector<std::int64_t> early, settled;
  for (std::size_t i = 0; i < got.chunks.size(); ++i) (i < mid ? early : settled).push_back(latency(i));
  const auto [early_lo, early_hi] = range_ms(early);
  const auto [settled_lo, settled_hi] = range_ms(settled);
  const auto [off_lo, off_hi] = range_ms(off_count);
  std::printf("take: %zu chunks, best window %.3f from frame %zu, %d underruns; latency %.1f..%.1f ms, "
              "settled %.1f..%.1f ms; settled stamps %.1f..%.1f ms off the count; longest wait %.1f ms\n",
              got.chunks.size(), best, best_first, player->underruns(), early_lo, early_hi, settled_lo, settled_hi,
              off_lo, off_hi, static_cast<double>(longest_wait) / 10'000.0);
  std::fflush(stdout);

  // Sound the server itself lost (PipeWire's graph drops a cycle now and then on a busy machine) puts the
  // later stamps ahead of the count, as it should: the stamps tell when the sound was heard. Such a take
  // says nothing of the stamping and is taken again; the last take is judged as it comes.
  constexpr std::int64_t kCountSlack = 300'000;
  const bool lost_by_server = std::ranges::any_of(off_count, [](std::int64_t d) { return d > kCountSlack; }) &&
                              std::ranges::all_of(off_count, [](std::int64_t d) { return d >= -kCountSlack; });
  if (lost_by_server && !last) {
    std::printf("the server lost %.1f ms of sound within the take; taking it again\n", off_hi);
    retry = true;
    return;
  }
  // A server held up (or this reader) hands over the sound it kept in one go once it runs again, rightly
  // stamped as heard long before: the settled latency bound then measures the hold-up. The reads come
  // every few milliseconds while sound flows, so a wait of half that bound between two deliveries
  // tells such a take; it is taken again, the last take judged as it comes.
  constexpr std::int64_t kSettledLatency = 2'500'000;
  if (longest_wait >= kSettledLatency / 2 && !last) {
    std::printf("no sound came for %.1f ms within the take; taking it again\n",
                static_cast<double>(longest_wait) / 10'000.0);
    retry = true;
    return;
  }
  // Each bound is checked against the chunk furthest from it.
  const auto worst = [&](std::size_t from, std::size_t to, auto&& value) {
    std::size_t at = from;
    for (std::size_t i = from; i < to; ++i)
      if (value(i) > value(at)) at = i;
    return at;
  };
  // A monitor's sound (and that of a source remapped from one, as the test microphone is) is stamped
  // when it is heard, which may come after it was read by as much as the sink still holds: tens of ms
  // on the test sinks' short periods.
  const std::size_t earliest = worst(0, got.chunks.size(), [&](std::size_t i) { return -latency(i); });
  EXPECT_GE(latency(earliest), -500'000) << "chunk " << earliest;
  // 1.5 s, then 250 ms: the settled stream's own latency is tens of ms, the rest is room for a
  // reader descheduled on a busy two-core machine.
  const std::size_t latest_early = worst(0, mid, latency);
  EXPECT_LT(latency(latest_early), 15'000'000) << "chunk " << latest_early;
  const std::size_t latest_settled = worst(mid, got.chunks.size(), latency);
  EXPECT_LT(latency(latest_settled), kSettledLatency) << "chunk " << latest_settled;
  const std::size_t furthest = worst(mid, got.chunks.size(), [&](std::size_t i) { return std::abs(off_count[i - mid]); });
  EXPECT_LE(std::abs(off_count[furthest - mid]), kCountSlack) << "chunk " << furthest;
  for (std::size_t i = 0; i < got.chunks.size(); ++i) EXPECT_FALSE(got.chunks[i].discontinuity) << "chunk " << i;
}

void expect_tone_captured(const std::string& sink, const std::optional<std::string>& device_id, bool loopback) {
  testenv::SharedDevicesLock shared_devices;
  for (int take = 0; take < 4; ++take) {
    SCOPED_TRACE("take " + std::to_string(take + 1));
    bool retry = false;
    tone_take(sink, device_id, loopback, take == 3, retry);
    if (!retry) return;
  }
}

TEST(CaptureServer, SystemSoundToneFromDefaultSinkMonitor) {
  QOR_REQUIRE_SOUND_SERVER();
  expect_tone_captured("quorin_speakers", std::nullopt, true);
}

TEST(CaptureServer, MicrophoneToneFromDefaultSource) {
  QOR_REQUIRE_SOUND_SERVER();
  expect_tone_captured("quorin_mic_feed", std::nullopt, false);
}

TEST(CaptureServer, ReadyLineAndStop) {
  QOR_REQUIRE_SOUND_SERVER();
  log::install_memory(*log::Filter::parse("info"));
  log::take_memory_lines();
  auto cap = PulseCapture::open("quorin_headphones", true);
  ASSERT_TRUE(cap.has_value()) << cap.error().to_string();
  const auto lines = log::take_memory_lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string kind = testenv::pipewire_server() ? "F32" : "I16";
  EXPECT_NE(lines[0].find("qor_audio::pulse_capture: PulseAudio 擷取就緒 loopback=true sample_rate=48000 channels=2 kind=" +
                          kind + " poll_ms="),
            std::string::npos)
      << lines[0];
  EXPECT_GE(cap->poll_interval().count(), 1000);
  const auto samples = tone(440, 0.25, 3.0);
  testenv::Player player("quorin_headphones", "float32le", 48000, 2, samples.data(), samples.size() * sizeof(float));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  cap->stop();
  std::vector<float> buf;
  auto r = cap->read(buf);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(buf.empty());
}

// The wait between reads ends when sound comes, not when the poll interval runs out: a read is
// stamped by when it is made, so sound read late would be placed late. Asked to wait 5 s while a
// tone plays, the capture is back with sound to read at the sink's next delivery.
TEST(CaptureServer, WaitEndsWhenSoundComes) {
  QOR_REQUIRE_SOUND_SERVER();
  const auto samples = tone(440, 0.25, 6.0);
  testenv::Player player("quorin_headphones", "float32le", 48000, 2, samples.data(), samples.size() * sizeof(float));
  ASSERT_TRUE(player.wait_started());
  auto cap = PulseCapture::open("quorin_headphones", true);
  ASSERT_TRUE(cap.has_value()) << cap.error().to_string();
  std::vector<float> buf;
  for (int wait = 0; wait < 3; ++wait) {
    // Takes what has come, so the wait starts with nothing to read.
    ASSERT_TRUE(cap->read(buf).has_value());
    const auto from = std::chrono::steady_clock::now();
    cap->wait_for_sound(std::chrono::seconds(5));
    const auto waited = std::chrono::steady_clock::now() - from;
    EXPECT_LT(waited, std::chrono::seconds(2)) << "wait " << wait;
    buf.clear();
    auto r = cap->read(buf);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_TRUE(r->has_value()) << "wait " << wait << ": nothing to read after the wait";
  }
}

// Exact values in each sample format the capture reads as it is, and float for the others.
TEST(CaptureServer, SampleFormatsGiveExactFloats) {
  QOR_REQUIRE_SOUND_SERVER();
  struct Case {
    const char* format;
    SampleFormat kind;
    std::vector<std::uint8_t> bytes;  // one stereo pattern of 8 samples
    std::vector<float> expected;
    float tolerance;
  };
  const auto le = [](std::initializer_list<std::int64_t> values, int width) {
    std::vector<std::uint8_t> b;
    for (auto v : values)
      for (int i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xFF));
    return b;
  };
  const auto be16 = [](std::initializer_list<std::int16_t> values) {
    std::vector<std::uint8_t> b;
    for (auto v : values) {
      b.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8));
      b.push_back(static_cast<std::uint8_t>(v & 0xFF));
    }
    return b;
  };
  const float f32[] = {-1.5f, 1.5f, 0.25f, -0.125f, 1e-6f, 3.0f, 0.5f, -0.75f};
  std::vector<std::uint8_t> f32_bytes(sizeof f32);
  std::memcpy(f32_bytes.data(), f32, sizeof f32);
  const float s15 = 1.0f / 32768, s23 = 1.0f / 8388608, s31 = 1.0f / 2147483648.0f;
  const Case cases[] = {
      {"s16le", SampleFormat::I16, le({-32768, 32767, -1, 1, 12345, -12345, 0x4000, 7}, 2),
       {-1.0f, 32767 * s15, -s15, s15, 12345 * s15, -12345 * s15, 0.5f, 7 * s15}, 0.0f},
      {"s24le", SampleFormat::I24, le({-8388608, 8388607, -1, 1, 0x123456, -0x123456, 0x400000, 7}, 3),
       {-1.0f, 8388607 * s23, -s23, s23, 0x123456 * s23, -0x123456 * s23, 0.5f, 7 * s23}, 0.0f},
      {"s24-32le", SampleFormat::I32, le({-8388608, 8388607, -1, 1, 0x123456, -0x123456, 0x400000, 7}, 4),
       {-1.0f, 8388607 * s23, -s23, s23, 0x123456 * s23, -0x123456 * s23, 0.5f, 7 * s23}, 0.0f},
      {"s32le", SampleFormat::I32, le({INT32_MIN, INT32_MAX, -1, 1, 0x12345678, -0x12345678, 0x40000000, 0x700}, 4),
       {-1.0f, 1.0f, -s31, s31, static_cast<float>(0x12345678) * s31, -static_cast<float>(0x12345678) * s31, 0.5f,
        static_cast<float>(0x700) * s31},
       0.0f},
      {"float32le", SampleFormat::F32, f32_bytes, {f32, f32 + 8}, 0.0f},
      // Big-endian is converted by the server: read as float.
      {"s16be", SampleFormat::F32, be16({-32768, 32767, -1, 1, 12345, -12345, 0x4000, 7}),
       {-1.0f, 1.0f, -s15, s15, 12345 * s15, -12345 * s15, 0.5f, 7 * s15}, 1e-4f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    // A null sink in the format, fed by pacat in the same format, hands its monitor the bytes as
    // they are. (A pipe source cannot be used: it pushes unaligned 24-bit chunks and the server aborts.)
    const std::string name = "qt_fmt_" + std::to_string(getpid());
    testenv::LoadedModule module({"module-null-sink", "sink_name=" + name, std::string("format=") + c.format,
                                  "rate=48000", "channels=2"});
    ASSERT_TRUE(module.ok());
    std::vector<std::uint8_t> data;
    constexpr int kRepeats = 2400;  // 400 ms
    for (int i = 0; i < kRepeats; ++i) data.insert(data.end(), c.bytes.begin(), c.bytes.end());
    // A player or a reader held up on a busy machine puts silence, or a gap, inside the pattern; so
    // does a player that starts late. A conversion fault gives no exact run at all, so the take is
    // judged by its longest unbroken run of the pattern, at any place and phase: 600 repeats (50 ms)
    // must be exact.
    constexpr std::size_t kRun = std::size_t{8} * 600;
    const auto matches = [&](float v, float expected) {
      return c.tolerance == 0.0f ? v == expected : std::fabs(v - expected) <= c.tolerance;
    };
    const auto longest_run = [&](const std::vector<float>& s) {
      std::size_t best = 0;
      for (std::size_t phase = 0; phase < 8; phase += 2) {
        std::size_t run = 0;
        for (std::size_t k = 0; k < s.size(); ++k) {
          run = matches(s[k], c.expected[(k + phase) % 8]) ? run + 1 : 0;
          best = std::max(best, run);
        }
      }
      return best;
    };
    Captured got;
    for (int take = 0; take < 4; ++take) {
      auto cap = PulseCapture::open(name, true);
      ASSERT_TRUE(cap.has_value()) << cap.error().to_string();
      EXPECT_EQ(cap->format(), c.kind);
      testenv::Player player(name, c.format, 48000, 2, data.data(), data.size());
      ASSERT_TRUE(player.ok());
      got = {};
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < until && longest_run(got.samples) < kRun) {
        const Captured more = capture_frames(*cap, 4800);
        got.samples.insert(got.samples.end(), more.samples.begin(), more.samples.end());
      }
      if (longest_run(got.samples) >= kRun) break;
    }
    if (longest_run(got.samples) >= kRun) continue;
    const auto first = std::find_if(got.samples.begin(), got.samples.end(), [](float v) { return v != 0.0f; });
    ASSERT_NE(first, got.samples.end()) << "the player's sound never arrived in " << got.samples.size() << " samples";
    // The first sound the last take heard, against the pattern at its own phase.
    const auto at = static_cast<std::size_t>(first - got.samples.begin());
    std::size_t phase = 0;
    while (phase < 8 && !matches(got.samples[at], c.expected[phase])) phase += 2;
    ADD_FAILURE() << "no run of " << kRun / 8 << " exact repeats in 4 takes (longest " << longest_run(got.samples)
                  << " samples)";
    for (std::size_t i = 0; i < 8 && at + i < got.samples.size(); ++i)
      EXPECT_PRED2(matches, got.samples[at + i], c.expected[(phase % 8 + i) % 8]) << "sample " << i;
  }
}

TEST(CaptureServer, SixChannelSinkComesInMaskOrder) {
  QOR_REQUIRE_SOUND_SERVER();
  const std::string name = "qt_six_" + std::to_string(getpid());
  const std::string alsa_order = "front-left,front-right,rear-left,rear-right,front-center,lfe";
  testenv::LoadedModule module({"module-null-sink", "sink_name=" + name, "rate=48000", "channels=6",
                                "channel_map=" + alsa_order, "format=float32le"});
  ASSERT_TRUE(module.ok());
  std::vector<float> frames;
  for (int i = 0; i < 48000 * 4; ++i)
    for (float v : {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}) frames.push_back(v);
  testenv::Player player(name, "float32le", 48000, 6, frames.data(), frames.size() * sizeof(float), alsa_order);
  ASSERT_TRUE(player.ok());
  auto cap = PulseCapture::open(name, true);
  ASSERT_TRUE(cap.has_value()) << cap.error().to_string();
  EXPECT_EQ(cap->channels(), 6);
  EXPECT_EQ(cap->channel_mask(), 0x3Fu);
  EXPECT_EQ(cap->format(), SampleFormat::F32);
  // A player that starts late or runs dry on a busy machine leaves whole frames of silence: they say
  // nothing of the order. The newest frame that holds sound does.
  const auto newest_heard = [](const Captured& c) -> std::optional<std::size_t> {
    for (std::size_t f = c.samples.size() / 6; f-- > 0;)
      for (int ch = 0; ch < 6; ++ch)
        if (c.samples[f * 6 + ch] != 0.0f) return f;
    return std::nullopt;
  };
  Captured got;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until && (got.samples.size() < 6u * 9600 || !newest_heard(got))) {
    const Captured more = capture_frames(*cap, 4800);
    got.samples.insert(got.samples.end(), more.samples.begin(), more.samples.end());
  }
  const auto last = newest_heard(got);
  ASSERT_TRUE(last) << "the player's sound never arrived";
  // Front left, front right, centre, LFE, rear left, rear right.
  const float expected[] = {0.1f, 0.2f, 0.5f, 0.6f, 0.3f, 0.4f};
  for (int ch = 0; ch < 6; ++ch) EXPECT_EQ(got.samples[*last * 6 + ch], expected[ch]) << ch;
}

// A device that goes away ends the stream with an error instead of moving it elsewhere.
TEST(CaptureServer, RemovedDeviceEndsReadsWithAnError) {
  QOR_REQUIRE_SOUND_SERVER();
  const std::string name = "qt_gone_" + std::to_string(getpid());
  auto module = std::make_unique<testenv::LoadedModule>(
      std::vector<std::string>{"module-null-sink", "sink_name=" + name, "rate=44100", "channels=1"});
  ASSERT_TRUE(module->ok());
  auto cap = PulseCapture::open(name, true);
  ASSERT_TRUE(cap.has_value()) << cap.error().to_string();
  EXPECT_EQ(cap->sample_rate(), 44100u);
  EXPECT_EQ(cap->channels(), 1);
  EXPECT_EQ(cap->channel_mask(), 0x4u);
  module.reset();
  std::vector<float> buf;
  core::Result<std::optional<CaptureChunk>> r = std::nullopt;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (r.has_value() && std::chrono::steady_clock::now() < end) {
    r = cap->read(buf);
    std::this_thread::sleep_for(cap->poll_interval());
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), core::ErrorKind::Platform);
}

}  // namespace
}  // namespace qor::audio::pulse_capture
