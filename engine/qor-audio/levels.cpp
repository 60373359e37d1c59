/*
 * Measures the sound levels and picture counts of a media file, and reads the volume of a sound
 * endpoint. analyze_file lets set_up choose the streams and add one report row for each, then
 * passes packets through feed and decode; audio frames go on to convert and a TrackAccumulator,
 * video frames are only counted. Each decoder must be drained with a null packet after the last
 * real one, before its totals go into the row named by report_index. endpoint_volume stands apart:
 * it starts an asynchronous query and waits until the callback has filled an answer on its stack.
 */
#include "qor-audio/levels.hpp"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/volume.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <string_view>

#include "qor-core/av.hpp"
#include "qor-core/handle.hpp"
#include "qor-core/log.hpp"
#include "qor-mux/scan.hpp"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace qor::audio::levels {
namespace {

using core::EngineError;
using core::fail;
using core::Result;
using core::Status;

constexpr std::string_view kTarget = "qor_audio::levels";

// The views point at string literals, so a report can keep them after the decoders are gone.
std::string_view codec_name(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_H264: return "H.264";
    case AV_CODEC_ID_HEVC: return "HEVC";
    case AV_CODEC_ID_AV1: return "AV1";
    default: return "（未知）";
  }
}

// Neither copyable nor movable, because in_layout may own memory that the destructor frees;
// objects have to be built in place in their map.
struct AudioStream {
  core::av::CodecContextPtr decoder;
  core::av::ResamplerPtr resampler;
  // What the resampler was built for; a decoder may change its output midway.
  int in_format = -1;
  int in_rate = 0;
  AVChannelLayout in_layout{};
  // Row in LevelsReport::audio, not the stream's index in the file: with video as stream 0 and
  // sound as stream 1, the sound has row 0.
  std::size_t report_index = 0;
  TrackAccumulator totals;
  // Scratch buffer reused from frame to frame; only the part swr_convert filled is valid.
  std::vector<std::int16_t> pcm;

  AudioStream() = default;
  AudioStream(const AudioStream&) = delete;
  AudioStream& operator=(const AudioStream&) = delete;
  ~AudioStream() { av_channel_layout_uninit(&in_layout); }
};

struct VideoStream {
  core::av::CodecContextPtr decoder;
  std::size_t report_index = 0;
  std::uint64_t frames = 0;
};

// Everything is converted to interleaved s16 at the decoder's declared rate and layout.
Status convert(AudioStream& s, const AVFrame& frame) {
  // The output side of the conversion comes from the decoder context, the input side from each
  // frame.
  AVCodecContext* dec = s.decoder.get();
  if (!s.resampler || frame.format != s.in_format || frame.sample_rate != s.in_rate ||
      av_channel_layout_compare(&frame.ch_layout, &s.in_layout) != 0) {
    SwrContext* raw = nullptr;
    // FFmpeg 5 declares the layouts non-const although it only reads them.
    int r = swr_alloc_set_opts2(&raw, &dec->ch_layout, AV_SAMPLE_FMT_S16, dec->sample_rate,
                                const_cast<AVChannelLayout*>(&frame.ch_layout),
                                static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0, nullptr);
    // Ownership is taken before the result is checked, so a failing swr_init still frees the
    // context.
    s.resampler.reset(raw);
    if (r >= 0) r = swr_init(raw);
    if (r < 0) return fail(core::av::av_error(r));
    av_channel_layout_uninit(&s.in_layout);
    // A deep copy is needed: decode unreferences the frame as soon as this function returns, and
    // the next frame is compared with this layout.
    if (r = av_channel_layout_copy(&s.in_layout, &frame.ch_layout); r < 0) return fail(core::av::av_error(r));
    s.in_format = frame.format;
    s.in_rate = frame.sample_rate;
  }
  // An upper bound per channel that includes samples the resampler still holds; it may exceed what
  // swr_convert then delivers.
  const int capacity = swr_get_out_samples(s.resampler.get(), frame.nb_samples);
  if (capacity < 0) return fail(core::av::av_error(capacity));
  const auto channels = static_cast<std::size_t>(dec->ch_layout.nb_channels);
  s.pcm.resize(static_cast<std::size_t>(capacity) * channels);
  // s16 output is interleaved, so one plane pointer is enough for any number of channels.
  std::uint8_t* out[] = {reinterpret_cast<std::uint8_t*>(s.pcm.data())};
  const int n = swr_convert(s.resampler.get(), out, capacity, const_cast<const std::uint8_t**>(frame.extended_data),
                            frame.nb_samples);
  if (n < 0) return fail(core::av::av_error(n));
  // n counts samples per channel: 1024 from a stereo frame means 2048 values to add.
  s.totals.add(std::span(s.pcm.data(), static_cast<std::size_t>(n) * channels));
  return {};
}

// Hands one packet (or, with nullptr, the end of the stream) to the decoder and takes every frame it gives.
template <class OnFrame>
Status decode(AVCodecContext* dec, const AVPacket* packet, AVFrame* frame, OnFrame on_frame) {
  // Earlier calls took frames until the decoder asked for more, so it has room for this packet.
  // AVERROR_EOF means it was already flushed, and the loop below then simply finds nothing left.
  if (int r = avcodec_send_packet(dec, packet); r < 0 && r != AVERROR_EOF) return fail(core::av::av_error(r));
  for (;;) {
    const int r = avcodec_receive_frame(dec, frame);
    // Both are normal ends: EAGAIN asks for another packet, EOF follows the last frame of a
    // drained decoder.
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
    if (r < 0) return fail(core::av::av_error(r));
    Status s = on_frame(*frame);
    // Released before the status is looked at, so the shared frame is empty again on the failure
    // path too.
    av_frame_unref(frame);
    if (!s) return s;
  }
}

// Keyed by the stream index in the file, which is what packets carry.
struct Streams {
  std::map<int, AudioStream> audio;
  std::map<int, VideoStream> video;
};

// An audio stream that can't be opened fails the whole analysis, while such a video stream is just
// left out of the report.
Result<Streams> set_up(AVFormatContext* input, LevelsReport& report) {
  Streams streams;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    AVStream* st = input->streams[i];
    const AVCodecParameters* par = st->codecpar;
    // Everything is discarded at first; only streams that get a decoder are switched back on,
    // which spares the demuxer the rest.
    st->discard = AVDISCARD_ALL;
    const char* major = av_get_media_type_string(par->codec_type);
    log::debug(kTarget, "檔案裡的串流",
               {log::field("stream", i), log::field("major", major ? major : "unknown"),
                log::field("subtype", avcodec_get_name(par->codec_id))});
    if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
      auto decoder = core::av::open_decoder(*st);
      if (!decoder) return fail(decoder.error());
      const AVCodecContext* dec = decoder->get();
      // Both values size buffers and divide sample counts later, so zero or less is rejected here.
      if (dec->sample_rate <= 0 || dec->ch_layout.nb_channels <= 0) {
        return fail(core::av::av_error(AVERROR_INVALIDDATA));
      }
      AudioStream& s = streams.audio.try_emplace(static_cast<int>(i)).first->second;
      s.decoder = std::move(*decoder);
      // Taken before the push_back below, so it is the index of the row about to be added.
      s.report_index = report.audio.size();
      AudioTrackLevels track;
      track.track = report.audio.size();
      track.stream = i;
      track.sample_rate = static_cast<std::uint32_t>(dec->sample_rate);
      track.channels = static_cast<std::uint32_t>(dec->ch_layout.nb_channels);
      report.audio.push_back(std::move(track));
      st->discard = AVDISCARD_DEFAULT;
    } else if (par->codec_type == AVMEDIA_TYPE_VIDEO && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
      auto decoder = core::av::open_decoder(*st);
      if (!decoder) {
        log::warn(kTarget, "這條視訊軌解不開",
                  {log::field("stream", i), log::field("error", decoder.error().to_string())});
        // The stream stays discarded and has no entry in the map, so nothing of it is decoded.
        continue;
      }
      // The row index is again read before the row is appended; the zero frame count is replaced
      // at the end of analyze_file.
      streams.video.emplace(static_cast<int>(i), VideoStream{std::move(*decoder), report.video.size(), 0});
      report.video.push_back(VideoStreamInfo{i, codec_name(par->codec_id), static_cast<std::uint32_t>(par->width),
                                             static_cast<std::uint32_t>(par->height), 0});
      st->discard = AVDISCARD_DEFAULT;
    }
  }
  return streams;
}

// Decodes one packet of a selected stream; nullptr ends the stream.
Status feed(Streams& streams, int index, const AVPacket* packet, AVFrame* frame) {
  if (auto a = streams.audio.find(index); a != streams.audio.end()) {
    AudioStream& s = a->second;
    return decode(s.decoder.get(), packet, frame, [&](const AVFrame& f) { return convert(s, f); });
  }
  if (auto v = streams.video.find(index); v != streams.video.end()) {
    VideoStream& s = v->second;
    return decode(s.decoder.get(), packet, frame, [&](const AVFrame&) -> Status {
      ++s.frames;
      return {};
    });
  }
  // A packet of a stream without a decoder is no error.
  return {};
}

}  // namespace

void TrackAccumulator::add(std::span<const std::int16_t> samples) {
  for (const std::int16_t v : samples) {
    // Dividing by 32768 keeps the range within -1 to 1: -32768 gives exactly 1.0 as a peak, 32767
    // slightly less.
    const float x = static_cast<float>(v) * (1.0f / 32768.0f);
    if (x == 0.0f) ++zeros_;
    peak_ = std::max(peak_, std::abs(x));
    ++samples_;
    // Squares are summed in double: a float sum would stop growing at 16,777,216, since adding 1
    // or less no longer changes it, and 48 kHz stereo brings 96,000 samples a second.
    const double sq = static_cast<double>(x) * static_cast<double>(x);
    sum_squares_ += sq;
    block_sum_ += sq;
    // An unfinished block waits in the members for the next call. What remains at the end of the
    // track counts towards peak and RMS but gets no envelope value.
    if (++block_count_ == kEnvelopeBlock) {
      envelope_.push_back(static_cast<float>(std::sqrt(block_sum_ / static_cast<double>(kEnvelopeBlock))));
      block_sum_ = 0;
      block_count_ = 0;
    }
  }
}

void TrackAccumulator::finish(AudioTrackLevels& track) const {
  const double per_second = static_cast<double>(track.sample_rate) * static_cast<double>(track.channels);
  track.samples = samples_;
  // samples_ covers all channels, so the divisor does too: 192,000 samples at 48 kHz stereo are
  // 192,000 / 96,000 = 2 s.
  track.duration_seconds = per_second > 0 ? static_cast<double>(samples_) / per_second : 0.0;
  track.peak = peak_;
  // At least 1, so a track without samples yields 0 instead of dividing by zero.
  const std::uint64_t n = std::max<std::uint64_t>(samples_, 1);
  track.rms = static_cast<float>(std::sqrt(sum_squares_ / static_cast<double>(n)));
  track.zero_fraction = static_cast<float>(zeros_) / static_cast<float>(n);
  track.envelope = envelope_;
}

Result<std::uint64_t> complete_boxes_length(const std::filesystem::path& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(EngineError::io_errno(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(EngineError::io_errno(errno));
  return mux::scan::complete_length(fd.get(), static_cast<std::uint64_t>(st.st_size));
}

Result<LevelsReport> analyze_file(const std::filesystem::path& path) {
  auto input = core::av::open_input(path);
  if (!input) return fail(input.error());
  // Only an MP4 file is made of boxes; other containers are read as the reader finds them.
  std::uint64_t complete = std::numeric_limits<std::uint64_t>::max();
  // FFmpeg names this demuxer with a comma-separated list that begins with "mov", hence the prefix
  // test.
  if (std::string_view((*input)->iformat->name).starts_with("mov")) {
    auto length = complete_boxes_length(path);
    if (!length) return fail(length.error());
    complete = *length;
  }
  struct stat st{};
  // With 1000 bytes on disk and the last complete box ending at 800, the file is damaged. For
  // other containers the limit is the largest possible value, so this is false.
  const bool damaged = ::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > complete;
  LevelsReport report;
  report.damaged_end = damaged;
  auto streams = set_up(input->get(), report);
  if (!streams) return fail(streams.error());
  if (streams->audio.empty() && streams->video.empty()) return report;

  core::av::PacketPtr packet(av_packet_alloc());
  core::av::FramePtr frame(av_frame_alloc());
  if (!packet || !frame) return fail(core::av::av_error(AVERROR(ENOMEM)));
  for (;;) {
    const int r = av_read_frame(input->get(), packet.get());
    if (r == AVERROR_EOF) break;
    // The reader stumbles over the cut-off box of a damaged file; what came before it stands.
    if (r < 0 && damaged) break;
    if (r < 0) return fail(core::av::av_error(r));
    // Samples that lie (even partly) past the last complete box were cut off.
    if (damaged && (packet->pos < 0 || static_cast<std::uint64_t>(packet->pos) + static_cast<std::uint64_t>(packet->size) >
                                           complete)) {
      // With complete boxes up to 800, a packet at 700 of 100 bytes is kept and one of 150 bytes
      // is dropped. An unknown position (below 0) can't be shown to lie before the cut, so it is
      // dropped as well.
      av_packet_unref(packet.get());
      continue;
    }
    Status s = feed(*streams, packet->stream_index, packet.get(), frame.get());
    // The packet is reused by the next read, so it is released before a failure can leave the
    // loop.
    av_packet_unref(packet.get());
    if (!s) return fail(s.error());
  }
  for (auto& [index, s] : streams->audio) {
    // Decoders may hold back frames; without this drain the last ones would be missing from the
    // totals finish writes.
    if (auto st = feed(*streams, index, nullptr, frame.get()); !st) return fail(st.error());
    s.totals.finish(report.audio[s.report_index]);
  }
  for (auto& [index, s] : streams->video) {
    if (auto st = feed(*streams, index, nullptr, frame.get()); !st) return fail(st.error());
    report.video[s.report_index].frames = s.frames;
  }
  return report;
}

// ---- endpoint volume ---------------------------------------------------------------------------------

namespace {

// Shared between endpoint_volume and its callback. done ends the waiting; found tells an entry
// from a list that ended empty.
struct VolumeAnswer {
  EndpointVolume volume;
  bool found = false;
  bool done = false;
  int error = 0;
};

// Called with eol 0 for an entry, above 0 at the end of the list and below 0 on failure. Sink and
// source infos both have volume and mute, so one template serves them.
template <class Info>
void volume_cb(pa_context* c, const Info* info, int eol, void* userdata) {
  auto* answer = static_cast<VolumeAnswer*>(userdata);
  if (eol < 0) {
    // The caller recognises failure by a non-zero error, so a context that reports none gets
    // PA_ERR_UNKNOWN.
    answer->error = pa_context_errno(c) != 0 ? pa_context_errno(c) : PA_ERR_UNKNOWN;
    answer->done = true;
  } else if (eol > 0) {
    answer->done = true;
  } else if (info && !answer->found) {
    answer->found = true;
    // PA_VOLUME_NORM is 100 %, so an average of one and a half times that gives 1.5; nothing is
    // clamped.
    answer->volume.scalar = static_cast<float>(static_cast<double>(pa_cvolume_avg(&info->volume)) /
                                               static_cast<double>(PA_VOLUME_NORM));
    answer->volume.muted = info->mute != 0;
  }
}

using OperationPtr = core::Handle<pa_operation, pa_operation_unref>;

}  // namespace

Result<EndpointVolume> endpoint_volume(const std::string& id, device::AudioRole role) {
  auto endpoint = device::open_endpoint(id, role);
  if (!endpoint) return fail(endpoint.error());
  const device::PulseConnection& conn = endpoint->connection;
  VolumeAnswer answer;
  // The name comes from the opened endpoint, not from the id argument, because an unknown id may
  // have led to the default device.
  pa_operation* raw =
      role == device::AudioRole::System
          ? pa_context_get_sink_info_by_name(conn.context(), endpoint->id.c_str(), volume_cb<pa_sink_info>, &answer)
          : pa_context_get_source_info_by_name(conn.context(), endpoint->id.c_str(), volume_cb<pa_source_info>,
                                               &answer);
  if (!raw) return fail(conn.last_error());
  OperationPtr op(raw);
  if (auto s = conn.run_until([&] { return answer.done; }); !s) {
    // The answer lives in this frame: a late callback must not reach it.
    pa_operation_cancel(op.get());
    return fail(s.error());
  }
  if (answer.error != 0) return fail(EngineError::platform(answer.error, pa_strerror(answer.error)));
  // The list ended without an entry and without an error: the endpoint isn't there.
  if (!answer.found) return fail(EngineError::platform(PA_ERR_NOENTITY, pa_strerror(PA_ERR_NOENTITY)));
  return answer.volume;
}

}  // namespace qor::audio::levels
