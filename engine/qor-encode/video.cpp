#include "qor-encode/video.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "qor-core/clock.hpp"
#include "qor-core/log.hpp"
#include "qor-encode/backend.hpp"
#include "qor-encode/vaapi_encoder.hpp"
#include "qor-encode/x264_encoder.hpp"

namespace qor::encode::video {
namespace {

using capture::surface::Nv12Texture;
using core::EngineError;

constexpr std::string_view kTarget = "qor_encode::video";

bool is_parameter_set(Codec codec, std::uint8_t header) {
  switch (codec) {
    case Codec::H264: {
      const int type = header & 0x1f;
      return type == 7 || type == 8;
    }
    case Codec::Hevc: {
      const int type = (header >> 1) & 0x3f;
      return type >= 32 && type <= 34;
    }
    case Codec::Av1: return false;
  }
  return false;
}

}  // namespace

// quality-vs-speed → libx264 preset. Measured with bench/encode_bench (NV12 of a scrolling detailed
// texture, QP 23, encoder pinned to 2 CPUs; best runs on a shared 8-CPU machine; with other builds
// running on the same two CPUs the chosen row fell to 58..91 fps at 1080p):
//   value    preset + x264 params        1280x720 fps   1920x1080 fps   kbit/frame at 1080p
//   0..49    ultrafast, 8x8dct           ~277           ~132            ~578
//   50..79   ultrafast, 8x8dct, cabac    ~200           ~109            ~411
//   80..89   superfast                   ~137           ~71             ~408
//   90..100  veryfast                    ~103           ~47             ~393
// The recorder always asks for 70, which must keep 1080p60 on two cores with room left for
// capture, compositing, audio and muxing: 60 fps takes about half of them. 8x8dct makes every row
// High profile (plain ultrafast is Constrained Baseline). Scene cuts never insert keyframes.
X264Preset x264_preset_for(std::uint32_t quality_vs_speed) {
  if (quality_vs_speed < 50) return {"ultrafast", "scenecut=0:8x8dct=1"};
  if (quality_vs_speed < 80) return {"ultrafast", "scenecut=0:8x8dct=1:cabac=1"};
  if (quality_vs_speed < 90) return {"superfast", "scenecut=0"};
  return {"veryfast", "scenecut=0"};
}

std::int64_t frame_duration(std::uint32_t fps_num, std::uint32_t fps_den) {
  return core::clock::mul_div(fps_den, 10'000'000, std::max<std::uint32_t>(fps_num, 1));
}

std::uint32_t output_bit_rate(Codec codec, std::uint32_t width, std::uint32_t height, std::uint32_t fps_num,
                              std::uint32_t fps_den) {
  const double fps = static_cast<double>(fps_num) / std::max<std::uint32_t>(fps_den, 1);
  const double base = static_cast<double>(std::uint64_t{width} * height) * fps * 0.08;
  const double factor = codec == Codec::H264 ? 1.0 : codec == Codec::Hevc ? 0.7 : 0.6;
  return static_cast<std::uint32_t>(std::clamp(base * factor, 1'000'000.0, 800'000'000.0));
}

std::uint32_t gop_size(std::uint32_t fps_num, std::uint32_t fps_den, float keyframe_interval_s) {
  const double frames =
      static_cast<double>(fps_num) / std::max<std::uint32_t>(fps_den, 1) * static_cast<double>(keyframe_interval_s);
  if (!(frames >= 1.0)) return 1;  // also a non-number
  if (frames >= 1000.0) return 1000;
  return static_cast<std::uint32_t>(std::round(frames));
}

std::uint32_t kbps_to_bps(std::uint32_t kbps) {
  const std::uint64_t bps = std::uint64_t{kbps} * 1000;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(bps, std::numeric_limits<std::uint32_t>::max()));
}

std::vector<std::uint8_t> parameter_sets(Codec codec, std::span<const std::uint8_t> annex_b) {
  std::vector<std::uint8_t> out;
  const std::size_t n = annex_b.size();
  std::size_t i = 0;
  auto start_code_at = [&](std::size_t p) {
    return p + 3 <= n && annex_b[p] == 0 && annex_b[p + 1] == 0 && annex_b[p + 2] == 1;
  };
  while (i < n && !start_code_at(i)) ++i;
  while (i < n) {
    const std::size_t begin = i + 3;
    std::size_t end = begin;
    while (end < n && !start_code_at(end)) ++end;
    std::size_t next = end;
    // A four-byte start code's leading zero (and any trailing zero bytes) belongs to no NAL unit.
    while (end > begin && annex_b[end - 1] == 0) --end;
    if (end > begin && is_parameter_set(codec, annex_b[begin])) {
      out.insert(out.end(), {0, 0, 0, 1});
      out.insert(out.end(), annex_b.begin() + static_cast<std::ptrdiff_t>(begin),
                 annex_b.begin() + static_cast<std::ptrdiff_t>(end));
    }
    i = next;
  }
  return out;
}

struct VideoEncoder::State {
  std::string name;
  std::unique_ptr<backend::Backend> backend;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t submitted = 0;
  std::uint64_t produced = 0;
  bool hardware = false;
  bool keyframe_requested = false;
  // Whether the encoder took the canvas submitted last: a map only describes changes since that one.
  bool previous_taken = true;
  bool finishing = false;
  bool drained = false;
};

namespace {

// Builds and opens one candidate; the error says why it cannot be used.
core::Result<std::unique_ptr<VideoEncoder::State>> open_candidate(const caps::EncoderCandidate& candidate,
                                                                  const core::VideoConfig& config,
                                                                  KeyframePlacement keyframes) {
  auto s = std::make_unique<VideoEncoder::State>();
  if (candidate.hardware) {
    auto opened = vaapi_encoder::VaapiEncoder::create(candidate, config, keyframes);
    if (!opened) return core::fail(opened.error());
    s->backend = std::move(*opened);
  } else {
    auto opened = x264_encoder::X264Encoder::create(config, keyframes);
    if (!opened) return core::fail(opened.error());
    s->backend = std::move(*opened);
  }
  s->name = candidate.name;
  s->hardware = candidate.hardware;
  s->width = config.width;
  s->height = config.height;
  return s;
}

}  // namespace

VideoEncoder::VideoEncoder(std::unique_ptr<State> state) : s_(std::move(state)) {}
VideoEncoder::VideoEncoder(VideoEncoder&&) noexcept = default;
VideoEncoder& VideoEncoder::operator=(VideoEncoder&&) noexcept = default;

VideoEncoder::~VideoEncoder() {
  if (s_ && s_->submitted > 0 && !s_->drained) {
    log::warn(kTarget, "編碼器未經 finish 就被銷毀，末尾畫格可能遺失",
              {log::field("submitted", s_->submitted), log::field("produced", s_->produced)});
  }
}

namespace {

core::Status check_canvas(const core::VideoConfig& config) {
  if (config.width == 0 || config.height == 0 || config.width % 2 != 0 || config.height % 2 != 0) {
    return core::fail(EngineError::bad_config("編碼器畫布必須是非零偶數尺寸"));
  }
  return {};
}

}  // namespace

core::Result<VideoEncoder> VideoEncoder::create(const capture::surface::RenderDevice& device,
                                                const core::VideoConfig& config, KeyframePlacement keyframes) {
  if (auto ok = check_canvas(config); !ok) return core::fail(ok.error());
  auto candidates = caps::encoder_candidates(config.codec, config.backend);
  if (!candidates) return core::fail(candidates.error());
  return create_from_candidates(std::move(*candidates), caps::render_node_vendor(device.render_node), config,
                                keyframes);
}

core::Result<VideoEncoder> VideoEncoder::create_from_candidates(std::vector<caps::EncoderCandidate> candidates,
                                                                std::string_view adapter_vendor,
                                                                const core::VideoConfig& config,
                                                                KeyframePlacement keyframes) {
  if (auto ok = check_canvas(config); !ok) return core::fail(ok.error());
  if (candidates.empty()) return core::fail(caps::no_encoder_error(config.codec, config.backend));
  log::route_ffmpeg_log();
  caps::sort_candidates(candidates, adapter_vendor);

  std::optional<EngineError> last_error;
  for (const auto& candidate : candidates) {
    auto opened = open_candidate(candidate, config, keyframes);
    if (!opened) {
      log::debug(kTarget, "編碼器不可用，換下一個",
                 {log::field("encoder", candidate.name), log::field("error", opened.error().to_string())});
      last_error = opened.error();
      continue;
    }
    const double fps = static_cast<double>(config.fps_num) / std::max<std::uint32_t>(config.fps_den, 1);
    log::info(kTarget, "編碼器就緒",
              {log::field("encoder", candidate.name), log::field("hardware", candidate.hardware),
               log::field("codec", core::codec_display(config.codec)),
               log::field("canvas", core::Size{config.width, config.height}), log::field("fps", fps),
               log::field("rate", core::debug_string(config.rate_control))});
    if (!candidate.hardware) {
      log::warn(kTarget, "目前使用軟體編碼。每一格都由 CPU 壓縮，高解析度高格率下 CPU 會成為瓶頸");
    }
    return VideoEncoder(std::move(*opened));
  }
  return core::fail(*last_error);
}

core::Status VideoEncoder::submit(const Nv12Texture& texture, std::int64_t time, const core::BlockChanges* changes) {
  State& s = *s_;
  if (s.finishing) return core::fail(EngineError::other("已經開始收尾，不能再送新畫格"));
  // The encoder reads the full canvas: a smaller or unbacked texture would be read past its end.
  const std::size_t needed = texture.y_pitch * s.height + texture.uv_pitch * (s.height / 2);
  if (texture.width != s.width || texture.height != s.height || !texture.bytes || texture.y_pitch < s.width ||
      texture.uv_pitch < s.width || texture.bytes->size() < needed) {
    s.previous_taken = false;
    return core::fail(EngineError::other(fmt::format("畫格尺寸 {} 與編碼器畫布 {} 不符",
                                                     core::Size{texture.width, texture.height},
                                                     core::Size{s.width, s.height})));
  }
  ++s.submitted;
  // After a canvas the encoder never took, "unchanged" would compare with a picture it has not got.
  const core::BlockChanges* usable = s.previous_taken ? changes : nullptr;
  auto taken = s.backend->submit(texture, time, std::exchange(s.keyframe_requested, false), usable);
  s.previous_taken = taken.has_value();
  return taken;
}

core::Status VideoEncoder::poll(std::vector<EncodedPacket>& out) {
  State& s = *s_;
  if (s.drained) return {};
  const std::size_t before = out.size();
  auto polled = s.backend->poll(out);
  s.produced += out.size() - before;
  return polled;
}

void VideoEncoder::request_keyframe() { s_->keyframe_requested = true; }

core::Status VideoEncoder::finish(std::vector<EncodedPacket>& out) {
  State& s = *s_;
  if (s.drained) return {};
  s.finishing = true;
  const std::size_t before = out.size();
  auto finished = s.backend->finish(out);
  s.produced += out.size() - before;
  if (!finished) return finished;
  s.drained = true;
  const std::uint64_t dropped = s.backend->dropped();
  log::info(kTarget, "編碼收尾完成",
            {log::field("encoder", s.name), log::field("submitted", s.submitted), log::field("produced", s.produced),
             log::field("dropped", dropped)});
  // Frames the encoder was too slow for are counted apart; what is lost beyond them is a fault.
  if (s.produced + dropped < s.submitted) {
    log::warn(kTarget, "送入與產出的畫格數不一致", {log::field("lost", s.submitted - s.produced - dropped)});
  }
  return {};
}

const std::string& VideoEncoder::name() const { return s_->name; }
bool VideoEncoder::hardware() const { return s_->hardware; }
const std::vector<std::uint8_t>& VideoEncoder::sequence_header() const { return s_->backend->sequence_header(); }
std::uint64_t VideoEncoder::dropped() const { return s_->backend->dropped(); }
std::uint64_t VideoEncoder::copied() const { return s_->backend->copied(); }

}  // namespace qor::encode::video
