#pragma once
// Turns a recording's track announcements into the file's track list and creates its writer.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "qor-core/config.hpp"
#include "qor-mux/fmp4.hpp"

namespace qor::mux::writer {

struct VideoAnnouncement {
  fmp4::Bytes parameter_sets;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct AudioAnnouncement {
  fmp4::Bytes asc;
  std::string name;
  std::uint32_t sample_rate = 48000;
  std::uint16_t channels = 2;
  std::uint32_t priming = 0;  // encoder delay in samples, skipped by the file's edit list
};

struct Output {
  fmp4::Fmp4Writer writer;
  std::map<std::size_t, std::size_t> track_of_slot;  // audio slot → file track index
};

// Video (when the recording has it) is track 0; audio follows in ascending slot order.
core::Result<Output> create_output(fmp4::Reservation place, std::uint32_t segment_ms, bool fsync, core::Codec codec,
                                   bool has_video, const std::optional<VideoAnnouncement>& video,
                                   const std::map<std::size_t, AudioAnnouncement>& audio, std::size_t missing);
// The same for a place it reserves itself.
core::Result<Output> create_output(const std::filesystem::path& path, std::uint32_t segment_ms, bool fsync,
                                   core::Codec codec, bool has_video,
                                   const std::optional<VideoAnnouncement>& video,
                                   const std::map<std::size_t, AudioAnnouncement>& audio, std::size_t missing);

}  // namespace qor::mux::writer
