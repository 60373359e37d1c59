#include "qor-record/video.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "qor-capture/capture_platform.hpp"
#include "qor-capture/compose/compositor_test_support.hpp"
#include "qor-capture/enumerate.hpp"
#include "qor-capture/testpattern.hpp"
#include "qor-core/log.hpp"

namespace qor::record::video {
namespace {

constexpr std::int64_t kStart = 7'000'000;  // the recording's start on the fake clock

class FakeClock final : public core::clock::Clock {
 public:
  std::int64_t now = kStart;
  std::int64_t now_100ns() override { return now; }
  void sleep_until_100ns(std::int64_t instant) override { now = std::max(now, instant); }
};

// The test pattern on the fake clock, gone (`Closed`) after `frames` frames; it may stall once.
class PatternThenClosed final : public capture::source::CaptureSource {
 public:
  PatternThenClosed(capture::testpattern::TestPattern p, FakeClock& clock, int frames)
      : pattern_(std::move(p)), clock_(clock), left_(frames) {}
  const std::string& name() const override { return pattern_.name(); }
  core::Luid adapter_luid() const override { return pattern_.adapter_luid(); }
  core::Result<std::optional<capture::source::CapturedFrame>> next_frame(std::chrono::nanoseconds t) override {
    if (left_ <= 0) return core::fail(core::EngineError::closed());
    if (stall_after_ == 0) {
      clock_.now += stall_;
      stall_after_ = -1;
    }
    auto f = pattern_.next_frame(t);
    if (f && *f) {
      --left_;
      if (stall_after_ > 0) --stall_after_;
    }
    return f;
  }
  void stop() override { pattern_.stop(); }

  int stall_after_ = -1;
  std::int64_t stall_ = 0;

 private:
  capture::testpattern::TestPattern pattern_;
  FakeClock& clock_;
  int left_;
};

struct Harness {
  FakeClock clock;
  SharedPtr shared = std::make_shared<RecorderShared>();
  WriterReceiver receiver;
  Environment env;
  VideoJob job;
  int frames = 30;
  int stall_after = -1;
  std::int64_t stall = 0;

  Harness() {
    auto [tx, rx] = make_channel<WriterMsg>(kWriterChannelCapacity);
    receiver = std::move(rx);
    job.sender = std::move(tx);
    job.shared = shared;
    job.start_time = kStart;
    job.target = core::TestPatternTarget{64, 48};
    job.video.width = 64;
    job.video.height = 48;
    job.video.fps_num = 25;  // whole 100-ns slots, so the fake clock meets every frame on time
    job.video.fps_den = 1;
    job.video.backend = core::EncoderBackend::Software;
    job.segment_millis = 500;
    env.clock = &clock;
    env.overlays.open_pointer = nullptr;
    env.open_source = [this](const capture::surface::DevicePtr& device, const core::CaptureTarget&,
                             const capture::source::CaptureOptions&, double fps) -> core::Result<SourcePtr> {
      auto p = capture::testpattern::TestPattern::create(device, 64, 48, fps, clock);
      if (!p) return core::fail(p.error());
      auto s = std::make_unique<PatternThenClosed>(std::move(*p), clock, frames);
      s->stall_after_ = stall_after;
      s->stall_ = stall;
      return SourcePtr(std::move(s));
    };
  }

  std::vector<WriterMsg> run_and_collect() {
    run(std::move(job), env);
    std::vector<WriterMsg> out;
    while (auto m = receiver.recv()) out.push_back(std::move(*m));
    return out;
  }
};

std::vector<encode::video::EncodedPacket> packets_of(const std::vector<WriterMsg>& msgs) {
  std::vector<encode::video::EncodedPacket> out;
  for (const auto& m : msgs) {
    if (const auto* p = std::get_if<VideoPacket>(&m)) out.push_back(p->packet);
  }
  return out;
}

bool logged(const std::vector<std::string>& lines, std::string_view text) {
  for (const auto& l : lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(VideoThread, ClosedSourceEndsOnlyTheVideoThreadWithEveryFrameSent) {
  log::install_memory(*log::Filter::parse("info"));
  Harness h;
  const auto msgs = h.run_and_collect();
  const auto lines = log::take_memory_lines();

  ASSERT_FALSE(msgs.empty());
  const auto* ready = std::get_if<VideoReady>(&msgs.front());
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->width, 64u);
  EXPECT_EQ(ready->height, 48u);
  EXPECT_FALSE(ready->codec_private.empty());
  EXPECT_EQ(ready->encoder_name, h.shared->status.encoder_name);

  const auto packets = packets_of(msgs);
  ASSERT_EQ(packets.size(), 30u);
  // The first sample sits at its own time on the recording clock; one slot per frame after it.
  const std::int64_t first = packets[0].pts;
  EXPECT_GE(first, 0);
  EXPECT_LT(first, 400'000);
  std::vector<std::size_t> keyframes;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].pts, first + static_cast<std::int64_t>(i) * 400'000) << i;
    if (packets[i].keyframe) keyframes.push_back(i);
  }
  // 500 ms fragments at 25 fps: a keyframe at the first slot at least 500 ms after the last one.
  EXPECT_EQ(keyframes, (std::vector<std::size_t>{0, 13, 26}));

  // Only the video thread ended: no stop, no failure, still recording.
  EXPECT_FALSE(h.shared->stop_requested());
  EXPECT_EQ(h.shared->status.state, RecordingState::Recording);
  EXPECT_FALSE(h.shared->status.error.has_value());
  EXPECT_EQ(h.shared->status.frames, 30u);
  EXPECT_TRUE(logged(lines, "擷取來源結束"));
  EXPECT_EQ(h.shared->status.source_ended, core::EngineError::closed().to_string());
  EXPECT_TRUE(logged(lines, "視訊執行緒結束 frames=30 dropped=0 duplicated=0"));
  EXPECT_TRUE(logged(lines, "疊加層準備完成 watermark=false camera=false effects=false sprites=0"));
  log::install_memory(*log::Filter::parse("warn"));
}

TEST(VideoThread, StallOverOneSecondSkipsSlotsAndLeavesOneGap) {
  log::install_memory(*log::Filter::parse("warn"));
  Harness h;
  h.frames = 10;
  h.stall_after = 5;
  h.stall = 25'400'000;  // the next frame comes 2.5 s after its slot
  const auto packets = packets_of(h.run_and_collect());
  const auto lines = log::take_memory_lines();
  // The stall shows as one gap between two samples; the writer lengthens the earlier one. The late
  // frame goes into the slot that holds its arrival, on the slots' grid (63.5 slots after the last).
  // The source delivers its late frame twice (its steps restart there); the second one comes before
  // the next slot and is replaced unsent.
  ASSERT_EQ(packets.size(), 9u);
  EXPECT_EQ(packets[5].pts - packets[4].pts, 63 * 400'000);
  for (const auto& p : packets) EXPECT_EQ(p.pts % 400'000, packets[0].pts % 400'000) << p.pts;
  EXPECT_EQ(packets[6].pts - packets[5].pts, 400'000);
  EXPECT_EQ(h.shared->status.dropped, 62u);
  EXPECT_EQ(h.shared->status.duplicated, 0u);
  EXPECT_TRUE(logged(lines, "skipped=62 behind_ms=2500"));
  log::install_memory(*log::Filter::parse("warn"));
}

// A picture that changes one area per frame and says so; now and then a frame of no content (the
// change it carried is never composed), or no frame at all (the slots repeat). The clock moves by a
// varying step, so some canvases are replaced before their slot comes.
class ChangingPicture final : public capture::source::CaptureSource {
 public:
  ChangingPicture(FakeClock& clock, int frames, capture::surface::BgraTexture& shown)
      : clock_(clock), left_(frames), shown_(shown) {}
  const std::string& name() const override { return name_; }
  core::Luid adapter_luid() const override { return {}; }
  core::Result<std::optional<capture::source::CapturedFrame>> next_frame(std::chrono::nanoseconds t) override {
    using namespace capture::compositor::test_support;
    if (left_-- <= 0) return core::fail(core::EngineError::closed());
    clock_.now += std::int64_t(rng_() % 3) * 200'000;
    const unsigned kind = rng_() % 6;
    if (kind == 0) {
      clock_.now += t.count() / 100;
      return std::nullopt;
    }
    const core::Rect changed{int(rng_() % 70) - 3, int(rng_() % 52) - 3, std::uint32_t(1 + rng_() % 20),
                             std::uint32_t(1 + rng_() % 12)};
    scribble(picture_, changed, rng_());
    capture::source::CapturedFrame f;
    f.texture = copy(picture_);
    f.width = kind == 1 ? 0 : 64;
    f.height = kind == 1 ? 0 : 48;
    f.dirty = std::vector{changed};
    if (kind != 1) shown_ = f.texture;
    return f;
  }
  void stop() override {}

 private:
  FakeClock& clock_;
  int left_;
  capture::surface::BgraTexture& shown_;  // the picture of the last frame with content
  std::string name_ = "changing";
  std::mt19937 rng_{5};
  capture::surface::BgraTexture picture_ = capture::compositor::test_support::noise(64, 48, 1);
};

// A pointer that wanders and clicks now and then.
class WanderingPointer final : public effects::PointerReader {
 public:
  effects::PointerSample read() override {
    ++n_;
    return {effects::Point{int(n_ * 7 % 70), int(n_ * 5 % 50)}, n_ % 4 == 0, false, {n_ % 4 == 0 ? 1u : 0u, 0}};
  }

 private:
  std::uint32_t n_ = 0;
};

TEST(VideoThread, EachCanvasGoesOutWithEveryBlockThatChangedSinceThePreviousOne) {
  using namespace capture::compositor::test_support;
  log::install_memory(*log::Filter::parse("warn"));
  for (bool effects : {false, true}) {
    SCOPED_TRACE(effects ? "with a cursor highlight and click rings" : "without layers");
    Harness h;
    capture::surface::BgraTexture shown;
    h.env.open_source = [&](auto&&...) -> core::Result<SourcePtr> {
      return SourcePtr(std::make_unique<ChangingPicture>(h.clock, 80, shown));
    };
    if (effects) {
      h.env.overlays.open_pointer = [] { return std::make_unique<WanderingPointer>(); };
      h.env.overlays.clock = &h.clock;
      h.job.highlight = core::HighlightConfig{.size = 20, .opacity = 0.5f};
      h.job.click_left = core::ClickConfig{.duration = std::chrono::milliseconds(300), .size = 24};
    }
    Planes previous;
    int repeats = 0, partial = 0;
    h.env.on_submit = [&](const capture::surface::Nv12Texture& canvas, const core::BlockChanges& changes) {
      Planes now = planes(canvas);
      if (!effects) {
        // Without layers the canvas is exactly the last picture drawn whole.
        auto whole = *capture::compositor::Compositor::create(*capture::surface::create_device(
                                                                 capture::enumerate::kSoftwareLuid),
                                                             {.width = 64, .height = 48});
        capture::source::CapturedFrame f;
        f.texture = shown;
        f.width = 64;
        f.height = 48;
        EXPECT_TRUE(planes(*whole.compose(f, {})) == now) << "a stale area in the canvas";
      }
      if (previous.empty()) {
        EXPECT_TRUE(std::all_of(changes.flags().begin(), changes.flags().end(), [](auto f) { return f; }));
      } else {
        EXPECT_EQ(unflagged(changes, differing_blocks(previous, now, 64, 48)), "");
        repeats += !changes.any();
        partial += changes.any() && !std::all_of(changes.flags().begin(), changes.flags().end(), [](auto f) { return f; });
      }
      previous = std::move(now);
    };
    h.run_and_collect();
    EXPECT_FALSE(h.shared->status.error.has_value());
    // The run went through repeated slots and through canvases drawn in part.
    EXPECT_GT(repeats, 0);
    EXPECT_GT(partial, 0);
  }
  log::install_memory(*log::Filter::parse("warn"));
}

// A screen-cast stream: the cursor comes beside each picture (hidden in one), and the desktop ends the
// sharing after the last frame.
class StreamWithCursor final : public capture::source::CaptureSource {
 public:
  StreamWithCursor(FakeClock& clock, int frames) : clock_(clock), left_(frames) {}
  const std::string& name() const override { return name_; }
  core::Luid adapter_luid() const override { return {}; }
  core::Result<std::optional<capture::source::CapturedFrame>> next_frame(std::chrono::nanoseconds) override {
    if (left_-- <= 0) return core::fail(core::EngineError::closed());
    clock_.now += 400'000;
    ++n_;
    capture::source::CapturedFrame f;
    f.texture = picture_;
    f.width = 64;
    f.height = 48;
    f.dirty = std::vector<core::Rect>{};
    capture::source::CursorState c;
    c.x = 2 * n_;
    c.y = n_;
    c.hot_x = 1;
    c.hot_y = 1;
    c.visible = n_ != 3;
    c.image = image_;
    f.cursor = c;
    return f;
  }
  void stop() override {}
  std::string end_reason() const override { return "桌面停止了分享"; }
  capture::source::SourceOffers offers() const override {
    return {.own_cursor = true, .sized_by_first_picture = true, .clicks = false};
  }

 private:
  FakeClock& clock_;
  int left_;
  int n_ = 0;
  std::string name_ = "stream";
  capture::surface::BgraTexture picture_ = capture::compositor::test_support::noise(64, 48, 3);
  std::shared_ptr<const core::Image> image_ =
      std::make_shared<core::Image>(core::Image{4, 4, std::vector<std::uint8_t>(64, 255)});
};

TEST(VideoThread, AScreenCastsPointerComesWithItsPicturesAndItsEndIsExplained) {
  // What the source offers decides, whatever the target it was opened for.
  const core::CaptureTarget targets[] = {
      core::PortalTarget{},
      core::MonitorInfo{.device_name = "LEFT", .rect = {960, 0, 64, 48}, .adapter_luid = capture::enumerate::kSoftwareLuid},
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(capture::capture_platform::label(target));
    log::install_memory(*log::Filter::parse("info,qor_record::overlay=trace"));
    Harness h;
    h.job.target = target;
    h.job.highlight = core::HighlightConfig{.size = 20, .opacity = 0.5f};
    h.job.click_left = core::ClickConfig{.duration = std::chrono::milliseconds(300), .size = 24};
    // The platform's pointer knows nothing of a Wayland desktop: it must not be asked.
    h.env.overlays.open_pointer = [] { return std::make_unique<WanderingPointer>(); };
    h.env.overlays.clock = &h.clock;
    h.env.open_source = [&](auto&&...) -> core::Result<SourcePtr> {
      return SourcePtr(std::make_unique<StreamWithCursor>(h.clock, 5));
    };
    h.run_and_collect();
    const auto lines = log::take_memory_lines();
    log::install_memory(*log::Filter::parse("warn"));

    std::vector<std::string> cursors;
    for (const auto& l : lines) {
      const auto at = l.find("疊加層 cursor=");
      if (at != std::string::npos) cursors.push_back(l.substr(at + std::string("疊加層 cursor=").size(),
                                                              l.find(" layers=") - at - std::string("疊加層 cursor=").size()));
    }
    // Frame n points at (2n + 1, n + 1); frame 3 hides the cursor.
    const std::vector<std::string> expected{"Some((3, 2))", "Some((5, 3))", "None", "Some((9, 5))", "Some((11, 6))"};
    EXPECT_TRUE(std::search(cursors.begin(), cursors.end(), expected.begin(), expected.end()) != cursors.end())
        << ::testing::PrintToString(cursors);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& l) { return l.find("不畫點擊漣漪") != std::string::npos; }),
              1);
    EXPECT_EQ(h.shared->status.source_ended, "桌面停止了分享");
    EXPECT_FALSE(h.shared->stop_requested());
    EXPECT_EQ(h.shared->status.error, std::nullopt);
  }
}

TEST(VideoThread, EndsBySetUpOutcome) {
  struct Case {
    const char* name;
    core::EngineError source_error;
    bool stop;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      // A source already gone: the recording is stopped, not failed.
      {"closed", core::EngineError::closed(), true, std::nullopt},
      {"missing", core::EngineError::source_not_found("LEFT"), true,
       "視訊擷取：" + core::EngineError::source_not_found("LEFT").to_string()},
  };
  for (const auto& c : cases) {
    Harness h;
    h.env.open_source = [&](auto&&...) -> core::Result<SourcePtr> { return core::fail(c.source_error); };
    const auto msgs = h.run_and_collect();
    EXPECT_TRUE(msgs.empty()) << c.name;
    EXPECT_EQ(h.shared->stop_requested(), c.stop) << c.name;
    EXPECT_EQ(h.shared->status.error, c.error) << c.name;
    EXPECT_EQ(h.shared->status.state, c.error ? RecordingState::Failed : RecordingState::Starting) << c.name;
    // A source gone before the first frame still tells why the picture ended.
    EXPECT_EQ(h.shared->status.source_ended.has_value(), !c.error) << c.name;
  }
}

// A source that cannot open tells the waiting start at once, with its own reason; the opening is given
// the start's bound for it and its calling off, and a start called off meanwhile ends the thread quietly.
TEST(VideoThread, OpeningFailureIsTheStartsAnswerAndTheOpeningFollowsTheStartsBound) {
  struct Case {
    const char* name;
    bool called_off;
    bool past_bound;  // the opening gives up only once its bound has passed
  };
  for (const Case c : {Case{"refused", false, false}, Case{"called off", true, false}, Case{"past its bound", false, true}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    std::stop_source off;
    if (c.called_off) off.request_stop();
    const auto deadline = std::chrono::steady_clock::now() + (c.past_bound ? std::chrono::milliseconds(50) : std::chrono::seconds(7));
    auto signal = std::make_shared<first_picture::Signal>();
    h.job.first_picture = signal;
    h.job.open_by = deadline;
    h.job.open_limit = std::chrono::seconds(10);
    h.job.cancel = off.get_token();
    capture::source::CaptureOptions seen;
    h.env.open_source = [&](const capture::surface::DevicePtr&, const core::CaptureTarget&,
                            const capture::source::CaptureOptions& options, double) -> core::Result<SourcePtr> {
      seen = options;
      if (c.past_bound) std::this_thread::sleep_until(deadline);
      return core::fail(core::EngineError::other("sharing refused"));
    };
    log::install_memory(*log::Filter::parse("info"));
    EXPECT_TRUE(h.run_and_collect().empty());
    const auto lines = log::take_memory_lines();
    const auto said = signal->wait(std::chrono::nanoseconds{0});
    ASSERT_TRUE(said.has_value());
    ASSERT_FALSE(said->has_value());
    // The step that did not answer is named, whatever the source said of being cut off.
    EXPECT_EQ(said->error().detail(), c.past_bound ? first_picture::not_opened(std::chrono::seconds(10)).detail()
                                                   : "sharing refused");
    EXPECT_EQ(seen.open_by, deadline);
    EXPECT_EQ(seen.cancel.stop_requested(), c.called_off);
    EXPECT_EQ(h.shared->status.error.has_value(), !c.called_off);
    EXPECT_EQ(logged(lines, "錄製失敗"), !c.called_off);
  }
}

TEST(VideoThread, StopBeforeTheLoopStillMarksRecordingAndFinishes) {
  Harness h;
  h.shared->request_stop();
  const auto msgs = h.run_and_collect();
  EXPECT_TRUE(packets_of(msgs).empty());
  EXPECT_EQ(h.shared->status.state, RecordingState::Recording);
  EXPECT_FALSE(h.shared->status.encoder_name.empty());
  EXPECT_FALSE(h.shared->status.error.has_value());
}

TEST(VideoThread, GoneWriterFailsTheRecordingAndAFailedOneStaysFailed) {
  Harness h;
  h.receiver.close();
  report_failure(*h.shared, "寫入檔案", core::EngineError::io("disk full"));
  h.shared->stop.store(false);  // let the loop run into the closed channel
  run(std::move(h.job), h.env);
  EXPECT_EQ(h.shared->status.state, RecordingState::Failed);
  EXPECT_EQ(h.shared->status.error, "寫入檔案：" + core::EngineError::io("disk full").to_string());

  Harness alone;
  alone.receiver.close();
  run(std::move(alone.job), alone.env);
  EXPECT_EQ(alone.shared->status.error,
            "視訊擷取：" + core::EngineError::other("寫檔執行緒已結束，無法再送出資料").to_string());
  EXPECT_TRUE(alone.shared->stop_requested());
}

TEST(SendToWriter, FailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_channel<WriterMsg>(4);
  EXPECT_TRUE(send_to_writer(tx, TrackFailed{0, "x"}).has_value());
  rx.close();
  auto s = send_to_writer(tx, TrackFailed{0, "x"});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().detail(), "寫檔執行緒已結束，無法再送出資料");
}

}  // namespace
}  // namespace qor::record::video
