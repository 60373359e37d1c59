#include "qor-record/recorder.hpp"
#include "qor-core/thread_role.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <stop_token>
#include <string>

#include <fmt/format.h>

#include "qor-audio/mix.hpp"
#include "qor-capture/capture_platform.hpp"
#include "qor-core/clock.hpp"
#include "qor-core/log.hpp"
#include "qor-core/output_target.hpp"
#include "qor-record/audio.hpp"
#include "qor-record/first_picture.hpp"
#include "qor-record/messages.hpp"
#include "qor-record/mixer.hpp"
#include "qor-record/pacer.hpp"
#include "qor-record/video.hpp"
#include "qor-record/writer.hpp"

namespace qor::record {

namespace {
constexpr std::string_view kTarget = "qor_record";
// The longest a start waits for its sound devices to open.
constexpr std::chrono::milliseconds kDeviceOpenWait{3000};
// A picture wait shorter than this goes unannounced: a local screen gives its picture in tens of ms.
constexpr std::chrono::milliseconds kQuietPictureWait{250};
// How long past the opening's bound the start lets the video thread answer (the opening ends at the bound).
constexpr std::chrono::milliseconds kAnswerSlack{300};
// How long a start that fails waits for its threads; one stuck in a call of its source is left to
// finish by itself, and the process waits for it before it ends. A start called off waits for none.
constexpr std::chrono::milliseconds kGiveUpJoin{150};

// A thread that cannot be created ends the program, as the recording could not be stopped cleanly.
[[noreturn]] void spawn_failed(std::string_view what, const core::EngineError& e) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(), e.to_string().c_str());
  std::abort();
}

std::uint32_t gop_millis(float keyframe_interval_s) {
  const double ms = static_cast<double>(keyframe_interval_s) * 1000.0;
  if (std::isnan(ms) || ms <= 0.0) return 0;
  if (ms >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(ms);
}

core::Status make_output_folder(const std::filesystem::path& output_path) {
  return core::output_target::make_folder(output_path.parent_path());
}

// The state the recording's threads share, with the status it starts from.
SharedPtr make_shared_state(const core::RecordConfig& config) {
  auto shared = std::make_shared<RecorderShared>();
  shared->started = std::chrono::steady_clock::now();
  shared->audio_only = !config.target.has_value();
  shared->system_control.set_gain(config.system_gain);
  shared->mic_control.set_gain(config.mic_gain);
  shared->system_control.set_muted(config.system_muted);
  shared->mic_control.set_muted(config.mic_muted);
  {
    auto& st = shared->status;
    st.source_label = source_label(config.target, config.audio_only_label);
    st.output_path = config.output_path;
    st.mic_state = !config.capture_mic ? MicState::Off : config.mic_muted ? MicState::Muted : MicState::On;
    st.state = RecordingState::Starting;
  }
  return shared;
}

struct AudioThreads {
  std::optional<::qor::audio::mix::MixBus> bus;  // present when the mixed track is recorded
  std::size_t count = 0;                         // one slot each, from 0
};

// The sound threads: the mixer first (slot 0, when both devices are mixed), then system, then microphone.
AudioThreads spawn_audio(const core::RecordConfig& config, const WriterSender& sender, const SharedPtr& shared,
                         std::vector<CaptureThread>& threads) {
  AudioThreads audio;
  std::uint64_t next_slot = 0;
  if (config.capture_system && config.capture_mic && config.mixed_track) {
    audio.bus.emplace(2);
    mixer::MixerJob job{sender, config.mix_track_name, *audio.bus, next_slot++, config.audio_bitrate_kbps, shared};
    auto t = core::NamedThread::spawn("qor-audio-mix", [job = std::move(job)]() mutable { mixer::run(std::move(job)); });
    if (!t) spawn_failed("建立混合音軌執行緒失敗", t.error());
    threads.push_back({std::move(*t), config.mix_track_name});
  }
  auto track_job = [&](bool mic) {
    audio::AudioTrackJob job;
    job.sender = sender;
    job.slot = next_slot++;
    job.name = mic ? config.mic_track_name : config.system_track_name;
    job.device_id = mic ? config.mic_device : config.system_device;
    job.mixer = audio.bus;
    job.mixer_input = mic ? 1 : 0;
    job.bitrate_kbps = config.audio_bitrate_kbps;
    job.role = mic ? qor::audio::device::AudioRole::Mic : qor::audio::device::AudioRole::System;
    job.is_mic = mic;
    job.shared = shared;
    return job;
  };
  if (config.capture_system) {
    shared->start_gate.expect_device();
    auto t = audio::spawn_track(track_job(false));
    if (!t) spawn_failed("建立音訊執行緒失敗", t.error());
    threads.push_back({std::move(*t), config.system_track_name});
  }
  if (config.capture_mic) {
    shared->start_gate.expect_device();
    auto t = audio::spawn_track(track_job(true));
    if (!t) spawn_failed("建立音訊執行緒失敗", t.error());
    threads.push_back({std::move(*t), config.mic_track_name});
  }
  audio.count = next_slot;
  return audio;
}

// The video thread, started before the start instant: it opens its source by `open_by`, tells `picture`
// of that and of its first picture, and then takes the start instant from the start gate.
void spawn_video(const core::RecordConfig& config, const WriterSender& sender, const SharedPtr& shared,
                 std::shared_ptr<first_picture::Signal> picture, std::chrono::steady_clock::time_point open_by,
                 std::stop_token cancel, std::vector<CaptureThread>& threads) {
  video::VideoJob job;
  job.sender = sender;
  job.shared = shared;
  job.first_picture = std::move(picture);
  job.open_by = open_by;
  job.open_limit = first_picture::open_limit(*config.target);
  job.picture_limit = first_picture::wait_limit(*config.target);
  job.cancel = std::move(cancel);
  job.target = *config.target;
  job.video = config.video_config;
  job.segment_millis = config.segment_millis;
  job.watermark = config.watermark;
  job.camera = config.camera;
  job.highlight = config.highlight;
  job.click_left = config.click_left;
  job.click_right = config.click_right;
  auto t = core::NamedThread::spawn("qor-video", [job = std::move(job)]() mutable { video::run(std::move(job)); });
  if (!t) spawn_failed("建立視訊執行緒失敗", t.error());
  threads.push_back({std::move(*t), source_label(config.target, config.audio_only_label)});
}

// The writer thread; what it returns is put in `result` before the thread ends.
core::NamedThread spawn_writer(const core::RecordConfig& config, mux::fmp4::Reservation place, WriterReceiver receiver,
                               const AudioThreads& audio, const SharedPtr& shared, std::int64_t start_time,
                               std::shared_ptr<FileStage> stage,
                               std::optional<core::Result<mux::fmp4::FinishSummary>>& result) {
  writer::WriterJob wjob;
  wjob.receiver = std::move(receiver);
  wjob.output_path = config.output_path;
  wjob.place = std::move(place);
  wjob.segment_millis = config.segment_millis;
  wjob.fsync = config.fsync;
  wjob.codec = config.video_config.codec;
  wjob.has_video = config.target.has_value();
  wjob.expected_audio = audio.count;
  wjob.start_time = start_time;
  wjob.video_interval = pacer::slot_interval(config.video_config.fps_num, config.video_config.fps_den);
  if (audio.bus) wjob.mixed_slot = 0;
  wjob.shared = shared;
  wjob.stage = std::move(stage);
  // The job holds the receiver, which cannot be copied into a thread body; share it instead.
  auto shared_job = std::make_shared<writer::WriterJob>(std::move(wjob));
  auto* slot = &result;
  auto t = core::NamedThread::spawn("qor-writer", [slot, shared_job] { *slot = writer::run(std::move(*shared_job)); });
  if (!t) spawn_failed("建立寫檔執行緒失敗", t.error());
  return std::move(*t);
}

// Waits for the video thread's word on its source, each step by its own bound: the opening by `open_by`,
// then the first picture within the picture bound from the moment the source opened. Each wait that
// passes names its step. Once the wait is long enough to be noticed, `on_wait` says so (the user sees
// why nothing is recording yet). The video thread's own waits end at those bounds; a source that answers
// late (a display server that was stopped or busy) only makes the recording start late, unless it
// stays silent for the whole of the answer bound.
core::Status await_picture(first_picture::Signal& picture, const core::CaptureTarget& target,
                           std::chrono::steady_clock::time_point open_by, const std::function<void()>& on_wait) {
  if (auto said = picture.wait(kQuietPictureWait)) return *said;
  log::info(kTarget, "等待來源的第一個畫面",
            {log::field("open_limit_ms", first_picture::open_limit(target).count()),
             log::field("picture_limit_ms", first_picture::wait_limit(target).count())});
  if (on_wait) on_wait();
  const auto opened = picture.wait_opened(open_by + kAnswerSlack);
  if (!opened) {
    if (auto said = picture.wait(std::chrono::nanoseconds{0})) return *said;
    return core::fail(first_picture::not_opened(first_picture::open_limit(target)));
  }
  const auto answer = first_picture::open_limit(target);
  if (auto said = picture.wait_until(*opened + first_picture::wait_limit(target) + answer)) return *said;
  return core::fail(first_picture::not_answering(answer));
}

// Joins `threads` until `until`. A thread that takes longer is left to finish by itself: everything it
// uses it shares by ownership, a start that ends must not hang on a source stuck in a call, and the
// process waits for it before it ends.
void join_until(std::vector<CaptureThread>& threads, std::chrono::steady_clock::time_point until) {
  for (auto& c : threads) {
    auto& t = c.thread;
    if (t.join_until(until)) continue;
    log::warn(kTarget, "錄製執行緒沒有在時限內結束，留在背景自行收尾", {log::field("thread", t.name())});
    t.linger();
  }
  threads.clear();
}

}  // namespace

struct Recorder::WriterHandle {
  core::NamedThread thread;
  std::optional<core::Result<mux::fmp4::FinishSummary>> result;
};

std::string source_label(const std::optional<core::CaptureTarget>& target, const std::string& audio_only_label) {
  if (!target) return audio_only_label;
  return capture::capture_platform::label(*target);
}

core::Result<Recorder> Recorder::start(core::RecordConfig config, std::function<void()> on_picture_wait,
                                      std::stop_token cancel) {
  core::thread_role::may_wait("Recorder::start");
  if (auto v = config.validate(); !v) return core::fail(v.error());
  if (auto ok = core::output_target::check_file(config.output_path); !ok) return core::fail(ok.error());
  if (auto made = make_output_folder(config.output_path); !made) return core::fail(made.error());
  // Taken, with every check of it, before anything starts: a second recording of the same file, a name
  // that leaves no room for what is written beside it, are refused here with the reason.
  auto place = mux::fmp4::reserve(config.output_path);
  if (!place) return core::fail(place.error());

  const auto gop_ms = gop_millis(config.video_config.keyframe_interval_s);
  if (config.segment_millis < gop_ms) {
    log::info(kTarget, "關鍵格間隔長於分段長度，錄製時會在分段邊界主動要求關鍵格",
              {log::field("gop_ms", gop_ms), log::field("segment_millis", config.segment_millis)});
  }

  auto frequency = core::clock::counter_frequency();
  if (!frequency) return core::fail(frequency.error());
  if (!config.target && !config.capture_system && !config.capture_mic) {
    return core::fail(core::EngineError::bad_config("只錄聲音時至少要開啟一條音軌"));
  }

  auto shared = make_shared_state(config);
  auto [sender, receiver] = make_channel<WriterMsg>(kWriterChannelCapacity);
  Recorder rec;
  rec.shared_ = shared;
  rec.writer_cut_ = receiver.sender_cut();
  // The source opens and the sound devices open side by side, each by a bound of its own; the first
  // picture's bound starts once the source is open.
  const auto open_by =
      std::chrono::steady_clock::now() + (config.target ? first_picture::open_limit(*config.target) : kDeviceOpenWait);
  const auto picture = config.target ? std::make_shared<first_picture::Signal>() : nullptr;
  // Ends the source's opening (a display server, portal or stream still coming up) when the start is
  // called off or gives up.
  std::stop_source opening;
  const AudioThreads audio = spawn_audio(config, sender, shared, rec.capture_threads_);
  if (picture) spawn_video(config, sender, shared, picture, open_by, opening.get_token(), rec.capture_threads_);
  const auto end_start = [&](core::EngineError why) -> core::Result<Recorder> {
    opening.request_stop();
    rec.give_up(cancel.stop_requested());
    return core::fail(std::move(why));
  };
  {
    // A caller that calls the start off wakes every wait below at once.
    const std::stop_callback called_off(cancel, [&] {
      // The word comes first: a source that gives up on being called off says so in its own words.
      if (picture) picture->report(core::fail(first_picture::stopped_before_start()));
      opening.request_stop();
      shared->request_stop();
    });
    // The recording starts once its sound devices are open (a device that takes longer joins late) and
    // its source has shown a live picture: a file never opens on a picture held while the source started.
    shared->start_gate.wait_devices(kDeviceOpenWait);
    if (picture) {
      if (auto shown = await_picture(*picture, *config.target, open_by, on_picture_wait); !shown) {
        return end_start(shown.error());
      }
    }
  }
  if (cancel.stop_requested()) return end_start(first_picture::stopped_before_start());
  const std::int64_t start_time =
      core::clock::mul_div(core::clock::counter_now(), core::clock::kTicksPerSecond, *frequency);
  // A sound-only recording's elapsed time counts from here too: it is the length its tracks get.
  shared->started = std::chrono::steady_clock::now();
  shared->start_gate.open(start_time);
  rec.start_time_ = start_time;
  // An outside stimulus checks where its sound and picture land against this instant.
  log::debug(kTarget, "錄製起點", {log::field("monotonic_100ns", start_time)});
  sender.reset();

  rec.writer_ = std::make_unique<WriterHandle>();
  rec.writer_->thread = spawn_writer(config, std::move(*place), std::move(receiver), audio, shared, start_time,
                                      rec.file_stage_, rec.writer_->result);
  return rec;
}

Recorder::Recorder(Recorder&&) noexcept = default;

Recorder& Recorder::operator=(Recorder&& other) noexcept {
  if (this != &other) {
    abandon();
    capture_threads_ = std::move(other.capture_threads_);
    shared_ = std::move(other.shared_);
    writer_cut_ = std::move(other.writer_cut_);
    file_stage_ = std::move(other.file_stage_);
    writer_ = std::move(other.writer_);
    stopped_ = std::move(other.stopped_);
    start_time_ = other.start_time_;
  }
  return *this;
}

Recorder::~Recorder() { abandon(); }

void Recorder::give_up(bool called_off) {
  shared_->request_stop();
  // A caller that called the start off wants it ended at once: its threads end by themselves.
  join_until(capture_threads_, std::chrono::steady_clock::now() + (called_off ? std::chrono::milliseconds{0} : kGiveUpJoin));
}

void Recorder::abandon() {
  if (capture_threads_.empty() && !writer_) return;
  log::warn(kTarget, "錄製工作階段未經 stop 就被丟棄，最後一個分段可能遺失");
  if (shared_) shared_->request_stop();
  end_capture(std::chrono::steady_clock::now());
  if (writer_) writer_->thread.join();
  writer_.reset();
}

void Recorder::end_capture(std::chrono::steady_clock::time_point asked) {
  std::vector<std::string> silent;
  for (auto& c : capture_threads_) {
    if (c.thread.join_unless_stuck(asked + kStopAnswer, kStopAnswer, asked + kWorkingEnd)) continue;
    log::warn(kTarget, "來源在停止後沒有回應，檔案不等它就收尾",
              {log::field("thread", c.thread.name()), log::field("source", c.source)});
    c.thread.linger(asked + kEndBound);
    if (std::find(silent.begin(), silent.end(), c.source) == silent.end()) silent.push_back(c.source);
  }
  capture_threads_.clear();
  if (silent.empty()) return;
  {
    std::lock_guard lock(shared_->status_mu);
    shared_->status.not_answering = std::move(silent);
  }
  shared_->left_behind.store(true);
  writer_cut_.cut();
}

RecordingStatus Recorder::status() const {
  RecordingStatus st;
  {
    std::lock_guard lock(shared_->status_mu);
    st = shared_->status;
  }
  st.system_peak = shared_->system_control.take_peak();
  st.mic_peak = shared_->mic_control.take_peak();
  if (shared_->audio_only && st.state <= RecordingState::Finishing) {
    const auto now = std::chrono::steady_clock::now();
    st.elapsed = now > shared_->started ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - shared_->started)
                                        : std::chrono::nanoseconds{0};
  }
  if (st.mic_state == MicState::On || st.mic_state == MicState::Muted) {
    st.mic_state = shared_->mic_control.muted() ? MicState::Muted : MicState::On;
  }
  return st;
}

std::chrono::steady_clock::time_point Recorder::started_at() const { return shared_->started; }

void Recorder::set_mic_muted(bool muted) {
  shared_->mic_control.set_muted(muted);
  std::lock_guard lock(shared_->status_mu);
  auto& s = shared_->status.mic_state;
  if (s == MicState::On || s == MicState::Muted) s = muted ? MicState::Muted : MicState::On;
}

void Recorder::end_after(std::chrono::nanoseconds length) {
  const std::int64_t units = std::max<std::int64_t>(length.count(), 0) / 100;
  // Saturates: a length past the clock's range is no instant that has come.
  const std::int64_t at = units > std::numeric_limits<std::int64_t>::max() - start_time_
                              ? std::numeric_limits<std::int64_t>::max()
                              : start_time_ + units;
  shared_->end_at(at);
}

core::Result<mux::fmp4::FinishSummary> Recorder::stop() {
  core::thread_role::may_wait("Recorder::stop");
  if (stopped_) return *stopped_;
  {
    std::lock_guard lock(shared_->status_mu);
    auto& state = shared_->status.state;
    if (state == RecordingState::Starting || state == RecordingState::Recording) state = RecordingState::Finishing;
  }
  shared_->request_stop();
  end_capture(std::chrono::steady_clock::now());
  auto writer = std::move(writer_);
  writer->thread.join();
  stopped_ = std::move(*writer->result);
  if (!*stopped_) return *stopped_;
  std::lock_guard lock(shared_->status_mu);
  shared_->status.bytes_written = (*stopped_)->bytes;
  shared_->status.segments = (*stopped_)->segments;
  shared_->status.state = finished_unless_failed(shared_->status.state);
  return *stopped_;
}

}  // namespace qor::record
