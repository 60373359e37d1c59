/*
 * Turns the announced tracks into one track list and opens the fMP4 writer on a reserved place,
 * handing both back with a map from audio slot to track index.
 */
#include "qor-mux/writer.hpp"

#include "qor-core/log.hpp"

namespace qor::mux::writer {

core::Result<Output> create_output(const std::filesystem::path& path, std::uint32_t segment_ms, bool fsync,
                                   core::Codec codec, bool has_video,
                                   const std::optional<VideoAnnouncement>& video,
                                   const std::map<std::size_t, AudioAnnouncement>& audio, std::size_t missing) {
  auto place = fmp4::reserve(path);
  if (!place) return core::fail(place.error());
  return create_output(std::move(*place), segment_ms, fsync, codec, has_video, video, audio, missing);
}

core::Result<Output> create_output(fmp4::Reservation place, std::uint32_t segment_ms, bool fsync, core::Codec codec,
                                   bool has_video, const std::optional<VideoAnnouncement>& video,
                                   const std::map<std::size_t, AudioAnnouncement>& audio, std::size_t missing) {
  std::vector<fmp4::TrackInfo> tracks;
  std::map<std::size_t, std::size_t> track_of_slot;
  if (has_video) {
    // Fails before any writer is made; without `has_video`, a given `video` is ignored.
    if (!video) return core::fail(core::EngineError::other("沒有視訊軌資訊，無法建檔"));
    tracks.push_back({fmp4::VideoTrack{video->parameter_sets, video->width, video->height, codec}});
  }
  for (const auto& [slot, a] : audio) {  // std::map iterates in ascending slot order
    // Taken before the push, so it is the index of the track about to be added: with video and
    // slots 0 and 2, the map holds 0 → 1 and 2 → 2.
    track_of_slot[slot] = tracks.size();
    tracks.push_back({fmp4::AudioTrack{a.asc, a.name, a.sample_rate, a.channels, a.priming}});
  }
  // Logged before `place` and `tracks` are moved from below; `missing` is only reported here and
  // changes no track.
  log::info("qor_record::writer", "建立輸出檔案",
            {log::field("path", place.target.path.string()), log::field("tracks", tracks.size()),
             log::field("audio_tracks", audio.size()), log::field("missing", missing)});
  auto writer = fmp4::Fmp4Writer::create(std::move(place), std::move(tracks), segment_ms, fsync);
  if (!writer) return core::fail(writer.error());
  return Output{std::move(*writer), std::move(track_of_slot)};
}

}  // namespace qor::mux::writer
