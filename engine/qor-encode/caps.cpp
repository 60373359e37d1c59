/*
 * Builds the list of encoders to try for a codec and puts it in order. enumerate_encoders makes
 * one pass, hardware or software; a hardware candidate needs both the libavcodec encoder and a
 * render node whose driver reports the slice encode entry point. encoder_candidates joins the
 * passes as the backend setting asks, and its list stays in discovery order until sort_candidates
 * is called with a vendor text. A missing device or encoder gives an empty list, not an error. No
 * result is kept between calls, so each hardware pass probes the drivers again.
 */
#include "qor-encode/caps.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <va/va.h>
#include <va/va_drm.h>
}

#include "qor-core/handle.hpp"
#include "qor-core/log.hpp"

namespace qor::encode::caps {
namespace {

constexpr std::string_view kTarget = "qor_encode::caps";

std::string_view vaapi_encoder_name(Codec codec) {
  switch (codec) {
    case Codec::H264: return "h264_vaapi";
    case Codec::Hevc: return "hevc_vaapi";
    case Codec::Av1: return "av1_vaapi";
  }
  return {};
}

// One supported profile is enough for vaapi_encodes. All of them cover 8-bit 4:2:0 pictures, the
// format NV12 frames carry.
std::vector<VAProfile> vaapi_profiles(Codec codec) {
  switch (codec) {
    case Codec::H264: return {VAProfileH264High, VAProfileH264Main, VAProfileH264ConstrainedBaseline};
    case Codec::Hevc: return {VAProfileHEVCMain};
    case Codec::Av1: return {VAProfileAV1Profile0};
  }
  return {};
}

// libva prints to stderr unless told otherwise.
void va_message(void*, const char* message) {
  // A null message becomes empty text, and the trailing newlines are cut because each message
  // becomes one log field.
  std::string_view text(message ? message : "");
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  log::debug(kTarget, "libva", {log::field("message", text)});
}

// Whether the VAAPI driver behind `node` has an encode entry point for `codec`.
bool vaapi_encodes(const std::filesystem::path& node, Codec codec) {
  // The descriptor must stay open until vaTerminate has run: a DRM display works through it and
  // does not take ownership.
  core::UniqueFd fd(::open(node.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return false;
  VADisplay display = vaGetDisplayDRM(fd.get());
  if (!display) return false;
  // Both callbacks are set before vaInitialize, which already prints while it looks for a driver.
  vaSetErrorCallback(display, va_message, nullptr);
  vaSetInfoCallback(display, va_message, nullptr);
  int major = 0;
  int minor = 0;
  bool found = false;
  if (vaInitialize(display, &major, &minor) == VA_STATUS_SUCCESS) {
    // vaQueryConfigEntrypoints is given no buffer size, so the vector must hold the maximum the
    // driver states. The lower bound of 1 also keeps a negative answer from turning into a huge
    // size_t.
    std::vector<VAEntrypoint> entrypoints(static_cast<std::size_t>(std::max(vaMaxNumEntrypoints(display), 1)));
    for (VAProfile profile : vaapi_profiles(codec)) {
      int count = 0;
      // A profile the driver does not know fails here, and the next one is tried: a driver without
      // H.264 High can still qualify through Main.
      if (vaQueryConfigEntrypoints(display, profile, entrypoints.data(), &count) != VA_STATUS_SUCCESS) continue;
      for (int i = 0; i < count; ++i) {
        // The low-power entry point needs an encoder option this program never sets.
        if (entrypoints[i] == VAEntrypointEncSlice) found = true;
      }
      if (found) break;
    }
  }
  // Also reached when vaInitialize failed, since the display itself still has to be released.
  vaTerminate(display);
  return found;
}

std::vector<std::string> names_of(const std::vector<EncoderCandidate>& candidates) {
  std::vector<std::string> names;
  names.reserve(candidates.size());
  for (const auto& c : candidates) names.push_back(c.name);
  return names;
}

// Folds only A to Z, so the result does not depend on the locale: "ven_10de" equals "VEN_10DE",
// while texts of different length never match.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::vector<std::filesystem::path> list_render_nodes(const std::filesystem::path& dri_dir) {
  std::vector<std::filesystem::path> nodes;
  std::error_code ec;
  // The error_code overloads keep this from throwing on a directory error. A missing directory
  // gives an empty list, and a failure midway ends the loop with the nodes found so far.
  for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) nodes.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes the candidate order repeatable, with renderD128
  // ahead of renderD129.
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}

std::optional<std::string> read_vendor_id(const std::filesystem::path& vendor_file) {
  std::ifstream in(vendor_file);
  std::string text;
  // Extraction skips white space, so the newline that sysfs adds is dropped, and an empty or
  // missing file fails here.
  if (!(in >> text)) return std::nullopt;
  if (text.starts_with("0x") || text.starts_with("0X")) text.erase(0, 2);
  // At most four digits keeps the text at a fixed width: "0x10de" leaves "10de", which gives
  // "VEN_10DE", and "0x2" is padded to "VEN_0002".
  if (text.empty() || text.size() > 4) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    value = value * 16 + digit;
  }
  return fmt::format("VEN_{:04X}", value);
}

std::string render_node_vendor(const std::string& render_node) {
  if (render_node.empty()) return {};
  // Only the file name is used, so a node listed from another directory is still looked up under
  // the system's sysfs.
  const auto name = std::filesystem::path(render_node).filename();
  return read_vendor_id(std::filesystem::path("/sys/class/drm") / name / "device" / "vendor").value_or("");
}

core::Result<std::vector<EncoderCandidate>> enumerate_encoders(Codec codec, bool hardware,
                                                               const std::filesystem::path& dri_dir) {
  log::route_ffmpeg_log();
  std::vector<EncoderCandidate> out;
  if (!hardware) {
    // Only H.264 has a software encoder here (libx264, linked in); HEVC and AV1 are hardware-only.
    if (codec == Codec::H264) {
      out.push_back(EncoderCandidate{"libx264", std::nullopt, "libx264", "", false, codec});
    }
    return out;
  }
  const std::string encoder(vaapi_encoder_name(codec));
  // Checked before any device is opened: without the library encoder no driver could help.
  if (!avcodec_find_encoder_by_name(encoder.c_str())) return out;
  std::error_code ec;
  if (!std::filesystem::exists(dri_dir, ec)) return out;  // no GPU at all
  for (const auto& node : list_render_nodes(dri_dir)) {
    if (!vaapi_encodes(node, codec)) continue;
    const std::string path = node.string();
    const std::string vendor_text = render_node_vendor(path);
    // An unknown vendor must be nullopt, not empty text, or candidate_sort_key would match it with
    // an empty adapter vendor.
    const auto vendor = vendor_text.empty() ? std::nullopt : std::optional<std::string>(vendor_text);
    // The name carries the node, as in "h264_vaapi (renderD128)", to tell several GPUs apart; the
    // encoder field keeps the bare library name.
    out.push_back(EncoderCandidate{fmt::format("{} ({})", encoder, node.filename().string()), vendor, encoder, path,
                                   true, codec});
  }
  return out;
}

std::vector<std::string> hardware_encoder_names(Codec codec) {
  auto found = enumerate_encoders(codec, true);
  // A failed enumeration looks the same as finding no encoder.
  return found ? names_of(*found) : std::vector<std::string>{};
}

EncoderCaps summary() {
  EncoderCaps caps;
  caps.hardware_h264 = hardware_encoder_names(Codec::H264);
  caps.hardware_hevc = hardware_encoder_names(Codec::Hevc);
  caps.hardware_av1 = hardware_encoder_names(Codec::Av1);
  if (auto sw = enumerate_encoders(Codec::H264, false)) caps.software_h264 = names_of(*sw);
  return caps;
}

core::Result<std::vector<EncoderCandidate>> encoder_candidates(Codec codec, EncoderBackend backend,
                                                               const std::filesystem::path& dri_dir) {
  switch (backend) {
    case EncoderBackend::Hardware: return enumerate_encoders(codec, true, dri_dir);
    case EncoderBackend::Software: return enumerate_encoders(codec, false, dri_dir);
    case EncoderBackend::Auto: break;
  }
  // Auto takes hardware first, then software. A failure of either pass is only logged so that the
  // other can still serve; if both fail, the caller gets an empty list and no error.
  std::vector<EncoderCandidate> all;
  if (auto hw = enumerate_encoders(codec, true, dri_dir)) {
    all = std::move(*hw);
  } else {
    log::warn(kTarget, "列舉硬體編碼器失敗，改試軟體", {log::field("error", hw.error().to_string())});
  }
  if (auto sw = enumerate_encoders(codec, false, dri_dir)) {
    all.insert(all.end(), std::make_move_iterator(sw->begin()), std::make_move_iterator(sw->end()));
  } else {
    log::warn(kTarget, "列舉軟體編碼器失敗", {log::field("error", sw.error().to_string())});
  }
  return all;
}

std::pair<bool, bool> candidate_sort_key(const EncoderCandidate& candidate, std::string_view adapter_vendor) {
  const bool same_vendor =
      candidate.vendor_id.has_value() && equal_ignoring_ascii_case(*candidate.vendor_id, adapter_vendor);
  // Both flags are negated because false sorts before true: a matching GPU gets {false, false},
  // another GPU {false, true} and libx264 {true, true}.
  return {!candidate.hardware, !same_vendor};
}

void sort_candidates(std::vector<EncoderCandidate>& candidates, std::string_view adapter_vendor) {
  if (candidates.size() < 2) return;
  // Stability matters because many candidates share a key; equal ones keep the render node order
  // from list_render_nodes.
  std::stable_sort(candidates.begin(), candidates.end(), [&](const EncoderCandidate& a, const EncoderCandidate& b) {
    return candidate_sort_key(a, adapter_vendor) < candidate_sort_key(b, adapter_vendor);
  });
}

core::EngineError no_encoder_error(Codec codec, EncoderBackend backend) {
  const auto name = core::codec_display(codec);
  // Hardware has its own error kind. The other two are BadConfig, with a text that tells the user
  // which setting to change.
  switch (backend) {
    case EncoderBackend::Hardware: return core::EngineError::no_hardware_encoder(std::string(name));
    case EncoderBackend::Software:
      return core::EngineError::bad_config(
          fmt::format("系統沒有 {} 的軟體編碼器。本機只有 H.264 軟體編碼器，請改用 H.264 或切回硬體編碼", name));
    case EncoderBackend::Auto: break;
  }
  return core::EngineError::bad_config(
      fmt::format("系統既沒有 {} 的硬體編碼器也沒有軟體編碼器。請改用 H.264，或更新顯示卡驅動程式", name));
}

}  // namespace qor::encode::caps
