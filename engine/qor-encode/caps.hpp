#pragma once
// Which video encoders this machine offers: libavcodec's VAAPI encoders on each DRM render node
// (hardware) and libx264 (software), and the order in which encoder creation tries them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor-core/config.hpp"
#include "qor-core/errors.hpp"

namespace qor::encode::caps {

using Codec = core::Codec;
using EncoderBackend = core::EncoderBackend;

struct EncoderCaps {
  std::vector<std::string> hardware_h264;
  std::vector<std::string> hardware_hevc;
  std::vector<std::string> hardware_av1;
  std::vector<std::string> software_h264;
  bool operator==(const EncoderCaps&) const = default;
};

struct EncoderCandidate {
  std::string name;
  // "VEN_" + four upper-case hex digits of the render node's PCI vendor; none for software.
  std::optional<std::string> vendor_id;
  // The library encoder that implements it: "libx264" (our own x264 backend) or a libavcodec name ("h264_vaapi", ...).
  std::string encoder;
  // Render node the hardware encoder runs on; empty for software.
  std::string render_node;
  bool hardware = false;
  Codec codec = Codec::H264;
  bool operator==(const EncoderCandidate&) const = default;
};

inline constexpr std::string_view kDriDir = "/dev/dri";

// The render nodes (`renderD*`) in `dri_dir`, sorted by name.
std::vector<std::filesystem::path> list_render_nodes(const std::filesystem::path& dri_dir = kDriDir);

// "VEN_10DE" from a sysfs `vendor` file holding "0x10de"; none when unreadable or malformed.
std::optional<std::string> read_vendor_id(const std::filesystem::path& vendor_file);

// The vendor text of a render node ("/dev/dri/renderD128" → its PCI vendor); empty when unknown.
std::string render_node_vendor(const std::string& render_node);

// One enumeration pass. Hardware: every render node whose VAAPI driver encodes `codec` from NV12.
// Software: libx264 for H.264 only.
core::Result<std::vector<EncoderCandidate>> enumerate_encoders(Codec codec, bool hardware,
                                                               const std::filesystem::path& dri_dir = kDriDir);

// Names of the hardware encoders for `codec`; never fails.
std::vector<std::string> hardware_encoder_names(Codec codec);

// All four lists; never fails, needs no device.
EncoderCaps summary();

// The unsorted candidates `VideoEncoder::create` may try for `codec` and `backend`.
core::Result<std::vector<EncoderCandidate>> encoder_candidates(Codec codec, EncoderBackend backend,
                                                               const std::filesystem::path& dri_dir = kDriDir);

// (not hardware, vendor differs from `adapter_vendor`): ascending order puts the capture adapter's
// own hardware encoders first, then other hardware, then software.
std::pair<bool, bool> candidate_sort_key(const EncoderCandidate& candidate, std::string_view adapter_vendor);

// Stable sort of `candidates` by `candidate_sort_key`.
void sort_candidates(std::vector<EncoderCandidate>& candidates, std::string_view adapter_vendor);

// The error for an empty candidate list.
core::EngineError no_encoder_error(Codec codec, EncoderBackend backend);

}  // namespace qor::encode::caps
