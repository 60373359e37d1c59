/*
 * Turns 16-bit PCM into timestamped AAC access units through libavcodec. Creation picks the
 * nearest entry of a fixed format table, opens the codec and keeps its AudioSpecificConfig.
 * Encoding converts interleaved samples into one reusable planar float frame, and each time that
 * frame fills it is sent and the ready packets are collected into a pending list. Timestamps come
 * from a count of emitted frames added to the first chunk's position, not from the codec's
 * packets. Finishing sends the partly filled frame, flushes the codec and closes the encoder to
 * further input.
 */
#include "qor-audio/aac.hpp"

#include "qor-core/av.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <tuple>

#include "qor-core/handle.hpp"
#include "qor-core/log.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

namespace qor::audio::aac {
namespace {

constexpr std::string_view kTarget = "qor_audio::aac";

// The nesting order matters: higher byte rates come first within a format, so a tie in
// choose_output_type goes to the higher one. 2 rates × 2 channel counts × 4 byte rates fill
// exactly the 16 slots; since this is evaluated at compile time, an extra value without a larger
// array would not build.
constexpr auto kOutputTypes = [] {
  std::array<AacTypeCandidate, 16> types{};
  std::size_t i = 0;
  for (std::uint32_t rate : {48'000u, 44'100u}) {
    for (std::uint16_t ch : {std::uint16_t{2}, std::uint16_t{1}}) {
      for (std::uint32_t bytes : {24'000u, 20'000u, 16'000u, 12'000u}) types[i++] = {rate, ch, bytes};
    }
  }
  return types;
}();

using CodecContext = core::av::CodecContextPtr;
using core::av::FramePtr;
using core::av::PacketPtr;
using core::av::av_error;

}  // namespace

struct AacEncoder::Impl {
  CodecContext ctx;
  FramePtr frame;    // the 1024-sample planar float frame being filled
  PacketPtr packet;
  // Empty until the first non-empty chunk arrives, so that a real position of 0 can be told from
  // no position yet.
  std::optional<std::uint64_t> base_pts;
  std::vector<std::uint8_t> asc;
  std::vector<AacFrame> pending;
  // Counts packets that carried data; together with base_pts it gives the next frame's pts.
  std::uint64_t frames_out = 0;
  std::int64_t samples_sent = 0;  // the encoder's own input clock; it never stamps our frames
  int filled = 0;                 // samples already in `frame`
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  bool finished = false;

  core::Status send(AVFrame* f);
  core::Result<std::size_t> drain();
};

std::span<const AacTypeCandidate> output_types() { return kOutputTypes; }

// For 96000 Hz stereo at 128 kbit/s the target is 128 * 1000 / 8 = 16000 bytes/s. No rate matches,
// so the stereo entries at 16000 bytes/s tie, and the 48000 Hz one wins at index 2 over the 44100
// Hz one at index 10.
std::size_t choose_output_type(std::span<const AacTypeCandidate> candidates, std::uint32_t sample_rate,
                               std::uint16_t channels, std::uint32_t bitrate_kbps) {
  // Deliberately 32-bit: a kbit/s value beyond the range wraps as the bit rate field would.
  const std::uint32_t target = std::max(bitrate_kbps, 1u) * 1000u / 8u;
  // Tuples compare left to right and false sorts before true, so a channel mismatch outweighs a
  // rate mismatch, and either outweighs any distance in bit rate.
  auto key = [&](const AacTypeCandidate& c) {
    // The larger value is on the left in both branches because these are unsigned and a negative
    // difference would wrap to a huge distance.
    const std::uint32_t distance = c.bytes_per_sec > target ? c.bytes_per_sec - target : target - c.bytes_per_sec;
    return std::tuple{c.channels != channels, c.sample_rate != sample_rate, distance};
  };
  std::size_t best = 0;
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    if (key(candidates[i]) < key(candidates[best])) best = i;
  }
  return best;
}

// The constructor, moves and destructor are defined here because Impl is incomplete in the header,
// and unique_ptr needs the full type to delete it.
AacEncoder::AacEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AacEncoder::AacEncoder(AacEncoder&&) noexcept = default;
AacEncoder& AacEncoder::operator=(AacEncoder&&) noexcept = default;
AacEncoder::~AacEncoder() = default;

core::Result<AacEncoder> AacEncoder::create(std::uint32_t sample_rate, std::uint16_t channels,
                                            std::uint32_t bitrate_kbps) {
  log::route_ffmpeg_log();

  const AacTypeCandidate chosen = kOutputTypes[choose_output_type(kOutputTypes, sample_rate, channels, bitrate_kbps)];
  if (chosen.sample_rate != sample_rate || chosen.channels != channels) {
    log::warn(kTarget, "AAC 編碼器不支援要求的格式，改用最接近的組合",
              {log::field("desired_rate", sample_rate), log::field("desired_channels", channels),
               log::field("actual_rate", chosen.sample_rate), log::field("actual_channels", chosen.channels)});
  }
  log::debug(kTarget, "選定 AAC 輸出型別",
             {log::field("rate", chosen.sample_rate), log::field("ch", chosen.channels),
              log::field("bytes_per_sec", chosen.bytes_per_sec)});

  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (codec == nullptr) return core::fail(core::EngineError::other("系統沒有 AAC 編碼器，無法錄製聲音（libavcodec 需內建 aac 編碼器）"));

  auto impl = std::make_unique<Impl>();
  impl->ctx.reset(avcodec_alloc_context3(codec));
  impl->frame.reset(av_frame_alloc());
  impl->packet.reset(av_packet_alloc());
  if (!impl->ctx || !impl->frame || !impl->packet) return core::fail(av_error(AVERROR(ENOMEM)));

  AVCodecContext* c = impl->ctx.get();
  c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  c->sample_rate = static_cast<int>(chosen.sample_rate);
  av_channel_layout_default(&c->ch_layout, chosen.channels);
  // The table holds bytes per second while libavcodec wants bits: 16000 becomes 128000.
  c->bit_rate = std::int64_t{chosen.bytes_per_sec} * 8;
  c->profile = FF_PROFILE_AAC_LOW;
  // One tick per sample, so the running sample count in send() can be used directly as a frame
  // pts.
  c->time_base = AVRational{1, c->sample_rate};
  // Makes the encoder put its AudioSpecificConfig in extradata, which is read below. It has to be
  // set before avcodec_open2.
  c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (int r = avcodec_open2(c, codec, nullptr); r < 0) return core::fail(av_error(r));

  if (c->extradata == nullptr || c->extradata_size <= 0) {
    return core::fail(core::EngineError::other("AAC 編碼器沒有給出 AudioSpecificConfig，無法寫出可播放的音軌"));
  }
  impl->asc.assign(c->extradata, c->extradata + c->extradata_size);

  AVFrame* f = impl->frame.get();
  f->format = AV_SAMPLE_FMT_FLTP;
  f->sample_rate = c->sample_rate;
  // The buffer is allocated from format, layout and sample count, so these are set before
  // av_frame_get_buffer. The full 1024 samples are reserved here; finish() may later lower
  // nb_samples for a short frame.
  f->nb_samples = static_cast<int>(kFrameSamples);
  if (int r = av_channel_layout_copy(&f->ch_layout, &c->ch_layout); r < 0) return core::fail(av_error(r));
  if (int r = av_frame_get_buffer(f, 0); r < 0) return core::fail(av_error(r));

  impl->sample_rate = chosen.sample_rate;
  impl->channels = chosen.channels;
  log::info(kTarget, "AAC 編碼器就緒",
            {log::field("sample_rate", impl->sample_rate), log::field("channels", impl->channels),
             log::field("bitrate_kbps", bitrate_kbps), log::field("asc_bytes", impl->asc.size())});
  return AacEncoder(std::move(impl));
}

// Passes one frame to the codec, or null to begin the flush, and then collects the output that is
// ready. EAGAIN means the codec wants its output taken before it accepts more, so the same frame
// is offered again after a drain. The first refusal may yield nothing; a second or later one
// without output is an error, and so is the eighth in any case.
core::Status AacEncoder::Impl::send(AVFrame* f) {
  if (f != nullptr) {
    f->pts = samples_sent;
    samples_sent += f->nb_samples;
  }
  for (int refusal = 1;; ++refusal) {
    const int r = avcodec_send_frame(ctx.get(), f);
    if (r >= 0) {
      auto got = drain();
      if (!got) return core::fail(got.error());
      return {};
    }
    if (r != AVERROR(EAGAIN)) return core::fail(av_error(r));
    auto got = drain();
    if (!got) return core::fail(got.error());
    if (refusal >= 2 && *got == 0) {
      return core::fail(core::EngineError::other("AAC 編碼器既不接受輸入也不產出輸出，狀態異常"));
    }
    if (refusal >= 8) return core::fail(core::EngineError::other("AAC 編碼器持續拒絕輸入"));
  }
}

// Reads packets until the codec wants more input or, after a flush, reports the end; both are
// normal exits. The count includes packets without data, so it can exceed the number of frames
// added to pending.
core::Result<std::size_t> AacEncoder::Impl::drain() {
  std::size_t count = 0;
  for (;;) {
    const int r = avcodec_receive_packet(ctx.get(), packet.get());
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return count;
    if (r < 0) return core::fail(av_error(r));
    if (packet->size > 0) {
      AacFrame out;
      out.data.assign(packet->data, packet->data + packet->size);
      // With a base of 12345, the third frame gets 12345 + 2 * 1024 = 14393.
      out.pts = base_pts.value_or(0) + frames_out * kFrameSamples;
      out.duration = kFrameSamples;
      ++frames_out;
      pending.push_back(std::move(out));
    }
    av_packet_unref(packet.get());
    ++count;
  }
}

core::Status AacEncoder::encode(std::span<const std::uint8_t> pcm, std::uint64_t pts) {
  Impl& m = *impl_;
  if (m.finished) return core::fail(core::EngineError::other("AAC 編碼器已收尾，不能再送資料"));
  if (pcm.empty()) return {};
  if (!m.base_pts) m.base_pts = pts;

  const std::size_t frame_bytes = std::size_t{m.channels} * 2;
  // Trailing bytes short of a whole frame are dropped, not kept for the next call: 6003 bytes of
  // stereo give 1500 frames and lose 3 bytes.
  const std::size_t frames = pcm.size() / frame_bytes;
  constexpr float kScale = 1.0f / 32768.0f;
  std::size_t done = 0;
  while (done < frames) {
    AVFrame* f = m.frame.get();
    if (m.filled == 0) {
      // The codec may still hold a reference to the buffer from the last send, so a private one is
      // secured before the first sample of a new frame is written.
      if (int r = av_frame_make_writable(f); r < 0) return core::fail(av_error(r));
    }
    // Takes what the input has left or what the frame has room for. From an empty frame, 1500
    // samples are taken as 1024, which triggers a send, and then 476, which wait for the next
    // call.
    const std::size_t take = std::min<std::size_t>(frames - done, kFrameSamples - static_cast<std::size_t>(m.filled));
    for (std::uint16_t ch = 0; ch < m.channels; ++ch) {
      auto* plane = reinterpret_cast<float*>(f->extended_data[ch]) + m.filled;
      const std::uint8_t* src = pcm.data() + done * frame_bytes + std::size_t{ch} * 2;
      for (std::size_t i = 0; i < take; ++i, src += frame_bytes) {
        // Going through uint16_t before the signed cast restores the sign: bytes 0x00 0x80 give
        // 0x8000, then -32768, then -1.0 after scaling.
        const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(src[0] | (src[1] << 8)));
        plane[i] = static_cast<float>(v) * kScale;
      }
    }
    m.filled += static_cast<int>(take);
    done += take;
    if (m.filled == static_cast<int>(kFrameSamples)) {
      f->nb_samples = m.filled;
      m.filled = 0;
      if (auto s = m.send(f); !s) return s;
    }
  }
  return {};
}

core::Result<std::size_t> AacEncoder::drain_output() { return impl_->drain(); }

core::Status AacEncoder::finish(std::vector<AacFrame>& out) {
  Impl& m = *impl_;
  if (m.finished) return {};
  m.finished = true;
  if (m.filled > 0) {
    // The encoder takes a short last frame; sending it is the only way its samples get out.
    m.frame->nb_samples = m.filled;
    m.filled = 0;
    if (auto s = m.send(m.frame.get()); !s) return s;
  }
  // A null frame puts the codec into flush mode, after which the drain inside send() runs on to
  // the end of the stream.
  if (auto s = m.send(nullptr); !s) return s;
  for (AacFrame& f : m.pending) out.push_back(std::move(f));
  m.pending.clear();
  return {};
}

std::uint32_t AacEncoder::sample_rate() const { return impl_->sample_rate; }
std::uint32_t AacEncoder::priming() const {
  return static_cast<std::uint32_t>(std::max(impl_->ctx->initial_padding, 0));
}
std::uint16_t AacEncoder::channels() const { return impl_->channels; }
const std::vector<std::uint8_t>& AacEncoder::asc() const { return impl_->asc; }
std::vector<AacFrame>& AacEncoder::pending() { return impl_->pending; }

}  // namespace qor::audio::aac
