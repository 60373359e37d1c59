#include "qor-record/pacer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qor-core/log.hpp"

namespace qor::record::pacer {
namespace {

class FakeClock final : public core::clock::Clock {
 public:
  std::int64_t now = 0;
  std::int64_t now_100ns() override { return now; }
  void sleep_until_100ns(std::int64_t instant) override { now = std::max(now, instant); }
};

struct Submitted {
  std::int64_t time;
  bool keyframe;
};

// Runs one pass at recording time `t` and returns what it submitted.
std::vector<Submitted> run_pass(FramePacer& p, std::int64_t t, bool& fresh) {
  std::vector<Submitted> out;
  auto s = p.pass(t, fresh, [&](std::int64_t time, bool key) -> core::Status {
    out.push_back({time, key});
    return {};
  });
  EXPECT_TRUE(s.has_value());
  return out;
}

// A pacer from recording time 0, with its first picture in, that notes the time of every submission.
struct NotedPacer {
  explicit NotedPacer(std::uint64_t interval) : pacer(clock, 0, interval, 10'000'000) {
    bool fresh = true;
    EXPECT_TRUE(pacer.picture_grabbed(0, fresh, submitter()).has_value());
  }
  std::function<core::Status(std::int64_t, bool)> submitter() {
    return [this](std::int64_t time, bool) -> core::Status {
      times.push_back(time);
      return {};
    };
  }
  FakeClock clock;
  FramePacer pacer;
  std::vector<std::int64_t> times;
};

TEST(SlotInterval, Table) {
  struct Case {
    std::uint32_t num, den;
    std::uint64_t interval;
  };
  const Case cases[] = {{60, 1, 166'666},
                        {30, 1, 333'333},
                        {30000, 1001, 333'666},
                        {0, 1, 10'000'000},
                        {1, 4'294'967'295u, 42'949'672'950'000'000ull}};
  for (const auto& c : cases) EXPECT_EQ(slot_interval(c.num, c.den), c.interval) << c.num << "/" << c.den;
}

TEST(FramePacer, RecordingTimeIsZeroBeforeTheStart) {
  FakeClock clock;
  clock.now = 500;
  FramePacer p(clock, 1'000, 333'333, 10'000'000);
  EXPECT_EQ(p.recording_time(), 0);
  clock.now = 1'700;
  EXPECT_EQ(p.recording_time(), 700);
}

TEST(FramePacer, EverySlotGetsOneSampleAndRepeatsCountAsDuplicates) {
  FakeClock clock;
  FramePacer p(clock, 0, 166'666, 10'000'000);
  bool fresh = true;
  // The first pass starts the slot clock at its own time.
  auto a = run_pass(p, 50'000, fresh);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].time, 50'000);
  EXPECT_FALSE(a[0].keyframe);  // the encoder starts with one
  EXPECT_FALSE(fresh);

  // Before the next slot: nothing, and a fresh canvas stays fresh.
  fresh = true;
  EXPECT_TRUE(run_pass(p, 216'665, fresh).empty());
  EXPECT_TRUE(fresh);

  // Three slots due with a fresh canvas: one new sample, two repeats.
  auto b = run_pass(p, 50'000 + 3 * 166'666, fresh);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].time, 216'666);
  EXPECT_EQ(b[2].time, 549'998);
  EXPECT_EQ(p.counters().frames, 4u);
  EXPECT_EQ(p.counters().duplicated, 2u);

  // A still screen: every slot repeats the last canvas, once it is half a period old.
  EXPECT_TRUE(run_pass(p, 50'000 + 4 * 166'666 + 83'332, fresh).empty());
  auto c = run_pass(p, 50'000 + 4 * 166'666 + 83'333, fresh);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].time, 50'000 + 4 * 166'666);
  EXPECT_EQ(p.counters().duplicated, 3u);
  EXPECT_EQ(p.counters().dropped, 0u);
}

// The video thread's rhythm: a pass per captured frame, then the encoder and the writer, then a wait
// of at most half a period; a frame whose wait ran out comes at the next pass.
TEST(FramePacer, SteadySourceIsNotRepeatedWhateverItsPhase) {
  constexpr std::int64_t kInterval = 166'666;
  struct Case {
    std::int64_t phase;   // how late the source's frames come after their slots
    std::int64_t after;   // time from a pass to the next wait
    std::int64_t jitter;  // frames come up to this much later
  };
  // Repeating a slot as soon as it passed gave 200, 78, 78, 133, 1 and 5 repeats here.
  const Case cases[] = {{0, 0, 20'000},       {20'000, 60'000, 20'000}, {40'000, 40'000, 20'000},
                        {56'000, 20'000, 20'000}, {120'000, 40'000, 0},    {150'000, 0, 20'000}};
  for (const auto& c : cases) {
    FakeClock clock;
    FramePacer p(clock, 0, kInterval, 10'000'000);
    bool fresh = false;
    std::int64_t now = 0;
    std::uint32_t noise = 12345;
    constexpr std::uint64_t kFrames = 600;
    for (std::uint64_t n = 0; n < kFrames; ++n) {
      noise = noise * 1103515245u + 12345u;
      const std::int64_t late = c.jitter ? static_cast<std::int64_t>((noise >> 8) % c.jitter) : 0;
      // The first frame starts the slot clock; the source's own clock then lags by `phase`.
      const std::int64_t arrival = n == 0 ? 0 : static_cast<std::int64_t>(n) * kInterval + c.phase + late;
      while (n > 0 && now + kInterval / 2 < arrival) {
        now += kInterval / 2;
        run_pass(p, now, fresh);
      }
      now = std::max(now, arrival);
      fresh = true;
      run_pass(p, now, fresh);
      now += c.after;
    }
    EXPECT_LE(p.counters().duplicated, 1u) << c.phase << " " << c.after << " " << c.jitter;
    EXPECT_GE(p.counters().frames + 2, kFrames) << c.phase << " " << c.after << " " << c.jitter;
  }
}

// After a stall, a picture goes into the slot that holds its grab instant; the slots missed before
// it repeat the picture they had. A picture is never stamped before it was taken.
TEST(FramePacer, LatePictureTakesTheSlotOfItsGrabInstant) {
  constexpr std::int64_t kInterval = 166'666;
  struct Case {
    const char* what;
    std::int64_t grabbed;   // grab instant of the new picture
    std::int64_t now;       // when the thread gets to it
    std::size_t repeats;    // slots before it that keep the old picture
  };
  const Case cases[] = {
      {"grabbed in the next slot, handled at once", kInterval + 10, kInterval + 20, 0},
      {"grabbed in the next slot, handled three slots later", kInterval + 10, 4 * kInterval + 5, 0},
      {"grabbed three slots on, after a stall", 3 * kInterval + 10, 3 * kInterval + 20, 2},
      {"grabbed at the very start of its slot", 5 * kInterval, 5 * kInterval + 1, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClock clock;
    FramePacer p(clock, 0, kInterval, 100'000'000);
    std::vector<std::pair<std::int64_t, char>> slots;  // time and which picture
    char picture = 'a';
    const auto submit = [&](std::int64_t time, bool) -> core::Status {
      slots.emplace_back(time, picture);
      return {};
    };
    bool fresh = true;
    ASSERT_TRUE(p.picture_grabbed(0, fresh, submit).has_value());
    ASSERT_TRUE(p.pass(0, fresh, submit).has_value());  // picture a in slot 0
    // Picture a went out; b replaces it once the slots before b's grab instant have a.
    ASSERT_TRUE(p.picture_grabbed(c.grabbed, fresh, submit).has_value());
    picture = 'b';
    fresh = true;
    ASSERT_TRUE(p.pass(c.now, fresh, submit).has_value());
    const std::int64_t own_slot = c.grabbed / kInterval * kInterval;
    std::size_t repeats = 0;
    bool seen = false;
    for (const auto& [time, which] : slots) {
      if (which == 'b' && !seen) {
        seen = true;
        EXPECT_EQ(time, own_slot);
        EXPECT_LE(time, c.grabbed);
      }
      if (which == 'a' && time > 0) ++repeats;
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(repeats, c.repeats);
    EXPECT_EQ(slots.back().first, c.now / kInterval * kInterval);  // every slot up to now is filled
  }
}

// The first picture fills the slots from the recording's start, however late the pipeline opened: a
// screen-sharing stream can take over a second to bring it, and that is no backlog to skip.
TEST(FramePacer, FirstPictureFillsTheSlotsFromTheStart) {
  constexpr std::int64_t kInterval = 166'666;
  for (const std::int64_t grabbed : {-50'000, 0, 120'000, 14'000'000}) {
    FakeClock clock;
    FramePacer p(clock, 0, kInterval, 10'000'000);
    bool fresh = true;
    std::vector<std::int64_t> times;
    const auto submit = [&](std::int64_t time, bool) -> core::Status {
      times.push_back(time);
      return {};
    };
    ASSERT_TRUE(p.picture_grabbed(grabbed, fresh, submit).has_value());
    EXPECT_TRUE(times.empty());
    const std::int64_t now = std::max<std::int64_t>(grabbed, 0) + 200'000;
    ASSERT_TRUE(p.pass(now, fresh, submit).has_value());
    ASSERT_FALSE(times.empty());
    EXPECT_EQ(times.front(), 0) << grabbed;
    EXPECT_EQ(times.back(), now / kInterval * kInterval) << grabbed;  // every slot up to the pass
    EXPECT_EQ(times.size(), static_cast<std::size_t>(now / kInterval + 1)) << grabbed;
    EXPECT_EQ(p.counters().dropped, 0u) << grabbed;
  }
}

// A recording of N seconds holds the slots that start within them, wherever the thread was when it
// learned of the stop: ahead of it (the slots past the end never go out) or behind it (finish fills them).
TEST(FramePacer, TheStopInstantBoundsThePictures) {
  struct Case {
    std::uint32_t fps_num, fps_den;
    std::int64_t end;
    std::uint64_t frames;
  };
  const Case cases[] = {
      {60, 1, 30'000'000, 180},     // slot 180 starts 120 units before 3 s: it is the next recording's
      {30, 1, 20'000'000, 60},
      {30000, 1001, 10'000'000, 30},  // 29.97 slots: the 30th starts before the end
      {60, 1, 10'083'333, 61},      // half a slot past 60
      {60, 1, 5'000'000, 30},
  };
  for (const auto& c : cases) {
    for (const bool ahead : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.fps_num << "/" << c.fps_den << " end " << c.end << (ahead ? " ahead" : " behind"));
      const std::uint64_t interval = slot_interval(c.fps_num, c.fps_den);
      NotedPacer noted(interval);
      auto& p = noted.pacer;
      const auto& times = noted.times;
      const auto submit = noted.submitter();
      bool fresh = true;
      // Ahead, the thread runs on past the end knowing of the stop, and no slot of those moments goes
      // out; behind, it learns of the stop half a second before it gets there.
      if (ahead) p.end_at(c.end);
      for (std::int64_t t = 0; t == 0 || t < c.end + (ahead ? 5'000'000 : -5'000'000); t += 100'000) {
        fresh = true;
        ASSERT_TRUE(p.pass(t, fresh, submit).has_value());
      }
      ASSERT_TRUE(p.finish_at(c.end, fresh, submit).has_value());
      EXPECT_EQ(p.counters().frames, c.frames);
      ASSERT_EQ(times.size(), c.frames);
      for (std::size_t n = 0; n < times.size(); ++n) EXPECT_EQ(times[n], static_cast<std::int64_t>(n * interval));
    }
  }
}

TEST(FramePacer, BacklogOverOneSecondIsSkippedExactlyOneSecondIsFilled) {
  struct Case {
    std::int64_t behind;
    std::size_t submitted;
    std::uint64_t dropped;
    std::uint64_t duplicated;
    bool warned;
  };
  const Case cases[] = {
      {25'000'000, 1, 75, 0, true},    // 2.5 s at 30 fps: 75 slots skipped, one sample now
      {10'000'000, 31, 0, 30, false},  // exactly one second: all missed slots are repeated
      {10'000'001, 1, 30, 0, true},
  };
  for (const auto& c : cases) {
    log::install_memory(*log::Filter::parse("warn"));
    FakeClock clock;
    FramePacer p(clock, 0, 333'333, 10'000'000);
    bool fresh = true;
    run_pass(p, 0, fresh);
    fresh = true;
    const std::int64_t t = 333'333 + c.behind;
    auto s = run_pass(p, t, fresh);
    ASSERT_EQ(s.size(), c.submitted) << c.behind;
    if (c.warned) {
      // The slot that holds `t`, on the slots' grid.
      EXPECT_EQ(s[0].time, t / 333'333 * 333'333);
    }
    EXPECT_EQ(p.counters().dropped, c.dropped) << c.behind;
    EXPECT_EQ(p.counters().duplicated, c.duplicated) << c.behind;
    const auto lines = log::take_memory_lines();
    const std::string expected =
        "skipped=" + std::to_string(c.dropped) + " behind_ms=" + std::to_string(c.behind / 10'000);
    bool found = false;
    for (const auto& l : lines)
      found |= l.find("落後太多，跳過中間的畫格（系統凍結或編碼跟不上）") != std::string::npos &&
               l.find(expected) != std::string::npos;
    EXPECT_EQ(found, c.warned) << c.behind;
    EXPECT_EQ(lines.size(), c.warned ? 1u : 0u);
  }
}

// A stall long enough to be skipped leaves the slots on their grid: a recording of N seconds still
// ends at N seconds, its last slot no later than the last that starts before the end.
TEST(FramePacer, SkippedBacklogKeepsTheSlotsOnTheirGridToTheEnd) {
  struct Case {
    std::uint32_t fps_num, fps_den;
    std::int64_t stall_from, stall_to;  // no pass in between
    std::int64_t end;
    std::uint64_t slots;  // slots that start before the end, sent or skipped
  };
  const Case cases[] = {
      {60, 1, 10'000'000, 25'012'345, 50'000'000, 300},
      {60, 1, 31'111'111, 47'654'321, 50'000'000, 300},  // resumes in the last half second
      {30, 1, 5'000'000, 17'777'777, 30'000'000, 90},
      {30000, 1001, 2'000'000, 33'333'333, 50'000'000, 150},
  };
  for (const auto& c : cases) {
    for (const bool behind : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.fps_num << "/" << c.fps_den << " stall " << c.stall_from << ".."
                                        << c.stall_to << (behind ? " stop seen late" : " stop seen at once"));
      const auto interval = static_cast<std::int64_t>(slot_interval(c.fps_num, c.fps_den));
      NotedPacer noted(static_cast<std::uint64_t>(interval));
      auto& p = noted.pacer;
      const auto& times = noted.times;
      const auto submit = noted.submitter();
      bool fresh = true;
      if (!behind) p.end_at(c.end);
      const std::int64_t last_pass = behind ? c.end - 1'000'000 : c.end + 1'000'000;
      for (std::int64_t t = 0; t <= last_pass; t += 70'001) {
        if (t > c.stall_from && t < c.stall_to) t = c.stall_to;
        fresh = true;
        ASSERT_TRUE(p.pass(t, fresh, submit).has_value());
      }
      ASSERT_TRUE(p.finish_at(c.end, fresh, submit).has_value());
      ASSERT_FALSE(times.empty());
      for (const auto time : times) EXPECT_EQ(time % interval, 0) << time;
      EXPECT_LT(times.back(), c.end);
      EXPECT_GE(times.back() + interval, c.end - static_cast<std::int64_t>(c.slots));  // the last slot reaches the end
      EXPECT_GT(p.counters().dropped, 0u);
      EXPECT_EQ(p.counters().frames + p.counters().dropped, c.slots);
    }
  }
}

TEST(FramePacer, KeyframeCadenceFollowsTheFragmentLength) {
  struct Case {
    std::uint64_t interval;
    std::int64_t spacing;
    std::vector<std::uint64_t> keyframes;  // frame numbers of the first 100 that request one
    std::optional<std::uint64_t> requested_at;
  };
  const Case cases[] = {
      // Slots are truncated to 100 ns, so slot 30 starts 10 ns before the second is full: it is still
      // the one that opens the fragment.
      {333'333, 10'000'000, {30, 60, 90}, {}},  // 30 fps, 1 s fragments
      {166'666, 10'000'000, {60}, {}},  // 60 fps
      {333'333, 20'000'000, {60}, {}},
      {400'000, 10'000'000, {25, 50, 75}, {}},  // an exact slot
      {400'000, 5'000'000, {13, 26, 39, 52, 65, 78, 91}, {}},  // 12.5 slots: never before the length
      // A keyframe requested at frame 10 (the file was created late) restarts the count.
      {333'333, 10'000'000, {10, 40, 70}, 10},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    FramePacer p(clock, 0, c.interval, c.spacing);
    std::vector<std::uint64_t> got;
    std::uint64_t n = 0;
    for (std::int64_t t = 0; n < 100; t += static_cast<std::int64_t>(c.interval)) {
      bool fresh = true;
      if (c.requested_at && n == *c.requested_at) p.request_keyframe();
      for (const auto& s : run_pass(p, t, fresh)) {
        if (s.keyframe) got.push_back(n);
        ++n;
      }
    }
    EXPECT_EQ(got, c.keyframes) << c.interval << " " << c.spacing;
  }
}

TEST(FramePacer, FailedSubmissionEndsThePass) {
  FakeClock clock;
  FramePacer p(clock, 0, 333'333, 10'000'000);
  bool fresh = true;
  run_pass(p, 0, fresh);
  int calls = 0;
  fresh = true;
  auto s = p.pass(5 * 333'333, fresh, [&](std::int64_t, bool) -> core::Status {
    if (++calls == 2) return core::fail(core::EngineError::other("encoder gone"));
    return {};
  });
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().detail(), "encoder gone");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(p.counters().frames, 2u);
}

}  // namespace
}  // namespace qor::record::pacer
