#include "qor-shot/decode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "qor-core/av.hpp"

namespace qor::shot::decode {
namespace {

using core::EngineError;
using core::fail;
using core::Result;

constexpr std::int64_t kUnitsPerSecond = 10'000'000;

// The requested time in 100-ns units: negative and NaN mean 0, beyond the range the largest value.
std::int64_t target_units(double at) {
  if (!(at > 0)) return 0;
  const double units = at * static_cast<double>(kUnitsPerSecond);
  if (units >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(units);
}

// Untagged pictures follow the common convention of players: BT.709 from 720 lines up, BT.601 below.
int matrix_of(const AVFrame& frame) {
  if (frame.colorspace != AVCOL_SPC_UNSPECIFIED && frame.colorspace != AVCOL_SPC_RESERVED) return frame.colorspace;
  return frame.height >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601;
}

bool full_range(const AVFrame& frame) {
  if (frame.color_range == AVCOL_RANGE_JPEG) return true;
  switch (frame.format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P: return true;
    default: return false;
  }
}

Result<core::Image> to_bgra(const AVFrame& frame) {
  if (frame.width <= 0 || frame.height <= 0) return fail(EngineError::other("影片回報的畫面尺寸是零"));
  const auto w = static_cast<std::uint32_t>(frame.width);
  const auto h = static_cast<std::uint32_t>(frame.height);
  const int flags = SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT;
  core::av::ScalerPtr scaler(sws_getContext(frame.width, frame.height, static_cast<AVPixelFormat>(frame.format),
                                            frame.width, frame.height, AV_PIX_FMT_BGRA, flags, nullptr, nullptr,
                                            nullptr));
  if (!scaler) return fail(core::av::av_error(AVERROR(ENOSYS)));
  // Only meaningful for YUV sources; for RGB ones the scaler refuses it and converts as it is.
  sws_setColorspaceDetails(scaler.get(), sws_getCoefficients(matrix_of(frame)), full_range(frame) ? 1 : 0,
                           sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);

  core::Image image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  std::uint8_t* dst[4] = {image.pixels.data(), nullptr, nullptr, nullptr};
  const int dst_stride[4] = {frame.width * 4, 0, 0, 0};
  const int rows = sws_scale(scaler.get(), frame.data, frame.linesize, 0, frame.height, dst, dst_stride);
  if (rows < 0) return fail(core::av::av_error(rows));
  for (std::size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 255;
  return image;
}

struct Search {
  std::int64_t target = 0;
  AVRational time_base{1, 1};
  std::int64_t last_time = 0;  // for pictures that come without a time
  // The last picture before the target: the one still shown at it when no later picture comes.
  core::av::FramePtr before{av_frame_alloc()};
};

// Takes every picture the decoder has for this packet (nullptr: the end); the first one at or after
// the target is the answer.
Result<std::optional<core::Image>> take(AVCodecContext* dec, const AVPacket* packet, AVFrame* frame, Search& search) {
  if (int r = avcodec_send_packet(dec, packet); r < 0 && r != AVERROR_EOF) return fail(core::av::av_error(r));
  for (;;) {
    const int r = avcodec_receive_frame(dec, frame);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return std::nullopt;
    if (r < 0) return fail(core::av::av_error(r));
    if (frame->best_effort_timestamp != AV_NOPTS_VALUE) {
      search.last_time = av_rescale_q(frame->best_effort_timestamp, search.time_base, AVRational{1, kUnitsPerSecond});
    }
    if (search.last_time >= search.target) {
      auto image = to_bgra(*frame);
      av_frame_unref(frame);
      if (!image) return fail(image.error());
      return std::optional<core::Image>(std::move(*image));
    }
    if (search.before) {
      av_frame_unref(search.before.get());
      av_frame_move_ref(search.before.get(), frame);
    }
    av_frame_unref(frame);
  }
}

}  // namespace

std::string seconds_text(double seconds) {
  if (std::isnan(seconds)) return "NaN";
  if (std::isinf(seconds)) return seconds < 0 ? "-inf" : "inf";
  // The shortest digits that read back as the value, then written out without an exponent.
  char text[64];
  const auto r = std::to_chars(text, text + sizeof text, seconds, std::chars_format::scientific);
  const std::string_view sci(text, static_cast<std::size_t>(r.ptr - text));
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  std::string out;
  if (mantissa.front() == '-') {
    out = "-";
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

Result<core::Image> frame_at(const std::filesystem::path& path, double at) {
  auto input = core::av::open_input(path);
  if (!input) return fail(input.error());
  AVFormatContext* fmt = input->get();
  AVStream* stream = nullptr;
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    AVStream* st = fmt->streams[i];
    const bool picture = st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC);
    if (picture && !stream) {
      stream = st;
    } else {
      st->discard = AVDISCARD_ALL;
    }
  }
  if (!stream) return fail(core::av::av_error(AVERROR_STREAM_NOT_FOUND));
  auto decoder = core::av::open_decoder(*stream);
  if (!decoder) return fail(decoder.error());
  if ((*decoder)->width <= 0 || (*decoder)->height <= 0) return fail(EngineError::other("影片回報的畫面尺寸是零"));

  core::av::PacketPtr packet(av_packet_alloc());
  core::av::FramePtr frame(av_frame_alloc());
  if (!packet || !frame) return fail(core::av::av_error(AVERROR(ENOMEM)));
  Search search{target_units(at), stream->time_base};
  // Where the video ends: the end of its last sample, whose picture lasts until then.
  std::int64_t video_end = 0;
  for (;;) {
    const int r = av_read_frame(fmt, packet.get());
    if (r == AVERROR_EOF) break;
    if (r < 0) return fail(core::av::av_error(r));
    if (packet->stream_index != stream->index) {
      av_packet_unref(packet.get());
      continue;
    }
    if (packet->pts != AV_NOPTS_VALUE) {
      video_end = std::max(video_end, av_rescale_q(packet->pts + std::max<std::int64_t>(packet->duration, 0),
                                                   stream->time_base, AVRational{1, kUnitsPerSecond}));
    }
    auto found = take(decoder->get(), packet.get(), frame.get(), search);
    av_packet_unref(packet.get());
    if (!found) return fail(found.error());
    if (*found) return std::move(**found);
  }
  auto found = take(decoder->get(), nullptr, frame.get(), search);
  if (!found) return fail(found.error());
  if (*found) return std::move(**found);
  // A time within the last picture's span is that picture's.
  if (search.before && search.before->data[0] && search.target < video_end) return to_bgra(*search.before);
  return fail(EngineError::other(fmt::format("影片在 {} 秒之前就結束了", seconds_text(at))));
}

}  // namespace qor::shot::decode
