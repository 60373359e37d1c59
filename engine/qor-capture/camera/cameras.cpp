/*
 * Lists webcams by scanning a device directory for videoN nodes and probing each one with
 * query_node. Nodes that pass are reported in number order, with a display name made from the card
 * text and an id that prefers a stable link over the node path. A failed scan of the device
 * directory fails the listing, while a node that cannot be probed is just left out.
 */
#include "qor-capture/camera/cameras.hpp"

#include <fcntl.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <system_error>

#include "qor-capture/camera/camera_v4l2.hpp"
#include "qor-core/handle.hpp"
#include "qor-core/text.hpp"

namespace qor::capture::enumerate {
namespace {

namespace fs = std::filesystem;

// N of a "videoN" node name.
std::optional<unsigned> video_node_number(std::string_view name) {
  constexpr std::string_view prefix = "video";
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return std::nullopt;
  unsigned n = 0;
  const char* first = name.data() + prefix.size();
  const char* last = name.data() + name.size();
  const auto [end, ec] = std::from_chars(first, last, n);
  // The whole rest of the name must be a number that fits: video10 gives 10, while video1a stops
  // early and video-1 does not parse as unsigned.
  if (ec != std::errc{} || end != last) return std::nullopt;
  return n;
}

// The card text of a node that opens and offers video capture; nodes that cannot be opened are not
// cameras to us.
std::optional<std::string> capture_card(const fs::path& node) {
  core::UniqueFd fd(::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  auto caps = camera_v4l2::query_node(fd.get());
  if (!caps || !(caps->caps & V4L2_CAP_VIDEO_CAPTURE)) return std::nullopt;
  return std::move(caps->card);
}

}  // namespace

std::string camera_display_name(std::string_view card) {
  if (card.empty() || !core::is_utf8(card)) return std::string(kUnnamedCamera);
  return std::string(card);
}

std::string stable_camera_id(const fs::path& node, const fs::path& by_id_dir) {
  std::error_code ec;
  std::vector<fs::path> links;
  // A missing or unreadable link directory sets ec and ends the loop, so the node's own path
  // becomes the id.
  for (fs::directory_iterator it(by_id_dir, ec), end; !ec && it != end; it.increment(ec)) {
    links.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes the choice repeatable when several links lead to
  // one node.
  std::sort(links.begin(), links.end());
  for (const auto& link : links) {
    std::error_code same_ec;
    // equivalent follows the link and compares the files reached. A dangling link only sets
    // same_ec and counts as no match.
    if (fs::equivalent(link, node, same_ec) && core::is_utf8(link.native())) return link.string();
  }
  return node.string();
}

core::Result<std::vector<core::CameraInfo>> list_cameras_in(const fs::path& dev_dir, const fs::path& by_id_dir) {
  std::error_code ec;
  std::vector<std::pair<unsigned, fs::path>> nodes;
  // Built outside the loop header so that a failure to open the directory stays in ec for the
  // check after the loop.
  fs::directory_iterator it(dev_dir, ec);
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (auto n = video_node_number(it->path().filename().native())) nodes.emplace_back(*n, it->path());
  }
  if (ec) return core::fail(core::EngineError::io_errno(ec.value()));
  // Pairs sort by number first, so video2 comes before video10, which a sort by name would
  // reverse.
  std::sort(nodes.begin(), nodes.end());

  std::vector<core::CameraInfo> cameras;
  for (const auto& [number, node] : nodes) {
    auto card = capture_card(node);
    if (!card) continue;
    cameras.push_back({stable_camera_id(node, by_id_dir), camera_display_name(*card)});
  }
  return cameras;
}

core::Result<std::vector<core::CameraInfo>> list_cameras() { return list_cameras_in("/dev", "/dev/v4l/by-id"); }

}  // namespace qor::capture::enumerate
