#include "qor-encode/video.hpp"

#include "qor-core/av.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

#include "qor-core/clock.hpp"
#include "qor-core/handle.hpp"
#include "qor-core/log.hpp"

namespace qor::encode::video {
namespace {

using capture::surface::AlignedBytes;
using capture::surface::Nv12Texture;
using core::EngineError;

constexpr std::string_view kTarget = "qor_encode::video";
constexpr std::size_t kBacklogWarning = 8;

void free_buffer(AVBufferRef* b) { av_buffer_unref(&b); }
using ContextPtr = core::av::CodecContextPtr;
using core::av::FramePtr;
using core::av::PacketPtr;
using BufferPtr = core::Handle<AVBufferRef, free_buffer>;
using core::av::av_error;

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

// Sets one private option of the encoder; a refused value keeps the encoder's default.
void set_codec_value(AVCodecContext* ctx, const char* key, const std::string& value, std::string_view label) {
  const int r = av_opt_set(ctx->priv_data, key, value.c_str(), 0);
  if (r < 0) {
    log::debug(kTarget, "編碼器不支援此設定，使用驅動預設",
               {log::field("setting", label), log::field("error", core::av::av_error_text(r))});
  }
}

// libx264's "infinite" keyframe interval; hardware encoders take it as a GOP longer than any recording.
constexpr int kNoPeriodicKeyframes = 1 << 30;

struct QueuedFrame {
  Nv12Texture texture;
  std::int64_t time = 0;
  bool keyframe = false;
};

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
  std::deque<QueuedFrame> queue;
  std::vector<std::uint8_t> sequence_header;
  ContextPtr ctx;
  BufferPtr hw_frames;  // hardware encoders only
  PacketPtr packet;
  std::vector<EncodedPacket> ready;  // drained while making room for input, not yet polled
  Codec codec = Codec::H264;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int64_t frame_duration = 0;
  std::uint64_t submitted = 0;
  std::uint64_t produced = 0;
  bool hardware = false;
  bool keyframe_requested = false;
  bool finishing = false;
  bool drained = false;

  core::Result<FramePtr> make_frame(const QueuedFrame& entry);
  // Hands one frame (null: end of stream) to the encoder; false when it took neither input nor
  // gave output.
  core::Result<bool> send(const AVFrame* frame);
  core::Status feed_input();
  // One avcodec_receive_packet: 0 with a packet appended to `ready`, else its error code.
  int pull_output();
  // Takes every packet available now; the number taken, or the error.
  core::Result<std::size_t> drain_outputs();
  void learn_sequence_header(const AVPacket& pkt);
};

core::Result<FramePtr> VideoEncoder::State::make_frame(const QueuedFrame& entry) {
  FramePtr frame(av_frame_alloc());
  if (!frame) return core::fail(av_error(AVERROR(ENOMEM)));
  const Nv12Texture& t = entry.texture;
  // The frame shares the texture's bytes; the buffer keeps them alive as long as libavcodec holds it.
  auto* keep = new std::shared_ptr<AlignedBytes>(t.bytes);
  frame->buf[0] = av_buffer_create(
      t.bytes->data(), t.bytes->size(),
      [](void* opaque, std::uint8_t*) { delete static_cast<std::shared_ptr<AlignedBytes>*>(opaque); }, keep,
      AV_BUFFER_FLAG_READONLY);
  if (!frame->buf[0]) {
    delete keep;
    return core::fail(av_error(AVERROR(ENOMEM)));
  }
  frame->format = AV_PIX_FMT_NV12;
  frame->width = static_cast<int>(width);
  frame->height = static_cast<int>(height);
  frame->data[0] = const_cast<std::uint8_t*>(t.y_plane());
  frame->data[1] = const_cast<std::uint8_t*>(t.uv_plane());
  frame->linesize[0] = static_cast<int>(t.y_pitch);
  frame->linesize[1] = static_cast<int>(t.uv_pitch);
  frame->pts = entry.time;
  if (entry.keyframe) {
    frame->pict_type = AV_PICTURE_TYPE_I;
    frame->key_frame = 1;
  }
  if (!hw_frames) return frame;

  FramePtr hw(av_frame_alloc());
  if (!hw) return core::fail(av_error(AVERROR(ENOMEM)));
  if (int r = av_hwframe_get_buffer(hw_frames.get(), hw.get(), 0); r < 0) return core::fail(av_error(r));
  if (int r = av_hwframe_transfer_data(hw.get(), frame.get(), 0); r < 0) return core::fail(av_error(r));
  if (int r = av_frame_copy_props(hw.get(), frame.get()); r < 0) return core::fail(av_error(r));
  return hw;
}

core::Result<bool> VideoEncoder::State::send(const AVFrame* frame) {
  for (;;) {
    const int r = avcodec_send_frame(ctx.get(), frame);
    if (r >= 0 || (frame == nullptr && r == AVERROR_EOF)) return true;
    if (r != AVERROR(EAGAIN)) return core::fail(av_error(r));
    // Not accepting input now is flow control: take its output, then offer the input again.
    auto taken = drain_outputs();
    if (!taken) return core::fail(taken.error());
    if (*taken == 0) return false;
  }
}

core::Status VideoEncoder::State::feed_input() {
  while (!queue.empty()) {
    auto frame = make_frame(queue.front());
    if (!frame) {
      queue.pop_front();  // this frame is lost
      return core::fail(frame.error());
    }
    auto sent = send(frame->get());
    if (!sent) return core::fail(sent.error());
    if (!*sent) return {};  // nothing moved: the frame stays first in the queue for the next call
    queue.pop_front();
  }
  return {};
}

void VideoEncoder::State::learn_sequence_header(const AVPacket& pkt) {
  if (!sequence_header.empty()) return;
  if (ctx->extradata && ctx->extradata_size > 0) {
    sequence_header = parameter_sets(codec, {ctx->extradata, static_cast<std::size_t>(ctx->extradata_size)});
  }
  if (sequence_header.empty() && (pkt.flags & AV_PKT_FLAG_KEY)) {
    sequence_header = parameter_sets(codec, {pkt.data, static_cast<std::size_t>(pkt.size)});
  }
  if (!sequence_header.empty()) {
    log::debug(kTarget, "取得解碼器初始化資料", {log::field("bytes", sequence_header.size())});
  }
}

int VideoEncoder::State::pull_output() {
  const int r = avcodec_receive_packet(ctx.get(), packet.get());
  if (r < 0) return r;
  EncodedPacket out;
  out.data.assign(packet->data, packet->data + packet->size);
  out.pts = packet->pts == AV_NOPTS_VALUE ? 0 : packet->pts;
  out.dts = out.pts;
  out.duration = packet->duration > 0 ? packet->duration : frame_duration;
  out.keyframe = (packet->flags & AV_PKT_FLAG_KEY) != 0;
  ++produced;
  learn_sequence_header(*packet);
  av_packet_unref(packet.get());
  ready.push_back(std::move(out));
  return 0;
}

core::Result<std::size_t> VideoEncoder::State::drain_outputs() {
  std::size_t taken = 0;
  for (;;) {
    const int r = pull_output();
    if (r == 0) {
      ++taken;
      continue;
    }
    if (r == AVERROR(EAGAIN)) return taken;
    if (r == AVERROR_EOF) {
      drained = true;
      return taken;
    }
    return core::fail(av_error(r));
  }
}

namespace {

// The VAAPI device of the candidate's render node and a pool of NV12 surfaces on it.
core::Status set_up_vaapi(VideoEncoder::State& s, const caps::EncoderCandidate& candidate,
                          const core::VideoConfig& config) {
  AVCodecContext* ctx = s.ctx.get();
  AVBufferRef* device = nullptr;
  if (int r = av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, candidate.render_node.c_str(), nullptr, 0);
      r < 0) {
    return core::fail(av_error(r));
  }
  BufferPtr device_ref(device);
  s.hw_frames.reset(av_hwframe_ctx_alloc(device));
  if (!s.hw_frames) return core::fail(av_error(AVERROR(ENOMEM)));
  auto* frames = reinterpret_cast<AVHWFramesContext*>(s.hw_frames->data);
  frames->format = AV_PIX_FMT_VAAPI;
  frames->sw_format = AV_PIX_FMT_NV12;
  frames->width = ctx->width;
  frames->height = ctx->height;
  if (int r = av_hwframe_ctx_init(s.hw_frames.get()); r < 0) return core::fail(av_error(r));
  ctx->hw_frames_ctx = av_buffer_ref(s.hw_frames.get());
  if (!ctx->hw_frames_ctx) return core::fail(av_error(AVERROR(ENOMEM)));
  ctx->pix_fmt = AV_PIX_FMT_VAAPI;
  if (config.codec == Codec::H264) set_codec_value(ctx, "profile", "high", "profile");
  return {};
}

void set_up_x264(AVCodecContext* ctx) {
  ctx->pix_fmt = AV_PIX_FMT_NV12;
  const X264Preset preset = x264_preset_for(kQualityVsSpeed);
  set_codec_value(ctx, "preset", std::string(preset.preset), "quality_vs_speed");
  set_codec_value(ctx, "x264-params", std::string(preset.params), "x264_params");
  set_codec_value(ctx, "forced-idr", "1", "forced_idr");
}

// The nominal bit rate set before only stands when a constant QP decides instead.
void set_rate_control(AVCodecContext* ctx, const core::VideoConfig& config, bool hardware) {
  if (const auto* cqp = std::get_if<core::RateCqp>(&config.rate_control)) {
    if (hardware) set_codec_value(ctx, "rc_mode", "CQP", "rate_control=quality");
    set_codec_value(ctx, "qp", std::to_string(cqp->qp), "qp");
  } else if (const auto* vbr = std::get_if<core::RateVbr>(&config.rate_control)) {
    if (hardware) set_codec_value(ctx, "rc_mode", "VBR", "rate_control=vbr");
    ctx->bit_rate = kbps_to_bps(vbr->target_kbps);
    if (vbr->target_kbps < vbr->max_kbps) {
      // Peak constrained: one second of the peak rate as the buffer.
      ctx->rc_max_rate = kbps_to_bps(vbr->max_kbps);
      ctx->rc_buffer_size = static_cast<int>(std::min<std::uint32_t>(kbps_to_bps(vbr->max_kbps), INT32_MAX));
    }
  } else if (const auto* cbr = std::get_if<core::RateCbr>(&config.rate_control)) {
    if (hardware) set_codec_value(ctx, "rc_mode", "CBR", "rate_control=cbr");
    ctx->bit_rate = kbps_to_bps(cbr->kbps);
    ctx->rc_max_rate = ctx->bit_rate;
    ctx->rc_min_rate = ctx->bit_rate;
    ctx->rc_buffer_size = static_cast<int>(std::min<std::int64_t>(ctx->bit_rate, INT32_MAX));
  }
}

// Builds and opens one candidate; the error says why it cannot be used.
core::Result<std::unique_ptr<VideoEncoder::State>> open_candidate(const caps::EncoderCandidate& candidate,
                                                                  const core::VideoConfig& config,
                                                                  KeyframePlacement keyframes) {
  const AVCodec* codec = avcodec_find_encoder_by_name(candidate.encoder.c_str());
  if (!codec) return core::fail(av_error(AVERROR_ENCODER_NOT_FOUND));
  auto s = std::make_unique<VideoEncoder::State>();
  s->ctx.reset(avcodec_alloc_context3(codec));
  s->packet.reset(av_packet_alloc());
  if (!s->ctx || !s->packet) return core::fail(av_error(AVERROR(ENOMEM)));
  AVCodecContext* ctx = s->ctx.get();

  ctx->width = static_cast<int>(config.width);
  ctx->height = static_cast<int>(config.height);
  ctx->time_base = AVRational{1, 10'000'000};
  ctx->framerate = AVRational{static_cast<int>(config.fps_num), static_cast<int>(std::max(config.fps_den, 1u))};
  ctx->sample_aspect_ratio = AVRational{1, 1};
  ctx->max_b_frames = 0;
  ctx->gop_size = keyframes == KeyframePlacement::OnRequest
                      ? kNoPeriodicKeyframes
                      : static_cast<int>(gop_size(config.fps_num, config.fps_den, config.keyframe_interval_s));
  ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  ctx->bit_rate = output_bit_rate(config.codec, config.width, config.height, config.fps_num, config.fps_den);
  // Canvases are BT.709 limited range; say so in the stream, or players guess BT.601 below 720 lines.
  ctx->color_primaries = AVCOL_PRI_BT709;
  ctx->color_trc = AVCOL_TRC_BT709;
  ctx->colorspace = AVCOL_SPC_BT709;
  ctx->color_range = AVCOL_RANGE_MPEG;

  if (candidate.hardware) {
    if (auto set = set_up_vaapi(*s, candidate, config); !set) return core::fail(set.error());
  } else {
    set_up_x264(ctx);
  }
  set_rate_control(ctx, config, candidate.hardware);

  if (int r = avcodec_open2(ctx, codec, nullptr); r < 0) return core::fail(av_error(r));

  s->name = candidate.name;
  s->codec = config.codec;
  s->hardware = candidate.hardware;
  s->width = config.width;
  s->height = config.height;
  s->frame_duration = frame_duration(config.fps_num, config.fps_den);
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

core::Status VideoEncoder::submit(const Nv12Texture& texture, std::int64_t time, const core::BlockChanges*) {
  State& s = *s_;
  if (s.finishing) return core::fail(EngineError::other("已經開始收尾，不能再送新畫格"));
  // The encoder reads the full canvas: a smaller or unbacked texture would be read past its end.
  const std::size_t needed = texture.y_pitch * s.height + texture.uv_pitch * (s.height / 2);
  if (texture.width != s.width || texture.height != s.height || !texture.bytes || texture.y_pitch < s.width ||
      texture.uv_pitch < s.width || texture.bytes->size() < needed) {
    return core::fail(EngineError::other(fmt::format("畫格尺寸 {} 與編碼器畫布 {} 不符",
                                                     core::Size{texture.width, texture.height},
                                                     core::Size{s.width, s.height})));
  }
  s.queue.push_back(QueuedFrame{texture, time, std::exchange(s.keyframe_requested, false)});
  ++s.submitted;
  if (s.queue.size() > kBacklogWarning) {
    log::warn(kTarget, "編碼器輸入佇列積壓，GPU 編碼跟不上擷取速度", {log::field("queued", s.queue.size())});
  }
  return s.feed_input();
}

core::Status VideoEncoder::poll(std::vector<EncodedPacket>& out) {
  State& s = *s_;
  auto taken = s.drained ? core::Result<std::size_t>(0) : s.drain_outputs();
  std::move(s.ready.begin(), s.ready.end(), std::back_inserter(out));
  s.ready.clear();
  if (!taken) return core::fail(taken.error());
  return {};
}

void VideoEncoder::request_keyframe() { s_->keyframe_requested = true; }

core::Status VideoEncoder::finish(std::vector<EncodedPacket>& out) {
  State& s = *s_;
  if (s.drained) return {};
  auto hand_over = [&] {
    std::move(s.ready.begin(), s.ready.end(), std::back_inserter(out));
    s.ready.clear();
  };
  while (!s.queue.empty()) {
    const std::size_t before = s.queue.size();
    if (auto fed = s.feed_input(); !fed) {
      hand_over();
      return fed;
    }
    if (s.queue.size() == before) {
      // Neither input taken nor output given: waiting cannot change that.
      hand_over();
      return core::fail(av_error(AVERROR(EAGAIN)));
    }
  }
  s.finishing = true;
  if (auto sent = s.send(nullptr); !sent || !*sent) {
    hand_over();
    return core::fail(sent ? av_error(AVERROR(EAGAIN)) : sent.error());
  }
  while (!s.drained) {
    auto taken = s.drain_outputs();
    if (!taken) {
      hand_over();
      return core::fail(taken.error());
    }
    if (*taken == 0 && !s.drained) {
      hand_over();
      return core::fail(av_error(AVERROR(EAGAIN)));
    }
  }
  hand_over();
  log::info(kTarget, "編碼收尾完成",
            {log::field("encoder", s.name), log::field("submitted", s.submitted), log::field("produced", s.produced)});
  if (s.produced < s.submitted) log::warn(kTarget, "送入與產出的畫格數不一致", {log::field("lost", s.submitted - s.produced)});
  return {};
}

const std::string& VideoEncoder::name() const { return s_->name; }
bool VideoEncoder::hardware() const { return s_->hardware; }
const std::vector<std::uint8_t>& VideoEncoder::sequence_header() const { return s_->sequence_header; }

}  // namespace qor::encode::video
