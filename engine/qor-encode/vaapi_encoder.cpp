/*
 * Turns NV12 canvases into encoded packets through libavcodec, with one State holding the context,
 * the surface pool and two buffers. submit puts a canvas in the bounded queue, and feed_input
 * uploads waiting canvases and offers them in order. When the encoder refuses input, send drains
 * finished packets into `ready` to make room, so output can appear during submit as well as during
 * poll; hand_over moves it to the caller. finish empties the queue first, then sends the end of
 * stream and drains until libavcodec reports EOF.
 */
#include "qor-encode/vaapi_encoder.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

#include "qor-core/av.hpp"
#include "qor-core/handle.hpp"
#include "qor-core/log.hpp"
#include "qor-encode/input_queue.hpp"

namespace qor::encode::vaapi_encoder {
namespace {

using capture::surface::AlignedBytes;
using capture::surface::Nv12Texture;
using video::Codec;
using video::EncodedPacket;

constexpr std::string_view kTarget = "qor_encode::vaapi_encoder";

// av_buffer_unref drops one reference and nulls only this local pointer; the buffer itself goes
// with its last reference.
void free_buffer(AVBufferRef* b) { av_buffer_unref(&b); }
using ContextPtr = core::av::CodecContextPtr;
using core::av::FramePtr;
using core::av::PacketPtr;
using BufferPtr = core::Handle<AVBufferRef, free_buffer>;
using core::av::av_error;

// Sets one private option of the encoder; a refused value keeps the encoder's default.
void set_codec_value(AVCodecContext* ctx, const char* key, const std::string& value, std::string_view label) {
  // Codec-specific options live in priv_data, so this works only on a context allocated for a
  // codec and must run before avcodec_open2.
  const int r = av_opt_set(ctx->priv_data, key, value.c_str(), 0);
  if (r < 0) {
    log::debug(kTarget, "編碼器不支援此設定，使用驅動預設",
               {log::field("setting", label), log::field("error", core::av::av_error_text(r))});
  }
}

// A GOP longer than any recording: keyframes come only when asked for.
constexpr int kNoPeriodicKeyframes = 1 << 30;

struct QueuedFrame {
  Nv12Texture texture;
  // Counts 100 ns units: it becomes the pts unchanged, and the context's time base is 1/10,000,000
  // s.
  std::int64_t time = 0;
  // InputQueue reads and writes this field by name when it passes a dropped keyframe on to a later
  // frame.
  bool keyframe = false;
};

}  // namespace

struct VaapiEncoder::State {
  input_queue::InputQueue<QueuedFrame> queue;
  // Stays empty until a packet yields parameter sets, then never changes.
  std::vector<std::uint8_t> sequence_header;
  ContextPtr ctx;
  BufferPtr hw_frames;
  PacketPtr packet;
  std::vector<EncodedPacket> ready;  // drained while making room for input, not yet polled
  Codec codec = Codec::H264;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int64_t frame_duration = 0;
  // Set once libavcodec reports EOF; from then on poll asks it for nothing more.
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
  void hand_over(std::vector<EncodedPacket>& out);
};

// Wraps the texture in a software frame without copying, then uploads it into a pool surface. Only
// the surface frame is returned, so the wrapper and its hold on the texture bytes end here.
core::Result<FramePtr> VaapiEncoder::State::make_frame(const QueuedFrame& entry) {
  FramePtr frame(av_frame_alloc());
  if (!frame) return core::fail(av_error(AVERROR(ENOMEM)));
  const Nv12Texture& t = entry.texture;
  // The frame shares the texture's bytes; the buffer keeps them alive as long as libavcodec holds it.
  auto* keep = new std::shared_ptr<AlignedBytes>(t.bytes);
  // The heap-allocated shared_ptr is the buffer's opaque value, and the callback deletes it with
  // the last reference. The read-only flag matters because other holders may share these bytes.
  frame->buf[0] = av_buffer_create(
      t.bytes->data(), t.bytes->size(),
      [](void* opaque, std::uint8_t*) { delete static_cast<std::shared_ptr<AlignedBytes>*>(opaque); }, keep,
      AV_BUFFER_FLAG_READONLY);
  if (!frame->buf[0]) {
    // A failed av_buffer_create never runs the callback, so the reference must be released by
    // hand.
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
    // On an input frame the picture type is a request to the encoder; this is how a keyframe is
    // asked for.
    frame->pict_type = AV_PICTURE_TYPE_I;
    frame->key_frame = 1;
  }

  FramePtr hw(av_frame_alloc());
  if (!hw) return core::fail(av_error(AVERROR(ENOMEM)));
  if (int r = av_hwframe_get_buffer(hw_frames.get(), hw.get(), 0); r < 0) return core::fail(av_error(r));
  if (int r = av_hwframe_transfer_data(hw.get(), frame.get(), 0); r < 0) return core::fail(av_error(r));
  // The transfer moves pixels only. Without this copy the surface would reach the encoder with no
  // pts and no keyframe request.
  if (int r = av_frame_copy_props(hw.get(), frame.get()); r < 0) return core::fail(av_error(r));
  return hw;
}

core::Result<bool> VaapiEncoder::State::send(const AVFrame* frame) {
  for (;;) {
    const int r = avcodec_send_frame(ctx.get(), frame);
    // EOF in answer to a null frame means the stream was already ended, which is what the caller
    // wanted.
    if (r >= 0 || (frame == nullptr && r == AVERROR_EOF)) return true;
    if (r != AVERROR(EAGAIN)) return core::fail(av_error(r));
    // Not accepting input now is flow control: take its output, then offer the input again.
    auto taken = drain_outputs();
    if (!taken) return core::fail(taken.error());
    // Refused input with no output to take would repeat forever, so the loop gives up and leaves
    // the retry to the caller.
    if (*taken == 0) return false;
  }
}

core::Status VaapiEncoder::State::feed_input() {
  while (!queue.empty()) {
    auto frame = make_frame(queue.front());
    if (!frame) {
      // Removing it keeps one bad frame from blocking those behind it. The queue's dropped count
      // does not include it.
      queue.pop_front();  // this frame is lost
      return core::fail(frame.error());
    }
    auto sent = send(frame->get());
    if (!sent) return core::fail(sent.error());
    if (!*sent) return {};  // nothing moved: the frame stays first in the queue for the next call
    // Removed only after the encoder accepted it, so a refused frame keeps its place and order.
    queue.pop_front();
  }
  return {};
}

// Tries the global header first, then the parameter sets inside a key packet. Runs for each packet
// but returns at once when the header is known.
void VaapiEncoder::State::learn_sequence_header(const AVPacket& pkt) {
  if (!sequence_header.empty()) return;
  if (ctx->extradata && ctx->extradata_size > 0) {
    sequence_header = video::parameter_sets(codec, {ctx->extradata, static_cast<std::size_t>(ctx->extradata_size)});
  }
  if (sequence_header.empty() && (pkt.flags & AV_PKT_FLAG_KEY)) {
    sequence_header = video::parameter_sets(codec, {pkt.data, static_cast<std::size_t>(pkt.size)});
  }
  if (!sequence_header.empty()) {
    log::debug(kTarget, "取得解碼器初始化資料", {log::field("bytes", sequence_header.size())});
  }
}

int VaapiEncoder::State::pull_output() {
  const int r = avcodec_receive_packet(ctx.get(), packet.get());
  if (r < 0) return r;
  EncodedPacket out;
  // The bytes are copied because the single AVPacket is reused for the next receive.
  out.data.assign(packet->data, packet->data + packet->size);
  out.pts = packet->pts == AV_NOPTS_VALUE ? 0 : packet->pts;
  // Valid because B-frames are off: packets leave in display order, so decode and presentation
  // times agree.
  out.dts = out.pts;
  out.duration = packet->duration > 0 ? packet->duration : frame_duration;
  out.keyframe = (packet->flags & AV_PKT_FLAG_KEY) != 0;
  // Must come before the unref, which releases the data this reads.
  learn_sequence_header(*packet);
  av_packet_unref(packet.get());
  ready.push_back(std::move(out));
  return 0;
}

// EAGAIN and EOF both end the loop normally; only EOF sets `drained`. After a real error, packets
// already taken stay in `ready` for hand_over.
core::Result<std::size_t> VaapiEncoder::State::drain_outputs() {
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

// Appends, so packets already in `out` are kept.
void VaapiEncoder::State::hand_over(std::vector<EncodedPacket>& out) {
  std::move(ready.begin(), ready.end(), std::back_inserter(out));
  ready.clear();
}

namespace {

// The VAAPI device of the candidate's render node and a pool of NV12 surfaces on it.
core::Status set_up_vaapi(VaapiEncoder::State& s, const caps::EncoderCandidate& candidate,
                          const core::VideoConfig& config) {
  AVCodecContext* ctx = s.ctx.get();
  AVBufferRef* device = nullptr;
  if (int r = av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, candidate.render_node.c_str(), nullptr, 0);
      r < 0) {
    return core::fail(av_error(r));
  }
  // Drops the local device reference on return; the frames context holds its own.
  BufferPtr device_ref(device);
  s.hw_frames.reset(av_hwframe_ctx_alloc(device));
  if (!s.hw_frames) return core::fail(av_error(AVERROR(ENOMEM)));
  auto* frames = reinterpret_cast<AVHWFramesContext*>(s.hw_frames->data);
  // The pool's format and size must be set before av_hwframe_ctx_init, which fixes them.
  frames->format = AV_PIX_FMT_VAAPI;
  frames->sw_format = AV_PIX_FMT_NV12;
  frames->width = ctx->width;
  frames->height = ctx->height;
  if (int r = av_hwframe_ctx_init(s.hw_frames.get()); r < 0) return core::fail(av_error(r));
  // The context gets its own reference, freed with it, while State keeps one for make_frame. It
  // must be in place before the encoder is opened.
  ctx->hw_frames_ctx = av_buffer_ref(s.hw_frames.get());
  if (!ctx->hw_frames_ctx) return core::fail(av_error(AVERROR(ENOMEM)));
  ctx->pix_fmt = AV_PIX_FMT_VAAPI;
  if (config.codec == Codec::H264) set_codec_value(ctx, "profile", "high", "profile");
  return {};
}

// The nominal bit rate set before only stands when a constant QP decides instead.
void set_rate_control(AVCodecContext* ctx, const core::VideoConfig& config) {
  if (const auto* cqp = std::get_if<core::RateCqp>(&config.rate_control)) {
    set_codec_value(ctx, "rc_mode", "CQP", "rate_control=quality");
    set_codec_value(ctx, "qp", std::to_string(cqp->qp), "qp");
  } else if (const auto* vbr = std::get_if<core::RateVbr>(&config.rate_control)) {
    set_codec_value(ctx, "rc_mode", "VBR", "rate_control=vbr");
    ctx->bit_rate = video::kbps_to_bps(vbr->target_kbps);
    // A target of 8000 with a maximum of 12000 kbps gives a 12,000,000 bit/s peak and a 12,000,000
    // bit buffer. With a target at or above the maximum, no peak is set.
    if (vbr->target_kbps < vbr->max_kbps) {
      // Peak constrained: one second of the peak rate as the buffer.
      ctx->rc_max_rate = video::kbps_to_bps(vbr->max_kbps);
      // The buffer size is an int while the rate can reach the uint32 limit: 3,000,000 kbps is
      // 3,000,000,000 bit/s and is cut to 2,147,483,647.
      ctx->rc_buffer_size = static_cast<int>(std::min<std::uint32_t>(video::kbps_to_bps(vbr->max_kbps), INT32_MAX));
    }
  } else if (const auto* cbr = std::get_if<core::RateCbr>(&config.rate_control)) {
    set_codec_value(ctx, "rc_mode", "CBR", "rate_control=cbr");
    ctx->bit_rate = video::kbps_to_bps(cbr->kbps);
    // Equal minimum, maximum and target hold the rate constant, with one second of it as the
    // buffer.
    ctx->rc_max_rate = ctx->bit_rate;
    ctx->rc_min_rate = ctx->bit_rate;
    ctx->rc_buffer_size = static_cast<int>(std::min<std::int64_t>(ctx->bit_rate, INT32_MAX));
  }
}

}  // namespace

VaapiEncoder::VaapiEncoder(std::unique_ptr<State> state) : s_(std::move(state)) {}
// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares that type.
VaapiEncoder::~VaapiEncoder() = default;

// Settings, surface pool and rate control all go in before avcodec_open2. Any failure returns
// early, and the handles in State release what was built.
core::Result<std::unique_ptr<VaapiEncoder>> VaapiEncoder::create(const caps::EncoderCandidate& candidate,
                                                                 const core::VideoConfig& config,
                                                                 video::KeyframePlacement keyframes) {
  const AVCodec* codec = avcodec_find_encoder_by_name(candidate.encoder.c_str());
  if (!codec) return core::fail(av_error(AVERROR_ENCODER_NOT_FOUND));
  auto s = std::make_unique<State>();
  s->ctx.reset(avcodec_alloc_context3(codec));
  s->packet.reset(av_packet_alloc());
  if (!s->ctx || !s->packet) return core::fail(av_error(AVERROR(ENOMEM)));
  AVCodecContext* ctx = s->ctx.get();

  ctx->width = static_cast<int>(config.width);
  ctx->height = static_cast<int>(config.height);
  ctx->time_base = AVRational{1, 10'000'000};
  ctx->framerate = AVRational{static_cast<int>(config.fps_num), static_cast<int>(std::max(config.fps_den, 1u))};
  ctx->sample_aspect_ratio = AVRational{1, 1};
  // pull_output relies on this when it sets dts equal to pts.
  ctx->max_b_frames = 0;
  // With periodic keyframes, 60 fps and a 2 s interval give 120 frames; gop_size keeps the result
  // within 1 to 1000.
  ctx->gop_size = keyframes == video::KeyframePlacement::OnRequest
                      ? kNoPeriodicKeyframes
                      : static_cast<int>(video::gop_size(config.fps_num, config.fps_den, config.keyframe_interval_s));
  // Asks for the parameter sets in extradata, where learn_sequence_header looks first.
  ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // For H.264 at 1920x1080 and 60 fps this is 2,073,600 * 60 * 0.08 = 9,953,280 bit/s. VBR and CBR
  // replace it later.
  ctx->bit_rate = video::output_bit_rate(config.codec, config.width, config.height, config.fps_num, config.fps_den);
  // Canvases are BT.709 limited range; say so in the stream, or players guess BT.601 below 720 lines.
  ctx->color_primaries = AVCOL_PRI_BT709;
  ctx->color_trc = AVCOL_TRC_BT709;
  ctx->colorspace = AVCOL_SPC_BT709;
  ctx->color_range = AVCOL_RANGE_MPEG;

  if (auto set = set_up_vaapi(*s, candidate, config); !set) return core::fail(set.error());
  set_rate_control(ctx, config);
  if (int r = avcodec_open2(ctx, codec, nullptr); r < 0) return core::fail(av_error(r));

  s->codec = config.codec;
  s->width = config.width;
  s->height = config.height;
  // The fallback for packets without a duration; 50 fps gives 200,000 units of 100 ns.
  s->frame_duration = video::frame_duration(config.fps_num, config.fps_den);
  return std::unique_ptr<VaapiEncoder>(new VaapiEncoder(std::move(s)));
}

core::Status VaapiEncoder::submit(const Nv12Texture& texture, std::int64_t time, bool keyframe,
                                  const core::BlockChanges*) {
  State& s = *s_;
  // With eight canvases waiting, a ninth pushes out the oldest, and each such drop is logged with
  // the running total.
  if (s.queue.push(QueuedFrame{texture, time, keyframe})) {
    log::warn(kTarget, "編碼器輸入佇列積壓，GPU 編碼跟不上擷取速度",
              {log::field("queued", s.queue.size()), log::field("dropped", s.queue.dropped())});
  }
  return s.feed_input();
}

// Only collects output; waiting canvases are offered by submit and finish.
core::Status VaapiEncoder::poll(std::vector<EncodedPacket>& out) {
  State& s = *s_;
  auto taken = s.drained ? core::Result<std::size_t>(0) : s.drain_outputs();
  // Handed over before the error check, so packets finished before a failure still reach the
  // caller.
  s.hand_over(out);
  if (!taken) return core::fail(taken.error());
  return {};
}

core::Status VaapiEncoder::finish(std::vector<EncodedPacket>& out) {
  State& s = *s_;
  while (!s.queue.empty()) {
    // feed_input also succeeds when the encoder is stuck, so an unchanged queue size is the only
    // sign of no progress.
    const std::size_t before = s.queue.size();
    if (auto fed = s.feed_input(); !fed) {
      s.hand_over(out);
      return fed;
    }
    if (s.queue.size() == before) {
      // Neither input taken nor output given: waiting cannot change that.
      s.hand_over(out);
      return core::fail(av_error(AVERROR(EAGAIN)));
    }
  }
  // Only after the queue is empty: once the end of stream is sent, libavcodec accepts no more
  // frames.
  if (auto sent = s.send(nullptr); !sent || !*sent) {
    s.hand_over(out);
    return core::fail(sent ? av_error(AVERROR(EAGAIN)) : sent.error());
  }
  while (!s.drained) {
    auto taken = s.drain_outputs();
    // After the end of stream, a pass that takes nothing and reaches no EOF is an error, which
    // keeps this loop from spinning.
    if (!taken || (*taken == 0 && !s.drained)) {
      s.hand_over(out);
      return core::fail(taken ? av_error(AVERROR(EAGAIN)) : taken.error());
    }
  }
  s.hand_over(out);
  return {};
}

// The reference points into State, so it is valid only while the encoder lives, and it is empty
// until a header was learned.
const std::vector<std::uint8_t>& VaapiEncoder::sequence_header() const { return s_->sequence_header; }

std::uint64_t VaapiEncoder::dropped() const { return s_->queue.dropped(); }

}  // namespace qor::encode::vaapi_encoder
