#pragma once
// The writer thread: gathers the tracks' announcements, creates the file, appends every sample.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "qor-core/config.hpp"
#include "qor-mux/fmp4.hpp"
#include "qor-record/file_stage.hpp"
#include "qor-record/messages.hpp"
#include "qor-record/shared.hpp"

namespace qor::record::writer {

struct WriterJob {
  WriterReceiver receiver;
  std::filesystem::path output_path;
  // The output's place, taken at the start; without it the file's creation takes it.
  std::optional<mux::fmp4::Reservation> place;
  std::uint32_t segment_millis = 2000;
  bool fsync = false;
  core::Codec codec = core::Codec::H264;
  bool has_video = false;
  std::size_t expected_audio = 0;
  // The slot of the mixed track, when the recording has one: it only carries what the device tracks feed it.
  std::optional<std::uint64_t> mixed_slot;
  SharedPtr shared;
  // The recording's start instant on the engine clock (100-ns units): its stop instant, less this, is
  // where the video ends.
  std::int64_t start_time = 0;
  // The video's frame slot (100-ns units).
  std::uint64_t video_interval = 0;
  // Where the file stands, told as it changes; the end's steps that move files wait for it.
  std::shared_ptr<FileStage> stage = std::make_shared<FileStage>();
  // How long to wait for audio tracks that have not announced themselves.
  std::chrono::milliseconds announce_deadline{5000};
};

// The summary of the finished file (empty when no file was written) or the failure.
core::Result<mux::fmp4::FinishSummary> run(WriterJob job);

}  // namespace qor::record::writer
