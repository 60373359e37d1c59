// Start → first encoded frame of a 1080p60 recording with its two sound tracks, as the file shows it:
// the video track's first time on the recording clock, where the sound starts at 0. The reported
// time is that delay. Needs an X display and a sound server, and is meant to run on two cores:
//   scripts/test-env taskset -c 0,1 build/bench/start_bench
// The mean is of warm starts; `first_ms` is the process's first recording, which meets everything cold
// as a user's first recording does (run one benchmark per process, with --benchmark_filter, to see it
// for each target).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>

#include "qor-capture/enumerate.hpp"
#include "qor-core/av.hpp"
#include "qor-record/recorder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace qor;

core::RecordConfig config_for(core::CaptureTarget target, const fs::path& output) {
  core::RecordConfig c;
  c.output_path = output;
  c.target = std::move(target);
  c.capture_system = true;
  c.capture_mic = true;
  c.mixed_track = true;
  c.segment_millis = 1000;
  c.video_config.width = 1920;
  c.video_config.height = 1080;
  c.video_config.fps_num = 60;
  c.video_config.fps_den = 1;
  c.video_config.keyframe_interval_s = 1.0f;
  c.video_config.backend = core::EncoderBackend::Software;
  c.video_config.rate_control = core::RateCqp{20};
  c.video_config.crop.reset();
  return c;
}

// Seconds from the recording's start to its first picture; negative when the file has none.
double first_picture_seconds(const fs::path& file) {
  auto input = core::av::open_input(file);
  if (!input) return -1.0;
  for (unsigned i = 0; i < (*input)->nb_streams; ++i) {
    const AVStream* s = (*input)->streams[i];
    if (s->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || s->start_time == AV_NOPTS_VALUE) continue;
    return static_cast<double>(s->start_time) * av_q2d(s->time_base);
  }
  return -1.0;
}

void measure(benchmark::State& state, const core::CaptureTarget& target) {
  const fs::path dir = fs::temp_directory_path() / ("quorin-start-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "start.mp4";
  static bool first_in_process = true;
  std::optional<double> first;
  for (auto _ : state) {
    auto recorder = record::Recorder::start(config_for(target, file));
    if (!recorder) {
      state.SkipWithError(recorder.error().to_string().c_str());
      break;
    }
    std::this_thread::sleep_for(1500ms);
    if (auto summary = recorder->stop(); !summary) {
      state.SkipWithError(summary.error().to_string().c_str());
      break;
    }
    const double seconds = first_picture_seconds(file);
    if (seconds < 0.0) {
      state.SkipWithError("the recording has no picture");
      break;
    }
    state.SetIterationTime(seconds);
    if (!first) first = seconds;
  }
  if (first && std::exchange(first_in_process, false)) state.counters["first_ms"] = *first * 1000.0;
  fs::remove_all(dir);
}

void BM_StartToFirstFrame_TestPattern(benchmark::State& state) {
  measure(state, core::TestPatternTarget{1920, 1080});
}
BENCHMARK(BM_StartToFirstFrame_TestPattern)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// The whole X screen, read through shared memory like a monitor.
void BM_StartToFirstFrame_Screen(benchmark::State& state) {
  auto monitors = capture::enumerate::list_monitors();
  if (!monitors || monitors->empty()) {
    for (auto _ : state) state.SkipWithError("no X display");
    return;
  }
  core::MonitorInfo screen = monitors->front();
  screen.rect = core::Rect{0, 0, 1920, 1080};
  measure(state, screen);
}
BENCHMARK(BM_StartToFirstFrame_Screen)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
