#pragma once
// What the system can capture and on which adapter: DRM render nodes plus the software adapter, and the
// monitors and top-level windows the process's platform lists, in the order the programs show them.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "qor-core/errors.hpp"
#include "qor-core/frame.hpp"

namespace qor::capture::enumerate {

// The software adapter's LUID; no render node can have it (device numbers of char devices are never 1).
inline constexpr core::Luid kSoftwareLuid{1, 0};
inline constexpr const char* kSoftwareName = "CPU";

// An adapter together with the render node that opens it (empty for the software adapter).
struct AdapterNode {
  core::AdapterInfo info;
  std::string render_node;
};

// Render nodes under `dev_dir` (ordered by device number) described from `sysfs_drm_dir`, then the
// software adapter. Entries that are not character devices are left out.
std::vector<AdapterNode> list_adapter_nodes(const std::filesystem::path& dev_dir,
                                            const std::filesystem::path& sysfs_drm_dir);
// The same for this machine (/dev/dri, /sys/class/drm).
std::vector<AdapterNode> list_adapter_nodes();

// Every adapter, hardware first, the software adapter last.
core::Result<std::vector<core::AdapterInfo>> list_adapters();
// The first hardware adapter, else the software adapter.
core::Result<core::Luid> default_adapter_luid();
// Every monitor belongs to the default adapter; SourceNotFound when no monitor has this platform handle.
core::Result<core::Luid> adapter_luid_for_monitor(std::uint64_t platform_handle);

// The monitors the process's platform (platform::current) names sources by, the primary first, then by
// left edge, then by top edge; none on a platform whose desktop picks in its own dialog.
core::Result<std::vector<core::MonitorInfo>> list_monitors();
// The platform's capturable top-level windows ordered by process name, then title (byte order).
core::Result<std::vector<core::WindowInfo>> list_windows();

// Stable: primary first, then x, then y. When no monitor is primary, the first one becomes primary.
void order_monitors(std::vector<core::MonitorInfo>& monitors);
// Stable: process name, then title, both as bytes.
void order_windows(std::vector<core::WindowInfo>& windows);
// The leading part of valid UTF-8 text that fits in `max_units` UTF-16 units; a character cut in
// half leaves U+FFFD.
std::string cut_to_utf16_units(std::string_view utf8, std::size_t max_units);
// The file name of an executable path; empty when the path is longer than 259 UTF-16 units.
std::string executable_name(std::string_view path);

}  // namespace qor::capture::enumerate
