#include "qor-record/mixer.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <thread>

#include "qor-audio/track.hpp"
#include "qor-core/clock.hpp"
#include "qor-core/log.hpp"

namespace qor::record::mixer {

namespace {
constexpr std::string_view kTarget = "qor_record::mixer";
// How long after the stop the mix waits at most for its inputs' last sound. They wait a moment for the
// sound still in transit and then carry their tracks to the stop, which a thread starved by a busy
// machine may take seconds to do; one that hangs goes quiet and is given up sooner (the bus tells).
constexpr std::chrono::seconds kInputsWait{30};
constexpr std::chrono::milliseconds kPumpInterval{20};

void fail_track(MixerJob& job, const core::EngineError& e) {
  log::warn(kTarget, "混合軌結束（錄製繼續）", {log::field("error", e.to_string())});
  job.sender.send(TrackFailed{job.slot, e.to_string()});
}

// The mix frames up to the recording's stop instant: the inputs may have fed the mix past it before
// the stop was known.
std::uint64_t recorded_frames(RecorderShared& shared, std::uint64_t drained) {
  const auto stop = shared.stopped_at();
  if (!stop) return drained;
  const std::int64_t length = *stop - shared.start_gate.wait_start();
  if (length <= 0) return 0;
  const auto end = static_cast<std::uint64_t>(
      core::clock::mul_div(length, ::qor::audio::mix::MIX_RATE, core::clock::kTicksPerSecond));
  return std::min(drained, end);
}

}  // namespace

void report_late_sound(const ::qor::audio::mix::MixBus& bus, const std::string& track) {
  const auto late = bus.late_frames();
  if (std::all_of(late.begin(), late.end(), [](std::uint64_t f) { return f == 0; })) return;
  const auto ms = [&](std::size_t i) { return i < late.size() ? late[i] * 1000 / ::qor::audio::mix::MIX_RATE : 0; };
  // An input whose sound came more than the mix's allowance late is missing from the mix for that
  // stretch, though its own track keeps it.
  log::warn(kTarget, "混合軌漏掉了來得太晚的聲音",
            {log::field("track", track), log::field("system_ms", ms(0)), log::field("mic_ms", ms(1)),
             log::field("allowance_ms", kLiveAllowanceFrames * 1000 / ::qor::audio::mix::MIX_RATE)});
}

core::Result<bool> pump(const ::qor::audio::mix::MixBus& bus, std::uint64_t allowance, ::qor::audio::aac::AacEncoder& encoder,
                        MixState& state, WriterSender& sender, std::uint64_t slot) {
  while (auto block = bus.drain(allowance)) {
    for (float s : block->samples) {
      if (!std::isnan(s)) state.peak = std::max(state.peak, std::fabs(s));
    }
    state.pcm.clear();
    ::qor::audio::track::append_pcm16(block->samples, state.pcm);
    if (auto s = encoder.encode(state.pcm, block->start_frame); !s) return core::fail(s.error());
    state.samples = block->start_frame + block->samples.size() / 2;
    if (auto d = encoder.drain_output(); !d) return core::fail(d.error());
    auto& pending = encoder.pending();
    std::move(pending.begin(), pending.end(), std::back_inserter(state.frames));
    pending.clear();
    if (!send_audio_frames(state.frames, sender, slot)) return false;
  }
  return true;
}

void run(MixerJob job) {
  auto encoder = ::qor::audio::aac::AacEncoder::create(::qor::audio::mix::MIX_RATE, 2, job.bitrate_kbps);
  if (!encoder) return fail_track(job, encoder.error());
  if (!job.sender.send(AudioReady{job.slot, encoder->asc(), job.track_name, encoder->sample_rate(), 2, encoder->priming()})) return;
  log::info(kTarget, "混合軌就緒", {log::field("track", job.track_name), log::field("rate", encoder->sample_rate())});

  MixState state;
  // The device tracks go on delivering for a moment after the stop; the mix ends after they do.
  std::optional<std::chrono::steady_clock::time_point> give_up;
  for (;;) {
    if (!give_up && job.shared->stop_requested()) give_up = std::chrono::steady_clock::now() + kInputsWait;
    if (give_up && job.bus.inputs_closed()) break;
    if (give_up && (job.bus.input_gone_quiet() || std::chrono::steady_clock::now() >= *give_up)) {
      log::warn(kTarget, "混合軌等不到音軌收尾，先行結束", {log::field("track", job.track_name)});
      break;
    }
    auto more = pump(job.bus, kLiveAllowanceFrames, *encoder, state, job.sender, job.slot);
    if (!more) return fail_track(job, more.error());
    if (!*more) return;
    std::this_thread::sleep_for(kPumpInterval);
  }
  auto last = pump(job.bus, 0, *encoder, state, job.sender, job.slot);
  if (!last) return fail_track(job, last.error());
  if (auto s = encoder->finish(state.frames); !s) return fail_track(job, s.error());
  // Ahead of the last frames, so that they are cut to it while the file still holds them back.
  job.sender.send(TrackEnd{job.slot, recorded_frames(*job.shared, state.samples)});
  send_audio_frames(state.frames, job.sender, job.slot);
  report_late_sound(job.bus, job.track_name);
  const std::string peak_db = ::qor::audio::track::peak_db_text(state.peak);
  log::info(kTarget, "混合軌收尾完成",
            {log::field("track", job.track_name), log::field("samples", state.samples), log::field("peak_db", peak_db)});
}

}  // namespace qor::record::mixer
