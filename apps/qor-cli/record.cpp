// The record and audio commands: a recording of fixed length with a live progress line.

#include <cmath>

#include <fmt/format.h>

#include "qor-cli/commands.hpp"
#include "qor-cli/finish.hpp"
#include "qor-cli/interrupt.hpp"
#include "qor-cli/recording_common.hpp"
#include "qor-cli/source.hpp"
#include "qor-record/first_picture.hpp"
#include "qor-record/recorder.hpp"

namespace qor::cli {

namespace {

using namespace std::chrono_literals;

core::RecordConfig console_defaults() {
  core::RecordConfig c;
  c.audio_sample_rate = 48000;
  c.audio_bitrate_kbps = 192;
  c.audio_channels = 2;
  c.mixed_track = true;
  c.segment_millis = 1000;
  c.fsync = true;
  c.video_config.crop.reset();
  c.video_config.rate_control = core::RateCqp{20};
  c.video_config.include_cursor = true;
  c.video_config.hide_capture_border = true;
  c.video_config.policy = core::ScalePolicy::Fit;
  c.system_track_name = "系統音效";
  c.mic_track_name = "麥克風";
  c.mix_track_name = "混合";
  c.audio_only_label = "只錄聲音";
  return c;
}

double megabytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

double level_db(float peak) {
  if (!(peak > 0.0f)) return -60.0;
  return std::max(20.0 * std::log10(static_cast<double>(peak)), -60.0);
}

// The recording the record command asks for: the source's size rounded down to even, the overlays it
// names, the microphone recorded but muted unless asked for.
core::RecordConfig record_config(const RecordArgs& args, const ResolvedSource& source,
                                 const std::filesystem::path& output) {
  auto config = console_defaults();
  config.output_path = output;
  config.capture_system = !args.no_audio;
  config.capture_mic = true;
  config.video_config.width = source.size.width & ~1u;
  config.video_config.height = source.size.height & ~1u;
  config.video_config.fps_num = args.fps;
  config.video_config.fps_den = 1;
  config.video_config.keyframe_interval_s = 1.0f;
  config.video_config.codec = to_codec(args.codec);
  config.video_config.backend = args.software ? core::EncoderBackend::Software : core::EncoderBackend::Auto;
  if (args.watermark) {
    config.watermark = core::WatermarkConfig{*args.watermark, core::WatermarkSizeOriginal{},
                                             core::Placement{2.0f, 2.0f, core::Anchor::BottomRight, core::MarginUnit::Percent},
                                             1.0f};
  }
  if (args.camera) {
    config.camera = core::CameraConfig{std::nullopt,
                                       core::Placement{2.0f, 2.0f, core::Anchor::BottomLeft, core::MarginUnit::Percent},
                                       30.0f};
  }
  if (args.effects) {
    config.highlight = core::HighlightConfig{90, 0.45f, {255, 216, 58}};
    config.click_left = core::ClickConfig{500ms, 120, 6, {229, 72, 76}};
    config.click_right = core::ClickConfig{500ms, 120, 6, {76, 154, 229}};
  }
  config.target = source.target;
  config.system_gain = args.gain;
  config.mic_gain = args.gain;
  config.system_muted = false;
  config.mic_muted = !args.mic;
  return config;
}

// The sound-only recording as the audio command asks for it.
core::RecordConfig audio_config(const AudioArgs& args, const std::filesystem::path& output) {
  auto config = console_defaults();
  config.output_path = output;
  config.capture_system = !args.no_system;
  config.capture_mic = !args.no_mic;
  config.video_config.width = 640;
  config.video_config.height = 360;
  config.video_config.fps_num = 60;
  config.video_config.fps_den = 1;
  config.video_config.keyframe_interval_s = 2.0f;
  config.video_config.codec = core::Codec::H264;
  config.video_config.backend = core::EncoderBackend::Auto;
  config.system_gain = args.gain;
  config.mic_gain = args.gain;
  config.system_muted = false;
  config.mic_muted = args.no_mic;
  return config;
}

// Whether any sound track still takes sound from its device. Once none does (the sound server died,
// every device was unplugged), a sound-only recording has nothing more to record.
bool sound_live(const record::RecordingStatus& st) {
  return st.system_active || st.mic_state == record::MicState::On || st.mic_state == record::MicState::Muted;
}

// Seconds of sound in the longest track of a file recorded at the console's rate.
double sound_seconds(const mux::fmp4::FinishSummary& summary) {
  std::uint64_t frames = 0;
  for (const auto n : summary.samples) frames = std::max(frames, n);
  return static_cast<double>(frames) * 1024.0 / 48000.0;
}

// What an interrupt before anything was written says, whether it came during the start or after it.
constexpr std::string_view kRecordInterrupted = "錄製還沒寫入任何內容就被中斷，未產生檔案";
constexpr std::string_view kAudioInterrupted = "錄音還沒寫入任何內容就被中斷，未產生檔案";

// A start called off by an interrupt is said as what it is, not as a failure of the start.
CliError start_failure(std::string_view context, std::string_view interrupted, const core::EngineError& error) {
  if (record::first_picture::is_stopped_before_start(error)) return CliError::msg(std::string(interrupted));
  return CliError::context(std::string(context), error);
}

// `seconds` as a length on the clock, saturated.
std::chrono::nanoseconds length_of(std::uint64_t seconds) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000'000);
  return seconds >= kMax ? std::chrono::nanoseconds::max() : std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

void print_leftover_journal(const std::filesystem::path& output) {
  if (auto note = leftover_journal_note(output)) print(*note);
}

// The canvas takes the source's size: only a desktop's dialog that reports none leaves it unknown.
std::expected<ResolvedSource, CliError> record_source(const RecordArgs& args, const SourceAccess& access) {
  auto picked = find_source(args.window, args.test_pattern, true, args.capture, access);
  if (picked && (picked->size.width == 0 || picked->size.height == 0)) {
    return std::unexpected(CliError::msg("桌面沒有告知分享畫面的尺寸，無法決定錄影的畫面大小"));
  }
  return picked;
}

}  // namespace

Outcome record_command(const RecordArgs& args) { return record_command(args, SourceAccess::system()); }

Outcome record_command(const RecordArgs& args, const SourceAccess& access) {
  const auto output = args.output ? *args.output : default_recording_path("mp4");
  if (auto ok = prepare_output(output); !ok) return ok;
  auto source = record_source(args, access);
  if (!source) return std::unexpected(source.error());

  auto config = record_config(args, *source, output);

  // Where a second Ctrl+C leaves what was recorded; the first says so. It outlives the watch that prints it.
  const auto writes_into = mux::fmp4::written_at(output);
  const std::string notice = interrupt_notice(output, writes_into);
  InterruptWatch interrupt;
  print(fmt::format("錄製中 → {}\n", path_text(output)));
  // The recording begins with the source's first live picture; a screen-cast stream can take seconds, and
  // Ctrl+C meanwhile calls the start off.
  auto recorder = interrupt.cancellable([&](std::stop_token cancel) {
    return record::Recorder::start(
        std::move(config), [] { print("等待畫面來源的第一個畫面……\n"); }, std::move(cancel));
  });
  if (!recorder) return std::unexpected(start_failure("開始錄製失敗", kRecordInterrupted, recorder.error()));
  interrupt.set_notice(notice);
  watch_recording_file(interrupt, *recorder, output, writes_into);
  // The recording ends where it is due, however late this thread gets round to stopping it.
  recorder->end_after(length_of(args.duration));

  // The length asked for is recording time: a slow start on a busy machine must not eat into it. A length
  // of zero stops at once, and so does an interrupt.
  auto deadline = deadline_after(args.duration);
  bool encoder_shown = false;
  bool source_end_shown = false;
  bool running = args.duration == 0;
  while (!interrupt.requested() && (!running || std::chrono::steady_clock::now() < deadline)) {
    const auto st = recorder->status();
    if (!running && st.state != record::RecordingState::Starting) {
      running = true;
      // Counted from the recording's start instant, the one its tracks begin at, not from this poll.
      deadline = deadline_after(args.duration, recorder->started_at());
    }
    if (!encoder_shown && !st.encoder_name.empty()) {
      print(fmt::format("編碼器：{}（{}）\n", st.encoder_name, st.encoder_hardware ? "硬體" : "軟體"));
      encoder_shown = true;
    }
    if (st.state == record::RecordingState::Failed) {
      (void)recorder->stop();
      return std::unexpected(CliError::msg(st.error.value_or("未知錯誤")));
    }
    // The picture ends with its source (a closed window, sharing stopped by the desktop); the sound goes on
    // for the length asked for, as it does when a window closes, and the user is told why the picture stops.
    if (st.source_ended && !source_end_shown) {
      print(fmt::format("\n畫面來源已結束（{}），影像到此為止；聲音錄到指定長度\n", *st.source_ended));
      source_end_shown = true;
    }
    print(fmt::format("\r{}  {} 格  掉格 {}  補格 {}  落盤 {:.1f} MB  分段 {}   ", clock_text(st.elapsed), st.frames,
                      st.dropped, st.duplicated, megabytes(st.bytes_written), st.segments));
    // While the picture is still starting, the wait never runs past the instant the recording is due to
    // end: a start slower than the length asked for would otherwise stop it up to a whole poll late.
    interrupt.wait(running ? poll_wait(deadline)
                           : std::max(poll_wait(deadline_after(args.duration, recorder->started_at())), 10ms));
  }
  const auto final_status = recorder->status();
  auto summary = stop_showing_progress(*recorder, interrupt);
  if (!summary) return std::unexpected(CliError::context("收尾失敗", summary.error()));
  // A recording that wrote no file is a failure, not an empty success.
  if (summary->samples.empty()) {
    const auto silent = not_answering_line(recorder->status());
    const std::string reason =
        silent                      ? fmt::format("還沒寫入任何內容，未產生檔案；{}", *silent)
        : interrupt.requested()     ? std::string(kRecordInterrupted)
        : final_status.source_ended ? fmt::format("畫面來源在寫入任何內容前就結束了（{}），未產生檔案",
                                                  *final_status.source_ended)
                                    : "沒有可寫入的內容，未產生檔案";
    return std::unexpected(CliError::msg(final_status.error.value_or(reason)));
  }
  // Counted once the stop is done: the pictures that fill the recording to its end are in the file too.
  const auto written = recorder->status();
  print(fmt::format("\n完成：{} 格（掉格 {}、補格 {}）、{} 分段、{:.1f} MB\n", written.frames, written.dropped,
                    written.duplicated, summary->segments, megabytes(summary->bytes)));
  print(fmt::format("各軌 sample：{}\n", sample_list(summary->samples)));
  if (auto late = late_sound_line(written)) print(*late);
  if (auto silent = not_answering_line(written)) print(*silent + "\n");
  print_leftover_journal(output);
  return {};
}

Outcome audio_command(const AudioArgs& args) {
  if (args.no_system && args.no_mic) return std::unexpected(CliError::msg("兩條音軌都關掉的話就沒有東西可以錄了"));
  const auto output = args.output ? *args.output : default_recording_path("m4a");
  if (auto ok = prepare_output(output); !ok) return ok;
  auto config = audio_config(args, output);

  const auto writes_into = mux::fmp4::written_at(output);
  const std::string notice = interrupt_notice(output, writes_into);
  InterruptWatch interrupt;
  auto recorder = interrupt.cancellable(
      [&](std::stop_token cancel) { return record::Recorder::start(std::move(config), {}, std::move(cancel)); });
  if (!recorder) return std::unexpected(start_failure("開始錄音失敗", kAudioInterrupted, recorder.error()));
  interrupt.set_notice(notice);
  watch_recording_file(interrupt, *recorder, output, writes_into);
  recorder->end_after(length_of(args.duration));
  print(fmt::format("錄音中 → {}\n", path_text(output)));

  const auto deadline = deadline_after(args.duration, recorder->started_at());
  std::optional<std::chrono::nanoseconds> sound_ended;
  while (!interrupt.requested() && std::chrono::steady_clock::now() < deadline) {
    const auto st = recorder->status();
    if (st.state == record::RecordingState::Failed) {
      (void)recorder->stop();
      return std::unexpected(CliError::msg(fmt::format("錄音失敗：{}", st.error.value_or(""))));
    }
    if (st.state == record::RecordingState::Recording && !sound_live(st)) {
      sound_ended = st.elapsed;
      break;
    }
    print(fmt::format("\r{}  系統 {:>5.1f}  麥克風 {:>5.1f}   ", clock_text(st.elapsed), level_db(st.system_peak),
                      level_db(st.mic_peak)));
    interrupt.wait(poll_wait(deadline));
  }
  const auto final_status = recorder->status();
  auto summary = stop_showing_progress(*recorder, interrupt);
  if (!summary) return std::unexpected(CliError::context("收尾失敗", summary.error()));
  if (summary->samples.empty()) {
    // Stopped at once, the tracks were still opening their devices: that, not a missing device, is
    // why nothing was written.
    const std::string_view reason = interrupt.requested() ? kAudioInterrupted
                                    : args.duration == 0  ? "錄音長度是 0 秒：音軌還沒開好就停止了，未產生檔案"
                                                          : "沒有可用的音訊裝置，未產生檔案";
    return std::unexpected(CliError::msg(final_status.error.value_or(std::string(reason))));
  }
  // Shorter than asked for, and silent where the user expected sound: a failure, with what was kept.
  if (sound_ended) {
    print("\n");
    print_leftover_journal(output);
    return std::unexpected(CliError::msg(
        fmt::format("錄音失敗：所有音訊裝置都在 {} 中斷了，檔案只有前 {:.1f} 秒的聲音（失敗前錄下的部分已儲存）",
                    clock_text(*sound_ended), sound_seconds(*summary))));
  }
  print(fmt::format("\n完成：{} 分段、{:.1f} MB、各軌 sample {}\n", summary->segments, megabytes(summary->bytes),
                    sample_list(summary->samples)));
  if (auto late = late_sound_line(recorder->status())) print(*late);
  if (auto silent = not_answering_line(recorder->status())) print(*silent + "\n");
  print_leftover_journal(output);
  return {};
}

}  // namespace qor::cli
