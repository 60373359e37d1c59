#include "qor-capture/enumerate.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

namespace qor::capture::enumerate {
namespace {

std::string read_trimmed(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.pop_back();
  return text;
}

// "amdgpu 1002:73bf" from the node's sysfs entry; the node name when sysfs tells nothing.
std::string describe_node(const std::filesystem::path& sysfs_drm_dir, const std::string& node) {
  const auto device = sysfs_drm_dir / node / "device";
  std::error_code ec;
  const auto driver = std::filesystem::read_symlink(device / "driver", ec).filename().string();
  auto strip_hex = [](std::string id) { return id.starts_with("0x") ? id.substr(2) : id; };
  const auto vendor = strip_hex(read_trimmed(device / "vendor"));
  const auto model = strip_hex(read_trimmed(device / "device"));
  std::string name = driver;
  if (!vendor.empty()) {
    if (!name.empty()) name += ' ';
    name += model.empty() ? vendor : fmt::format("{}:{}", vendor, model);
  }
  return name.empty() ? node : name;
}

}  // namespace

std::vector<AdapterNode> list_adapter_nodes(const std::filesystem::path& dev_dir,
                                            const std::filesystem::path& sysfs_drm_dir) {
  std::vector<std::pair<dev_t, AdapterNode>> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dev_dir, ec)) {
    const auto node = entry.path().filename().string();
    if (!node.starts_with("renderD")) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
    AdapterNode a;
    a.info.name = describe_node(sysfs_drm_dir, node);
    a.info.luid = core::Luid{static_cast<std::uint32_t>(st.st_rdev), 0};
    a.render_node = entry.path().string();
    found.emplace_back(st.st_rdev, std::move(a));
  }
  std::sort(found.begin(), found.end(), [](const auto& l, const auto& r) { return l.first < r.first; });
  std::vector<AdapterNode> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  out.push_back(AdapterNode{core::AdapterInfo{kSoftwareName, kSoftwareLuid, 0, true}, {}});
  return out;
}

std::vector<AdapterNode> list_adapter_nodes() { return list_adapter_nodes("/dev/dri", "/sys/class/drm"); }

core::Result<std::vector<core::AdapterInfo>> list_adapters() {
  std::vector<core::AdapterInfo> out;
  for (auto& a : list_adapter_nodes()) out.push_back(std::move(a.info));
  return out;
}

core::Result<core::Luid> default_adapter_luid() {
  auto adapters = list_adapters();
  if (!adapters) return core::fail(adapters.error());
  if (adapters->empty()) return core::fail(core::EngineError::other("系統沒有任何 DXGI adapter"));
  const auto hw = std::find_if(adapters->begin(), adapters->end(), [](const auto& a) { return !a.software; });
  return hw != adapters->end() ? hw->luid : adapters->front().luid;
}

}  // namespace qor::capture::enumerate
