#include "qor-record/video.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <utility>

#include "qor-capture/capture_platform.hpp"
#include "qor-core/log.hpp"
#include "qor-core/thread.hpp"
#include "qor-encode/video.hpp"
#include "qor-record/pacer.hpp"
#include "qor-record/video_layers.hpp"

namespace qor::record::video {

namespace {

constexpr std::string_view kTarget = "qor_record::video";
constexpr std::string_view kEffectsTarget = "qor_record::effects";

using capture::compositor::Compositor;
using capture::compositor::OverlayLayer;
using capture::compositor::Point;
using capture::source::CapturedFrame;
using encode::video::EncodedPacket;
using encode::video::VideoEncoder;

// Adds the changed blocks of `more` to `into` (the same picture size), or starts it with them.
void add_changes(std::optional<core::BlockChanges>& into, const core::BlockChanges& more) {
  if (!into || into->columns() != more.columns() || into->rows() != more.rows()) {
    into = more;
    return;
  }
  constexpr std::uint32_t kBlock = core::BlockChanges::block_size;
  for (std::uint32_t row = 0; row < more.rows(); ++row) {
    if (!more.row_changed(row)) continue;
    for (std::uint32_t column = 0; column < more.columns(); ++column) {
      if (more.changed(column, row)) into->mark({std::int32_t(column * kBlock), std::int32_t(row * kBlock), kBlock, kBlock});
    }
  }
}

// Content size of a frame as far as its buffer holds it.
core::Size content_size(const CapturedFrame& f) {
  return {std::min(f.width, f.texture_width()), std::min(f.height, f.texture_height())};
}

// Frames no more often than the recording's frame rate, with the changed regions reported.
capture::source::CaptureOptions capture_options(const core::VideoConfig& vc, std::chrono::nanoseconds period) {
  capture::source::CaptureOptions options;
  options.min_update_interval = period;
  options.buffers = 3;
  options.include_cursor = vc.include_cursor;
  options.hide_capture_border = vc.hide_capture_border;
  options.include_secondary_windows = true;
  options.dirty_regions = true;
  return options;
}

// The status says that the picture ended before the recording did, and why.
void note_source_end(RecorderShared& shared, const std::string& reason) {
  std::lock_guard lock(shared.status_mu);
  if (!shared.status.source_ended) {
    shared.status.source_ended = reason.empty() ? core::EngineError::closed().to_string() : reason;
  }
}

class VideoThread {
 public:
  VideoThread(VideoJob& job, const Environment& env) : job_(job), env_(env) {}

  core::Status run() {
    if (auto s = set_up(); !s) {
      // A source that fails to open tells the start at once, with its own reason.
      if (job_.first_picture) job_.first_picture->report(core::fail(s.error()));
      return s;
    }
    if (!job_.shared->stop_requested()) {
      if (auto s = loop(); !s) return s;
    }
    return end();
  }

 private:
  core::Status set_up() {
    if (auto f = core::clock::counter_frequency(); !f) return core::fail(f.error());
    const auto& vc = job_.video;
    const std::uint64_t interval = pacer::slot_interval(vc.fps_num, vc.fps_den);
    const double fps = static_cast<double>(vc.fps_num) / (vc.fps_den >= 2 ? vc.fps_den : 1);
    const double period_s = fps > 0.0 ? 1.0 / fps : 1.0;
    const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(period_s, 3600.0) * 1e9));

    auto options = capture_options(vc, period);
    if (job_.first_picture) options.open_by = job_.open_by;
    options.cancel = job_.cancel;

    const auto began = std::chrono::steady_clock::now();
    auto device = capture::capture_platform::device_for(job_.target);
    if (!device) return core::fail(device.error());
    device_ = *device;

    // Opening the encoder takes tens of milliseconds and needs nothing but the device: it opens on a
    // thread of its own while this one opens the source and composes the first picture, which then
    // waits for the encoder with the time it was taken.
    std::optional<core::Result<VideoEncoder>> encoder;
    std::chrono::steady_clock::duration encoder_took{}, compositor_took{}, source_took{};
    auto open_encoder = [&] {
      const auto t0 = std::chrono::steady_clock::now();
      encoder.emplace(VideoEncoder::create(*device_, vc, encode::video::KeyframePlacement::OnRequest));
      encoder_took = std::chrono::steady_clock::now() - t0;
    };
    auto open_source = [&]() -> core::Status {
      const auto t0 = std::chrono::steady_clock::now();
      auto source = env_.open_source
                        ? env_.open_source(device_, job_.target, options, fps)
                        : capture::capture_platform::open_source(device_, job_.target, options, fps, *env_.clock);
      source_took = std::chrono::steady_clock::now() - t0;
      if (!source) {
        // An opening cut off by the start's bound says so, whatever the source made of being cut off.
        if (job_.first_picture && std::chrono::steady_clock::now() >= job_.open_by && !job_.cancel.stop_requested()) {
          return core::fail(first_picture::not_opened(job_.open_limit));
        }
        return core::fail(source.error());
      }
      source_ = std::move(*source);
      if (job_.first_picture) job_.first_picture->opened();
      return await_first_picture();
    };
    // A source whose first picture alone tells what it shows has the canvas and the encoder wait for it.
    if (auto s = open_source(); !s) return s;
    offers_ = source_->offers();
    if (offers_.sized_by_first_picture) take_size_from_first_picture();

    // Declared after what it writes: an early return joins it before they go.
    auto encoder_thread = core::NamedThread::spawn("qor-video-encoder-open", open_encoder);
    if (!encoder_thread) open_encoder();

    auto t0 = std::chrono::steady_clock::now();
    if (auto s = open_compositor(); !s) return s;
    compositor_took = std::chrono::steady_clock::now() - t0;

    overlay::OverlaySettings settings{job_.watermark, job_.camera, job_.highlight, job_.click_left, job_.click_right};
    overlays_ = overlay::prepare(device_, {vc.width, vc.height}, settings, overlay_environment());
    if (!overlays_.left_out.empty()) {
      std::lock_guard lock(job_.shared->status_mu);
      job_.shared->status.overlays_left_out = overlays_.left_out;
    }

    find_origin();
    unchanged_ = core::BlockChanges(vc.width, vc.height);
    const std::int64_t spacing = pacer::keyframe_spacing(job_.segment_millis, vc.keyframe_interval_s);
    pacer_.emplace(*env_.clock, job_.start_time, interval, spacing);
    timeout_ = period / 2;
    if (auto s = compose_first(); !s) return s;

    if (encoder_thread) encoder_thread->join();
    if (!*encoder) return core::fail(encoder->error());
    encoder_.emplace(std::move(**encoder));

    const auto ms = [](std::chrono::steady_clock::duration d) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    log::info(kTarget, "視訊管線就緒",
              {log::field("total_ms", ms(std::chrono::steady_clock::now() - began)),
               log::field("source_ms", ms(source_took)), log::field("compositor_ms", ms(compositor_took)),
               log::field("encoder_ms", ms(encoder_took))});
    announce_recording();
    return {};
  }

  // A source with its own cursor reports the pointer beside its pictures; the platform is asked otherwise.
  overlay::Environment overlay_environment() {
    overlay::Environment env = env_.overlays;
    if (offers_.own_cursor) {
      env.open_pointer = [this]() -> std::unique_ptr<effects::PointerReader> {
        auto pointer = std::make_unique<ReportedPointer>();
        reported_pointer_ = pointer.get();
        return pointer;
      };
    }
    if (!offers_.clicks && (job_.click_left || job_.click_right)) {
      log::info(kEffectsTarget, "Wayland 桌面不讓程式讀取滑鼠按鍵，這次錄影不畫點擊漣漪；游標光暈照常跟著游標");
    }
    return env;
  }

  // A start that waits for a live picture is told of the first one; its start instant comes after it.
  core::Status await_first_picture() {
    if (!job_.first_picture) return {};
    auto begun = first_picture::begin(*source_, *job_.first_picture, *job_.shared, job_.picture_limit);
    if (!begun) return core::fail(begun.error());
    // A start called off after the picture came has no recording for this one to go on with.
    if (job_.cancel.stop_requested()) return core::fail(first_picture::stopped_before_start());
    first_picture_ = std::move(begun->picture);
    first_picture_clock_ = env_.clock->now_100ns();
    job_.start_time = begun->start_time;
    return {};
  }

  // The source's next picture; the wait is in the source's server, which may not answer.
  auto next_frame_from_source(std::chrono::nanoseconds wait) {
    core::NamedThread::OutsideCall waits;
    return source_->next_frame(wait);
  }

  // The recording takes the size of the source's first picture, which is kept for the first canvas;
  // later sizes are scaled into it.
  void take_size_from_first_picture() {
    if (!first_picture_) {
      auto first = next_frame_from_source(std::chrono::nanoseconds{0});
      if (!first || !*first) return;  // the first canvas waits for a picture as for any source
      first_picture_ = std::move(**first), first_picture_clock_ = env_.clock->now_100ns();
    }
    const core::Size size = content_size(*first_picture_);
    const std::uint32_t width = size.width & ~1u, height = size.height & ~1u;
    if (width == 0 || height == 0) return first_picture_.reset();
    if (width != job_.video.width || height != job_.video.height) {
      log::info(kTarget, "錄影大小依來源的第一個畫面",
                {log::field("size", core::Size{width, height}),
                 log::field("reported", core::Size{job_.video.width, job_.video.height})});
    }
    job_.video.width = width;
    job_.video.height = height;
  }

  core::Status open_compositor() {
    const auto& vc = job_.video;
    capture::compositor::CompositorParams params;
    params.width = vc.width;
    params.height = vc.height;
    params.ring = 8;
    params.crop = vc.crop;
    params.range = core::ColorRange::Limited;
    params.policy = vc.policy;
    params.draw_cursor = vc.include_cursor;
    auto compositor = Compositor::create(device_, params);
    if (!compositor) return core::fail(compositor.error());
    compositor_.emplace(std::move(*compositor));
    return {};
  }

  // Where the source's top-left corner lies on the screen: the overlays are placed from it.
  void find_origin() { origin_ = offers_.origin; }

  void announce_recording() {
    std::lock_guard lock(job_.shared->status_mu);
    auto& st = job_.shared->status;
    st.encoder_name = encoder_->name();
    st.encoder_hardware = encoder_->hardware();
    // A recording that already failed stays failed.
    if (st.state == RecordingState::Starting) st.state = RecordingState::Recording;
  }

  // The first picture, taken while the encoder opens. It goes out at the time its grab had ended, which
  // the screen it shows cannot be later than: composing a fresh process's first canvas (memory touched
  // for the first time) must not make the picture start late.
  core::Status compose_first() {
    if (first_picture_) {
      const std::int64_t taken = std::max<std::int64_t>(first_picture_clock_ - job_.start_time, 0);
      if (auto s = compose_new(*std::exchange(first_picture_, std::nullopt)); !s) return s;
      first_time_ = taken;
      return {};
    }
    auto next = next_frame_from_source(timeout_);
    const std::int64_t taken = pacer_->recording_time();
    // A source that is gone says so again, to the loop, which ends the recording's video for it.
    if (!next) return next.error().kind() == core::ErrorKind::Closed ? core::Status{} : core::fail(next.error());
    // A late or empty first frame is the loop's to wait for.
    if (!*next) return {};
    if ((*next)->width == 0 || (*next)->height == 0) {
      source_gap_ = true;
      return {};
    }
    if (auto s = compose_new(std::move(**next)); !s) return s;
    first_time_ = taken;
    return {};
  }

  core::Status loop() {
    if (first_time_) {
      if (auto s = deliver(*std::exchange(first_time_, std::nullopt)); !s) return s;
      if (job_.shared->stop_requested()) return {};
    }
    for (;;) {
      auto next = next_frame_from_source(wait_for_next_frame());
      if (!next) {
        if (next.error().kind() == core::ErrorKind::Closed) {
          const std::string reason = source_->end_reason();
          log::info(kTarget, "擷取來源結束", {log::field("reason", reason)});
          note_source_end(*job_.shared, reason);
          return {};
        }
        return core::fail(next.error());
      }
      const auto stop = note_stop();
      if (*next) {
        // A picture taken after the recording's end is no part of it.
        if (stop && (*next)->time - job_.start_time >= *stop) return {};
        // A window minimized meanwhile shows nothing: its last picture stands until it shows again.
        if ((*next)->width == 0 || (*next)->height == 0) {
          source_gap_ = true;
          if (!output_ && job_.shared->stop_requested()) return {};
          if (!output_) continue;
        } else if (auto s = compose_new(std::move(**next)); !s) {
          return s;
        }
      } else if (overlays_.dynamic() && !fresh_ && kept_) {
        // The webcam and the mouse effects move on while the screen stands still.
        if (auto s = compose(*kept_); !s) return s;
      } else if (!output_) {
        if (job_.shared->stop_requested()) return {};
        continue;
      }

      if (auto s = deliver(pacer_->recording_time()); !s) return s;
      if (job_.shared->stop_requested()) return {};
    }
  }

  // The recording time at which the recording ends, once a stop has fixed it. The stop instant is on
  // the engine clock; a pacer on another (a test's) has no use for it.
  std::optional<std::int64_t> stop_time() const {
    const auto at = job_.shared->stopped_at();
    if (!at || !pacer_) return std::nullopt;
    const std::int64_t stop = *at - job_.start_time;
    if (stop < 0 || stop > pacer_->recording_time()) return std::nullopt;
    return stop;
  }

  // Once the stop has fixed the recording's end, no slot past it is paced; the end, or nothing.
  std::optional<std::int64_t> note_stop() {
    const auto stop = stop_time();
    if (stop) pacer_->end_at(*stop);
    return stop;
  }

  // Paces the current canvas into the encoder up to recording time `t` and sends what came out.
  core::Status deliver(std::int64_t t) {
    note_stop();
    if (job_.shared->keyframe_wanted.exchange(false)) pacer_->request_keyframe();
    auto paced = pacer_->pass(t, fresh_, [&](std::int64_t time, bool keyframe) { return submit_slot(time, keyframe); });
    if (!paced) return paced;
    if (auto s = encoder_->poll(pending_); !s) return s;
    auto sent = send_pending();
    if (!sent) return core::fail(sent.error());
    // The count is of slots paced, whether or not the encoder has given their packets back yet: a
    // busy encoder holds a second or more of them, and the status must not read 0 meanwhile.
    update_status(t);
    return check_header_deadline(t);
  }

  core::Status submit_slot(std::int64_t time, bool keyframe) {
    if (keyframe) encoder_->request_keyframe();
    if (!first_submission_) first_submission_ = time;
    // The first submission of a canvas carries what changed since the one submitted before it;
    // a repeat changes nothing.
    const core::BlockChanges* changes = &unchanged_;
    if (unsent_) {
      submitted_changes_ = std::move(*std::exchange(unsent_, std::nullopt));
      changes = &submitted_changes_;
    }
    if (env_.on_submit) env_.on_submit(*output_, *changes);
    return encoder_->submit(*output_, time, changes);
  }

  // A canvas that came before its slot is held until the slot starts: a source that was late once
  // delivers its next frame at once, and fetching a newer one before then would overwrite it unseen.
  std::chrono::nanoseconds wait_for_next_frame() const {
    if (!fresh_) return timeout_;
    const std::int64_t until_slot = pacer_->next_slot() - pacer_->recording_time();
    return std::clamp(std::chrono::nanoseconds(until_slot * 100), std::chrono::nanoseconds{0}, timeout_);
  }

  // A new frame from the source becomes the current output (and the kept frame, when dynamic).
  core::Status compose_new(CapturedFrame frame) {
    // The slots before the one that holds the grab instant keep the picture they had.
    if (output_ && encoder_) {
      auto filled = pacer_->picture_grabbed(frame.time - job_.start_time, fresh_,
                                            [&](std::int64_t time, bool keyframe) { return submit_slot(time, keyframe); });
      if (!filled) return filled;
    } else {
      (void)pacer_->picture_grabbed(frame.time - job_.start_time, fresh_, [](std::int64_t, bool) {
        return core::Status{};
      });
    }
    // The frame's changes are counted from the source's previous frame: when that one was never
    // composed, they do not describe the change from the current canvas.
    if (std::exchange(source_gap_, false)) frame.dirty.reset();
    if (auto s = compose(frame); !s) return s;
    fresh_ = true;
    if (overlays_.dynamic()) {
      kept_ = std::move(frame);
      // Composed again, the same frame changes nothing of the picture it already drew.
      kept_->dirty.emplace();
    }
    return {};
  }

  core::Status compose(const CapturedFrame& frame) {
    if (reported_pointer_) reported_pointer_->set(frame.cursor);
    std::vector<OverlayLayer> layers;
    if (!overlays_.empty()) {
      const core::Size size = content_size(frame);
      layers = compose_layers(overlays_, *compositor_, size.width, size.height, origin_);
    }
    // Nothing here holds the previous canvas any more, so the compositor can draw the changes into it.
    output_.reset();
    auto canvas = compositor_->compose(frame, layers);
    if (!canvas) return core::fail(canvas.error());
    output_ = std::move(*canvas);
    add_changes(unsent_, compositor_->changes());
    return {};
  }

  // Sends what can be sent; false when the packets must wait for the sequence header.
  core::Result<bool> send_pending() {
    if (!ready_sent_) {
      if (pending_.empty() || encoder_->sequence_header().empty()) return false;
      VideoReady ready{encoder_->hardware(), job_.video.width, job_.video.height, encoder_->sequence_header(),
                       encoder_->name()};
      if (auto s = send_to_writer(job_.sender, std::move(ready)); !s) return core::fail(s.error());
      ready_sent_ = true;
    }
    for (auto& p : pending_) {
      if (auto s = send_to_writer(job_.sender, VideoPacket{std::move(p)}); !s) {
        pending_.clear();
        return core::fail(s.error());
      }
    }
    pending_.clear();
    return true;
  }

  // An encoder that never names its parameter sets would make the writer wait forever.
  core::Status check_header_deadline(std::int64_t t) {
    if (ready_sent_ || !first_submission_ || !encoder_->sequence_header().empty()) return {};
    const std::int64_t waited = t - *first_submission_;
    if (waited * 100 <= env_.header_deadline.count()) return {};
    return core::fail(core::EngineError::other("視訊編碼器在 5 秒內沒有送出參數集（SPS/PPS），無法寫入檔案"));
  }

  // While it runs the status is skipped when busy; the end's counts (its slots are in the file too) are
  // always stored, as the summary reads them.
  void update_status(std::int64_t t, bool at_end = false) {
    std::unique_lock lock(job_.shared->status_mu, std::defer_lock);
    if (at_end) lock.lock();
    if (!lock.owns_lock() && !lock.try_lock()) return;
    auto& st = job_.shared->status;
    const pacer::Counters c = counters();
    st.elapsed = std::chrono::nanoseconds(
        t > std::numeric_limits<std::int64_t>::max() / 100 ? std::numeric_limits<std::int64_t>::max() : t * 100);
    st.frames = c.frames;
    st.dropped = c.dropped;
    st.duplicated = c.duplicated;
  }

  // The pacer's counts, where a frame the encoder was too slow for took its slot but is not in the file.
  pacer::Counters counters() const {
    pacer::Counters c = pacer_ ? pacer_->counters() : pacer::Counters{};
    const std::uint64_t encoder_dropped = encoder_ ? std::min(encoder_->dropped(), c.frames) : 0;
    c.frames -= encoder_dropped;
    c.dropped += encoder_dropped;
    return c;
  }

  core::Status end() {
    {
      core::NamedThread::OutsideCall waits;
      source_->stop();
    }
    const auto stop = stop_time();
    if (stop && output_ && encoder_) {
      auto filled = pacer_->finish_at(*stop, fresh_, [&](std::int64_t time, bool keyframe) {
        return submit_slot(time, keyframe);
      });
      if (!filled) return filled;
    }
    if (auto s = encoder_->finish(pending_); !s) return s;
    if (auto s = send_pending(); !s) return core::fail(s.error());
    pending_.clear();  // never announced: nothing can be written without the sequence header
    update_status(stop.value_or(pacer_->recording_time()), true);
    const pacer::Counters c = counters();
    log::info(
        kTarget, "視訊執行緒結束",
        {log::field("frames", c.frames), log::field("dropped", c.dropped), log::field("duplicated", c.duplicated),
         log::field("copied_pct", c.frames ? 100 * encoder_->copied() / c.frames : 0)});
    return {};
  }

  VideoJob& job_;
  const Environment& env_;
  // Declared in set-up order, so they are released in the reverse one.
  capture::surface::DevicePtr device_;
  SourcePtr source_;
  std::optional<Compositor> compositor_;
  overlay::Overlays overlays_;
  std::optional<VideoEncoder> encoder_;
  std::optional<pacer::FramePacer> pacer_;
  Point origin_{};
  capture::source::SourceOffers offers_;  // asked of the source once it is open
  std::chrono::nanoseconds timeout_{};
  std::optional<capture::surface::Nv12Texture> output_;
  // What changed in the output since the canvas last submitted; none once it was submitted.
  std::optional<core::BlockChanges> unsent_;
  core::BlockChanges submitted_changes_;
  core::BlockChanges unchanged_;  // a repeated canvas
  bool source_gap_ = false;       // a frame of the source was not composed
  std::optional<CapturedFrame> kept_;
  std::optional<CapturedFrame> first_picture_;  // taken before the canvas was made, to size it
  std::int64_t first_picture_clock_ = 0;         // when, on the 100-ns clock
  std::optional<std::int64_t> first_submission_;
  std::optional<std::int64_t> first_time_;  // recording time of a canvas composed before the encoder was open
  std::vector<EncodedPacket> pending_;
  ReportedPointer* reported_pointer_ = nullptr;  // owned by the overlays; set for a screen-cast stream
  bool fresh_ = false;
  bool ready_sent_ = false;
};

void error_exit(RecorderShared& shared, const core::EngineError& e) {
  // Left behind by the end (its source did not answer), the thread has no recording left to fail.
  if (shared.left_behind.load()) {
    log::debug(kTarget, "來源回應時錄製已收尾，視訊執行緒結束", {log::field("error", e.to_string())});
    return;
  }
  if (e.kind() == core::ErrorKind::Closed) {
    log::info(kTarget, "擷取來源已關閉，停止錄製");
    note_source_end(shared, {});
    shared.request_stop();
    return;
  }
  report_failure(shared, "視訊擷取", e);
}

}  // namespace

core::Status send_to_writer(WriterSender& sender, WriterMsg msg) {
  if (sender.send(std::move(msg))) return {};
  return core::fail(core::EngineError::other("寫檔執行緒已結束，無法再送出資料"));
}

void run(VideoJob job) { run(std::move(job), Environment{}); }

void run(VideoJob job, const Environment& env) {
  core::Status outcome;
  {
    VideoThread thread(job, env);
    outcome = thread.run();
  }
  if (!outcome && job.cancel.stop_requested()) {
    // The start was called off: it says why, and no recording exists to fail.
    log::debug(kTarget, "開始錄製已取消，視訊執行緒結束", {log::field("error", outcome.error().to_string())});
    return;
  }
  if (!outcome) error_exit(*job.shared, outcome.error());
}

}  // namespace qor::record::video
