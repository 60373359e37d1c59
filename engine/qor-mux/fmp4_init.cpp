#include "qor-mux/fmp4_init.hpp"

#include <utility>

#include "qor-mux/avc.hpp"
#include "qor-mux/boxes.hpp"
#include "qor-mux/hevc.hpp"

namespace qor::mux::fmp4 {
namespace {

constexpr std::uint32_t kTrackEnabled = 0x1;
constexpr std::uint32_t kTrackInMovie = 0x2;
constexpr std::uint16_t kAudioAlternateGroup = 1;
// Movie timescale of mvhd, and so of the length in mehd.
constexpr std::uint32_t kMovieTimescale = 1000;
// One-byte descriptor lengths in esds: 23 + A must stay below 128.
constexpr std::size_t kMaxAscBytes = 104;

std::uint32_t fixed_16_16(std::uint32_t pixels) {
  const float v = static_cast<float>(pixels) * 65536.0f;
  if (v >= 2147483647.0f) return 0x7FFFFFFF;
  return static_cast<std::uint32_t>(v);
}

void write_esds(boxes::BoxWriter& w, std::uint32_t track_id, const Bytes& asc) {
  const auto a = static_cast<std::uint8_t>(asc.size());
  w.begin_full("esds", 0, 0);
  w.u8(0x03);
  w.u8(static_cast<std::uint8_t>(23 + a));
  w.u16(static_cast<std::uint16_t>(track_id));
  w.u8(0);
  w.u8(0x04);
  w.u8(static_cast<std::uint8_t>(15 + a));
  w.u8(0x40);
  w.u8(0x15);
  w.u24(0);
  w.u32(0);
  w.u32(0);
  w.u8(0x05);
  w.u8(a);
  w.bytes(asc);
  w.u8(0x06);
  w.u8(1);
  w.u8(2);
  w.end();
}

// Players that mix every enabled track would play the mixed, system and microphone tracks at once:
// the sound tracks are alternatives of one another, and only the first plays by default.
void write_tkhd(boxes::BoxWriter& w, const VideoTrack* video, std::uint32_t track_id, bool default_audio) {
  w.begin_full("tkhd", 0, video || default_audio ? kTrackEnabled | kTrackInMovie : kTrackInMovie);
  w.u32(0);
  w.u32(0);
  w.u32(track_id);
  w.u32(0);
  w.u32(0);
  w.zeros(8);
  w.u16(0);  // layer
  w.u16(video ? 0 : kAudioAlternateGroup);
  w.u16(video ? 0 : 0x0100);
  w.u16(0);
  w.write_matrix();
  w.u32(video ? fixed_16_16(video->width) : 0);
  w.u32(video ? fixed_16_16(video->height) : 0);
  w.end();
}

// mdhd and hdlr: the track's timescale and kind.
void write_media_headers(boxes::BoxWriter& w, const VideoTrack* video, const AudioTrack* audio) {
  w.begin_full("mdhd", 0, 0);
  w.u32(0);
  w.u32(0);
  w.u32(video ? kVideoTimescale : audio->sample_rate);
  w.u32(0);
  w.u16(0x55C4);
  w.u16(0);
  w.end();

  w.begin_full("hdlr", 0, 0);
  w.u32(0);
  w.text(video ? "vide" : "soun");
  w.zeros(12);
  w.text(video ? std::string_view("Quorin Video") : std::string_view(audio->name));
  w.u8(0);
  w.end();
}

// vmhd or smhd, and a data reference to this file itself.
void write_media_info_headers(boxes::BoxWriter& w, const VideoTrack* video) {
  if (video) {
    w.begin_full("vmhd", 0, 1);
    w.u16(0);
    w.u16(0);
    w.u16(0);
    w.u16(0);
  } else {
    w.begin_full("smhd", 0, 0);
    w.u16(0);
    w.u16(0);
  }
  w.end();
  w.begin("dinf");
  w.begin_full("dref", 0, 0);
  w.u32(1);
  w.begin_full("url ", 0, 1);
  w.end();
  w.end();
  w.end();
}

// The sample description; the samples themselves are all in the fragments, so the tables stay empty.
void write_stbl(boxes::BoxWriter& w, const VideoTrack* video, const AudioTrack* audio, std::uint32_t track_id,
                const Bytes& config) {
  w.begin("stbl");
  w.begin_full("stsd", 0, 0);
  w.u32(1);
  if (video) {
    const bool hevc = video->codec == core::Codec::Hevc;
    w.visual_sample_entry(hevc ? "hvc1" : "avc1", hevc ? "hvcC" : "avcC", video->width, video->height,
                          hevc ? "Quorin HEVC" : "Quorin H.264", config);
  } else {
    w.begin("mp4a");
    w.zeros(6);
    w.u16(1);
    w.zeros(8);
    w.u16(audio->channels);
    w.u16(16);
    w.u16(0);
    w.u16(0);
    w.u32((audio->sample_rate & 0xFFFF) << 16);
    write_esds(w, track_id, audio->asc);
    w.end();
  }
  w.end();  // stsd
  for (const char* empty : {"stts", "stsc", "stsz", "stco"}) {
    w.begin_full(empty, 0, 0);
    if (std::string_view(empty) == "stsz") w.u32(0);  // sample_size before sample_count
    w.u32(0);
    w.end();
  }
  w.end();  // stbl
}

// One edit that starts the presentation past the encoder's delay. Its length, 64 bits like mehd's,
// is filled in with the recording's length whenever that is (0, the rest of the media, until then).
void write_edit_list(boxes::BoxWriter& w, std::uint32_t priming) {
  w.begin("edts");
  w.begin_full("elst", 1, 0);
  w.u32(1);
  w.u64(0);
  w.u64(priming);  // media_time, in the track's own timescale (its sample rate)
  w.u16(1);        // media_rate 1.0
  w.u16(0);
  w.end();
  w.end();
}

core::Status write_trak(boxes::BoxWriter& w, const TrackInfo& track, std::uint32_t track_id, bool default_audio) {
  const auto* video = std::get_if<VideoTrack>(&track.kind);
  const auto* audio = std::get_if<AudioTrack>(&track.kind);

  // The configuration record comes first: a failure must leave nothing half-written behind.
  Bytes config;
  if (video) {
    auto record = video->codec == core::Codec::Hevc
                      ? hevc::build_hvcc(hevc::split_parameter_sets(video->parameter_sets))
                      : avc::build_avcc(avc::split_parameter_sets(video->parameter_sets));
    if (!record) return core::fail(record.error());
    config = std::move(*record);
  }

  w.begin("trak");
  write_tkhd(w, video, track_id, default_audio);
  if (audio && audio->priming > 0) write_edit_list(w, audio->priming);
  w.begin("mdia");
  write_media_headers(w, video, audio);
  w.begin("minf");
  write_media_info_headers(w, video);
  write_stbl(w, video, audio, track_id, config);
  w.end();  // minf
  w.end();  // mdia
  w.end();  // trak
  return {};
}

}  // namespace

core::Result<Bytes> build_init_segment(std::span<const TrackInfo> tracks, bool audio_only) {
  for (const auto& t : tracks)
    if (const auto* a = std::get_if<AudioTrack>(&t.kind); a && a->asc.size() > kMaxAscBytes)
      return core::fail(core::EngineError::other("AudioSpecificConfig 太長，無法寫入 esds"));

  boxes::BoxWriter w(1024);
  w.begin("ftyp");
  if (audio_only) {
    w.text("M4A ");
    w.u32(0x00000200);
    for (const char* b : {"M4A ", "mp42", "isom", "iso6"}) w.text(b);
  } else {
    w.text("isom");
    w.u32(0x00000200);
    for (const char* b : {"isom", "iso2", "avc1", "mp41", "iso6"}) w.text(b);
  }
  w.end();

  w.begin("moov");
  w.begin_full("mvhd", 0, 0);
  w.u32(0);
  w.u32(0);
  w.u32(kMovieTimescale);
  w.u32(0);
  w.u32(0x00010000);
  w.u16(0x0100);
  w.zeros(2 + 8);
  w.write_matrix();
  w.zeros(24);
  w.u32(static_cast<std::uint32_t>(tracks.size() + 1));
  w.end();

  bool audio_seen = false;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const bool default_audio = !tracks[i].is_video() && !std::exchange(audio_seen, true);
    if (auto s = write_trak(w, tracks[i], static_cast<std::uint32_t>(i + 1), default_audio); !s) {
      // Close what is open so the abandoned buffer is discarded cleanly.
      while (w.open_boxes() > 0) w.end();
      return core::fail(s.error());
    }
  }

  w.begin("mvex");
  // The recording's length, unknown until it ends: 64 bits so that filling it in never moves a byte.
  w.begin_full("mehd", 1, 0);
  w.u64(0);
  w.end();
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    w.begin_full("trex", 0, 0);
    w.u32(static_cast<std::uint32_t>(i + 1));
    w.u32(1);
    w.u32(0);
    w.u32(0);
    w.u32(0);
    w.end();
  }
  w.end();
  w.end();  // moov
  return w.take();
}

}  // namespace qor::mux::fmp4
