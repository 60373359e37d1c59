#pragma once
// Owners for FFmpeg handles and the engine error of an FFmpeg return code. Header-only: a component
// links only the FFmpeg libraries whose owners it uses.

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <string>

#include "qor-core/errors.hpp"
#include "qor-core/handle.hpp"
#include "qor-core/log.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace qor::core::av {

namespace release {
inline void input(AVFormatContext* c) { avformat_close_input(&c); }
inline void codec(AVCodecContext* c) { avcodec_free_context(&c); }
inline void frame(AVFrame* f) { av_frame_free(&f); }
inline void packet(AVPacket* p) { av_packet_free(&p); }
inline void resampler(SwrContext* s) { swr_free(&s); }
inline void scaler(SwsContext* s) { sws_freeContext(s); }
}  // namespace release

// A demuxer opened with avformat_open_input.
using InputPtr = Handle<AVFormatContext, release::input>;
using CodecContextPtr = Handle<AVCodecContext, release::codec>;
using FramePtr = Handle<AVFrame, release::frame>;
using PacketPtr = Handle<AVPacket, release::packet>;
using ResamplerPtr = Handle<SwrContext, release::resampler>;
using ScalerPtr = Handle<SwsContext, release::scaler>;

// FFmpeg's text for a negative return code.
inline std::string av_error_text(int code) {
  std::array<char, AV_ERROR_MAX_STRING_SIZE> text{};
  av_strerror(code, text.data(), text.size());
  return text.data();
}

// A failed FFmpeg call as a platform error: its code and FFmpeg's text for it.
inline EngineError av_error(int code) { return EngineError::platform(code, av_error_text(code)); }

// Containers a recording may come in. Playlists, image sequences and the like are refused: they would
// make the reader open further files or network addresses named inside the file.
inline constexpr const char* kMediaFormats = "mov,matroska,avi,asf,wav,mp3,aac,flac,mpegts";

// Opens the regular file at `path` for reading with its stream parameters known. Only the local file
// protocol is allowed, whatever the name looks like; a FIFO or device file is refused before it is opened.
inline Result<InputPtr> open_input(const std::filesystem::path& path) {
  log::route_ffmpeg_log();
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail(av_error(AVERROR(errno)));
  if (S_ISDIR(st.st_mode)) return fail(av_error(AVERROR(EISDIR)));
  if (!S_ISREG(st.st_mode)) return fail(EngineError::platform(AVERROR(EINVAL), "not a regular file"));

  AVDictionary* raw_options = nullptr;
  av_dict_set(&raw_options, "protocol_whitelist", "file", 0);
  av_dict_set(&raw_options, "format_whitelist", kMediaFormats, 0);
  const std::string url = "file:" + path.native();
  AVFormatContext* raw = nullptr;
  const int opened = avformat_open_input(&raw, url.c_str(), nullptr, &raw_options);
  av_dict_free(&raw_options);
  if (opened < 0) return fail(av_error(opened));
  InputPtr input(raw);
  if (int r = avformat_find_stream_info(input.get(), nullptr); r < 0) return fail(av_error(r));
  return input;
}

// A decoder for the stream, opened with the stream's parameters, on all cores.
inline Result<CodecContextPtr> open_decoder(const AVStream& stream) {
  const AVCodec* codec = avcodec_find_decoder(stream.codecpar->codec_id);
  if (!codec) return fail(av_error(AVERROR_DECODER_NOT_FOUND));
  CodecContextPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) return fail(av_error(AVERROR(ENOMEM)));
  if (int r = avcodec_parameters_to_context(ctx.get(), stream.codecpar); r < 0) return fail(av_error(r));
  ctx->pkt_timebase = stream.time_base;
  ctx->thread_count = 0;  // as many as the machine has: whole recordings get decoded
  if (int r = avcodec_open2(ctx.get(), codec, nullptr); r < 0) return fail(av_error(r));
  return ctx;
}

}  // namespace qor::core::av
