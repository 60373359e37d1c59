#include "qor-record/writer.hpp"

#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "qor-core/clock.hpp"
#include "qor-core/log.hpp"
#include "qor-mux/writer.hpp"
#include "qor-record/pacer.hpp"

namespace qor::record::writer {

namespace {

constexpr std::string_view kTarget = "qor_record::writer";
using namespace std::chrono_literals;

mux::fmp4::Sample audio_sample(::qor::audio::aac::AacFrame&& frame) {
  mux::fmp4::Sample s;
  s.data = std::move(frame.data);
  s.time = static_cast<std::int64_t>(frame.pts);
  s.duration = frame.duration;
  s.keyframe = true;
  return s;
}

class WriterThread {
 public:
  explicit WriterThread(WriterJob job) : job_(std::move(job)) {}

  core::Result<mux::fmp4::FinishSummary> run() {
    auto created = gather();
    if (!created) return failure(created.error());
    if (!*created) {
      job_.stage->settled();
      return mux::fmp4::FinishSummary{};
    }
    if (auto s = write_phase(); !s) return failure(s.error());

    job_.receiver.close();
    if (const auto end = video_end(); end && job_.has_video) output_->writer.drop_video_from(*end);
    // The rename over the file replaced and the journal's removal wait for a program that ends at once
    // to have said where the recording stays, or happen before it says so.
    auto summary = output_->writer.finish([this] { return job_.stage->begin_settling(); });
    if (!summary) return failure(summary.error());
    if (summary->segments == 0) {
      auto none = discard_empty_file();
      job_.stage->settled();
      return none;
    }
    job_.stage->settled();
    {
      std::lock_guard lock(job_.shared->status_mu);
      job_.shared->status.bytes_written = summary->bytes;
      job_.shared->status.segments = summary->segments;
      job_.shared->status.state = finished_unless_failed(job_.shared->status.state);
    }
    return *summary;
  }

 private:
  // Returns true once the file exists, false when the recording ends without one.
  core::Result<bool> gather() {
    const auto deadline = std::chrono::steady_clock::now() + job_.announce_deadline;
    for (;;) {
      const bool waiting_for_video = job_.has_video && !video_;
      if (!waiting_for_video) {
        const std::size_t announced = audio_.size();
        if (announced + failed_.size() >= job_.expected_audio) {
          if (usable_audio() || job_.has_video) return create();
        } else if (std::chrono::steady_clock::now() >= deadline && (job_.has_video || usable_audio())) {
          return create();
        }
      }
      // A stop does not end the wait at once: the capture threads still flush their encoders, and a
      // short recording's first packets (with the video's parameter sets) only come out then. They end
      // their senders when done, so the wait normally ends by disconnection; the grace only bounds a
      // thread that never gets that far.
      if (job_.shared->stop_requested() && !video_ && !usable_audio()) {
        const auto now = std::chrono::steady_clock::now();
        if (!stop_seen_) stop_seen_ = now;
        if (now - *stop_seen_ >= job_.announce_deadline) {
          log::warn(kTarget, "還沒取得任何可寫入的內容就停止，不產生檔案");
          return false;
        }
      }
      RecvStatus status;
      auto msg = job_.receiver.recv_timeout(100ms, status);
      if (status == RecvStatus::Timeout) continue;
      if (status == RecvStatus::Disconnected) {
        if (video_ || (!job_.has_video && usable_audio())) return create();
        log::warn(kTarget, "所有擷取執行緒都結束了，但沒有任何可寫入的內容");
        return false;
      }
      handle_gathering(std::move(*msg));
    }
  }

  // Whether an announced audio track can carry sound. A sound-only file holding just the mixed track
  // while every device track failed would be an empty recording reported as a success.
  bool usable_audio() const {
    if (audio_.empty()) return false;
    if (job_.has_video || !job_.mixed_slot || audio_.size() > 1 || !audio_.contains(*job_.mixed_slot)) return true;
    return !mix_has_no_input();
  }

  // Every device track failed before the file exists: the mixed track would get no sample, a
  // track some players list and others cannot see.
  bool mix_has_no_input() const {
    if (!job_.mixed_slot) return false;
    std::size_t device_failures = 0;
    for (auto slot : failed_) device_failures += slot != *job_.mixed_slot;
    return device_failures + 1 >= job_.expected_audio;
  }

  void handle_gathering(WriterMsg msg) {
    if (auto* v = std::get_if<VideoReady>(&msg)) {
      {
        std::lock_guard lock(job_.shared->status_mu);
        job_.shared->status.encoder_name = v->encoder_name;
        job_.shared->status.encoder_hardware = v->hardware;
      }
      video_ = std::move(*v);
    } else if (auto* a = std::get_if<AudioReady>(&msg)) {
      audio_[a->slot] = std::move(*a);
    } else if (auto* f = std::get_if<TrackFailed>(&msg)) {
      log::warn(kTarget, "音軌開不起來，這一軌不會出現在檔案裡",
                {log::field("slot", f->slot), log::field("reason", f->reason)});
      failed_.push_back(f->slot);
    } else if (auto* p = std::get_if<AudioPacket>(&msg)) {
      buffered_.push_back(std::move(*p));
    } else if (auto* e = std::get_if<TrackEnd>(&msg)) {
      sound_ends_[e->slot] = e->samples;  // for the file, once it exists
    }
    // Video packets before the file exists are not kept.
  }

  core::Result<bool> create() {
    std::optional<mux::writer::VideoAnnouncement> video;
    if (video_) video = mux::writer::VideoAnnouncement{video_->codec_private, video_->width, video_->height};
    std::map<std::size_t, mux::writer::AudioAnnouncement> audio;
    std::size_t missing = failed_.size();
    for (const auto& [slot, a] : audio_) {
      if (slot == job_.mixed_slot && mix_has_no_input()) {
        log::warn(kTarget, "混合軌沒有可混的音軌，這一軌不會出現在檔案裡", {log::field("slot", slot)});
        ++missing;
        continue;
      }
      audio[slot] = {a.asc, a.name, a.sample_rate, a.channels, a.priming};
    }
    // A program ending at once has said already that nothing is on disk.
    if (!job_.stage->begin_writing()) return false;
    auto out = job_.place ? mux::writer::create_output(std::move(*job_.place), job_.segment_millis, job_.fsync,
                                                       job_.codec, job_.has_video, video, audio, missing)
                          : mux::writer::create_output(job_.output_path, job_.segment_millis, job_.fsync,
                                                       job_.codec, job_.has_video, video, audio, missing);
    if (!out) {
      job_.stage->no_file();
      return core::fail(out.error());
    }
    output_.emplace(std::move(*out));
    for (const auto& [slot, samples] : sound_ends_) end_sound(slot, samples);
    for (auto& p : buffered_) {
      if (auto s = push_audio(std::move(p)); !s) return core::fail(s.error());
    }
    buffered_.clear();
    return true;
  }

  core::Status push_audio(AudioPacket&& p) {
    const auto it = output_->track_of_slot.find(p.slot);
    if (it == output_->track_of_slot.end()) return {};
    if (const auto a = audio_.find(p.slot); a != audio_.end() && a->second.sample_rate > 0) {
      const auto end = static_cast<std::int64_t>(p.frame.pts + p.frame.duration);
      sound_end_ = std::max(sound_end_, core::clock::mul_div(end, core::clock::kTicksPerSecond, a->second.sample_rate));
    }
    return output_->writer.push(it->second, audio_sample(std::move(p.frame)));
  }

  // The file's fragments follow the video's keyframes. Once the video has stopped (its window
  // closed) the sound goes on, and it must reach the disk as it is recorded, not at the stop: the
  // sound's own time cuts the fragments then.
  core::Status cut_on_sound_time() {
    if (!job_.has_video) return {};
    const std::int64_t segment = std::max<std::int64_t>(std::int64_t{job_.segment_millis} * 10'000, 1);
    // Video that only lags (a busy encoder) must keep cutting the fragments at its keyframes, so the
    // sound takes over only once it is two fragments ahead of the last picture.
    const bool sound_cuts = sound_cut_ > video_end_;
    const std::int64_t since = sound_cuts ? sound_cut_ : video_end_;
    if (sound_end_ - since < (sound_cuts ? segment : 2 * segment)) return {};
    sound_cut_ = sound_end_;
    if (auto s = output_->writer.flush_fragment(); !s) return s;
    std::lock_guard lock(job_.shared->status_mu);
    auto& elapsed = job_.shared->status.elapsed;
    elapsed = std::max(elapsed, std::chrono::nanoseconds(sound_end_ * 100));
    return {};
  }

  core::Status write_phase() {
    while (auto msg = job_.receiver.recv()) {
      if (auto* v = std::get_if<VideoPacket>(&*msg)) {
        // Pictures the video thread paced before it saw the stop, past the recording's end.
        if (const auto end = video_end(); end && v->packet.pts >= *end) continue;
        mux::fmp4::Sample s;
        s.data = std::move(v->packet.data);
        s.time = std::max<std::int64_t>(v->packet.pts, 0);
        s.duration = static_cast<std::uint64_t>(std::max<std::int64_t>(v->packet.duration, 0));
        s.keyframe = v->packet.keyframe;
        video_end_ = std::max(video_end_, s.time + static_cast<std::int64_t>(s.duration));
        if (job_.has_video) {
          if (output_->writer.awaiting_keyframe() && !s.keyframe) job_.shared->keyframe_wanted.store(true);
          if (auto st = output_->writer.push(0, std::move(s)); !st) return st;
        }
      } else if (auto* a = std::get_if<AudioPacket>(&*msg)) {
        if (auto st = push_audio(std::move(*a)); !st) return st;
        if (auto st = cut_on_sound_time(); !st) return st;
      } else if (auto* e = std::get_if<TrackEnd>(&*msg)) {
        end_sound(e->slot, e->samples);
      } else if (auto* f = std::get_if<TrackFailed>(&*msg)) {
        log::warn(kTarget, "音軌不可用", {log::field("slot", f->slot), log::field("reason", f->reason)});
      } else if (auto* r = std::get_if<AudioReady>(&*msg)) {
        log::warn(kTarget, "音軌在建檔之後才就緒，這一軌不會出現在檔案裡",
                  {log::field("slot", r->slot), log::field("track", r->name)});
      }
      std::unique_lock lock(job_.shared->status_mu, std::try_to_lock);
      if (lock.owns_lock()) {
        job_.shared->status.bytes_written = output_->writer.committed_len();
        job_.shared->status.segments = output_->writer.fragments();
      }
    }
    return {};
  }

  void end_sound(std::uint64_t slot, std::uint64_t samples) {
    if (const auto it = output_->track_of_slot.find(slot); it != output_->track_of_slot.end()) {
      output_->writer.end_track_at(it->second, samples);
    }
  }

  // Where the pictures end once the stop has fixed the recording's end: slots from there on are past it.
  std::optional<std::int64_t> video_end() const {
    const auto at = job_.shared->stopped_at();
    if (!at || job_.video_interval == 0) return std::nullopt;
    const std::int64_t stop = *at - job_.start_time;
    if (stop < 0) return std::nullopt;
    return pacer::picture_end(stop, job_.video_interval);
  }

  // Stopped before a single sample reached the file: a header alone is no recording any player opens.
  // Only the file this recording made goes: a file it was to replace stays as it was.
  mux::fmp4::FinishSummary discard_empty_file() {
    output_->writer.discard();
    output_.reset();
    log::warn(kTarget, "還沒取得任何可寫入的內容就停止，不產生檔案", {log::field("path", job_.output_path.string())});
    return {};
  }

  // Whether a file of `bytes` bytes is at `path`: what a failure says was kept must be there.
  static bool on_disk(const std::filesystem::path& path, std::uint64_t bytes) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    if (ec || !std::filesystem::is_regular_file(status)) return false;
    const auto size = std::filesystem::file_size(path, ec);
    return !ec && size == bytes && bytes > 0;
  }

  // The file is finished at once from what it holds, so it plays at its full length without waiting for
  // the next start's repair. The other threads learn of the failure only afterwards: the channel stays
  // open until then, so none of them fails first on a closed channel and hides the real reason.
  core::Result<mux::fmp4::FinishSummary> failure(const core::EngineError& e) {
    std::string note;
    // A program that ended at once meanwhile has said where the recording stays: nothing is moved.
    const bool may_settle =
        job_.stage->begin_settling() || job_.stage->stage() == FileStage::Stage::Settling;
    if (output_ && may_settle) {
      auto kept = output_->writer.keep_committed();
      if (kept && kept->segments > 0) {
        // A recording that was to replace a file keeps what it has beside it and leaves the old one.
        const auto& kept_at = output_->writer.path();
        note = !on_disk(kept_at, kept->bytes)            ? "（失敗前錄下的部分沒能留在磁碟上）"
               : kept_at == output_->writer.target() ? "（失敗前錄下的部分已儲存）"
                                                       : fmt::format("（失敗前錄下的部分已存在 {}，原來的 {} 沒有改動）",
                                                                     kept_at.string(), output_->writer.target().string());
      } else if (kept) {
        discard_empty_file();
      }
    }
    report_failure(*job_.shared, "寫入檔案", e, note);
    job_.stage->settled();
    job_.receiver.close();
    output_.reset();
    return core::fail(e);
  }

  WriterJob job_;
  std::optional<VideoReady> video_;
  std::optional<std::chrono::steady_clock::time_point> stop_seen_;
  std::map<std::uint64_t, AudioReady> audio_;
  std::vector<std::uint64_t> failed_;
  std::vector<AudioPacket> buffered_;
  // Per slot: how many samples of sound its track holds, as its thread reported before the file existed.
  std::map<std::uint64_t, std::uint64_t> sound_ends_;
  std::optional<mux::writer::Output> output_;
  // Recording-clock ends (100-ns units) of the latest video and sound, and the sound time of the
  // last fragment cut on sound time.
  std::int64_t video_end_ = 0;
  std::int64_t sound_end_ = 0;
  std::int64_t sound_cut_ = 0;
};

}  // namespace

core::Result<mux::fmp4::FinishSummary> run(WriterJob job) { return WriterThread(std::move(job)).run(); }

}  // namespace qor::record::writer
