#pragma once
// What the system can capture and on which adapter: DRM render nodes plus the software adapter.

#include <filesystem>
#include <string>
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

}  // namespace qor::capture::enumerate
