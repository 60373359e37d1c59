/*
 * Gathers what can be captured and on which adapter. Adapters come from a scan of device nodes
 * with a fixed software entry appended; list_adapters drops the node paths and
 * default_adapter_luid chooses from what is left. Monitors and windows are fetched from the
 * process's current platform on each call, so no list is cached here and none is sorted on the way
 * through. The ordering, cutting and file-name functions depend only on their arguments.
 */
#include "qor-capture/enumerate.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "qor-capture/platform.hpp"
#include "qor-core/log.hpp"

namespace qor::capture::enumerate {
namespace {

// Counted in UTF-16 units, not bytes: executable_name still accepts a path of exactly 259 units.
constexpr std::size_t kPathUnits = 259;

// Reads the first line only. A file that cannot be opened gives an empty string, which
// describe_node takes to mean the value is unknown.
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
  // The driver's name is the last component of the link's target (".../drivers/i915" gives
  // "i915"). A failed read returns an empty path, so ec needs no check.
  const auto driver = std::filesystem::read_symlink(device / "driver", ec).filename().string();
  auto strip_hex = [](std::string id) { return id.starts_with("0x") ? id.substr(2) : id; };
  const auto vendor = strip_hex(read_trimmed(device / "vendor"));
  const auto model = strip_hex(read_trimmed(device / "device"));
  std::string name = driver;
  // A model is shown only beside its vendor: without a vendor id it is dropped, and the driver
  // name stands alone.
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
  // A missing directory sets ec and yields an end iterator, so the loop is skipped and only the
  // software adapter is listed.
  for (const auto& entry : std::filesystem::directory_iterator(dev_dir, ec)) {
    const auto node = entry.path().filename().string();
    if (!node.starts_with("renderD")) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
    AdapterNode a;
    a.info.name = describe_node(sysfs_drm_dir, node);
    // The low 32 bits of the device number identify the adapter: 226:129 becomes 0xE281.
    a.info.luid = core::Luid{static_cast<std::uint32_t>(st.st_rdev), 0};
    a.render_node = entry.path().string();
    found.emplace_back(st.st_rdev, std::move(a));
  }
  // Directory order is unspecified; sorting by device number keeps the first hardware adapter, and
  // so the default, the same from call to call.
  std::sort(found.begin(), found.end(), [](const auto& l, const auto& r) { return l.first < r.first; });
  std::vector<AdapterNode> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  // Appended after the sort so that it stays last whatever the device numbers are.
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
  if (adapters->empty()) return core::fail(core::EngineError::other("系統沒有任何繪圖 adapter"));
  const auto hw = std::find_if(adapters->begin(), adapters->end(), [](const auto& a) { return !a.software; });
  return hw != adapters->end() ? hw->luid : adapters->front().luid;
}

namespace {

// Length of one UTF-8 sequence from its lead byte (the text is known to be valid).
std::size_t sequence_length(unsigned char lead) {
  // Expects a lead byte: 0xE4 gives 3 and 0xF0 gives 4, but a continuation byte such as 0x80 would
  // give 2, so callers must step by whole sequences.
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

std::size_t utf16_units(std::string_view utf8) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < utf8.size(); i += sequence_length(static_cast<unsigned char>(utf8[i]))) {
    // Four-byte sequences lie above U+FFFF and take a surrogate pair in UTF-16.
    units += sequence_length(static_cast<unsigned char>(utf8[i])) == 4 ? 2 : 1;
  }
  return units;
}

}  // namespace

std::string cut_to_utf16_units(std::string_view utf8, std::size_t max_units) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < utf8.size()) {
    const std::size_t len = sequence_length(static_cast<unsigned char>(utf8[i]));
    const std::size_t need = len == 4 ? 2 : 1;
    // With a limit of 2, "a" followed by a four-byte character reaches 1 + 2 > 2 with one unit
    // free, giving "a" and U+FFFD. With a limit of 1 no unit is free and the result is "a".
    if (units + need > max_units) {
      // Only the high surrogate of this character would fit: it reads back as a replacement character.
      if (units < max_units) return std::string(utf8.substr(0, i)) + "\xEF\xBF\xBD";
      break;
    }
    units += need;
    i += len;
  }
  return std::string(utf8.substr(0, i));
}

std::string executable_name(std::string_view path) {
  if (utf16_units(path) > kPathUnits) return {};
  // Either slash separates. A path without one is returned whole, and one that ends in a separator
  // gives an empty name.
  const auto cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

void order_monitors(std::vector<core::MonitorInfo>& monitors) {
  std::stable_sort(monitors.begin(), monitors.end(), [](const auto& l, const auto& r) {
    // The flag is negated because false sorts before true, which puts the primary first.
    return std::tuple(!l.primary, l.rect.x, l.rect.y) < std::tuple(!r.primary, r.rect.x, r.rect.y);
  });
  // Must follow the sort: with no primary among monitors at x = 1920 and x = 0, the one at 0 is
  // promoted.
  if (!monitors.empty() && !monitors.front().primary) monitors.front().primary = true;
}

void order_windows(std::vector<core::WindowInfo>& windows) {
  // std::string compares its bytes as unsigned char: plain byte order, no locale.
  std::stable_sort(windows.begin(), windows.end(), [](const auto& l, const auto& r) {
    return std::tie(l.process_name, l.title) < std::tie(r.process_name, r.title);
  });
}

core::Result<core::Luid> adapter_luid_for_monitor(std::uint64_t platform_handle) {
  auto monitors = list_monitors();
  if (!monitors) return core::fail(monitors.error());
  for (const auto& m : *monitors) {
    if (m.platform_handle == platform_handle) return m.adapter_luid;
  }
  return core::fail(
      core::EngineError::source_not_found(fmt::format("RandR 螢幕 0x{:x} 不屬於任何繪圖 adapter", platform_handle)));
}

// The shared pointer from current() lives until the call returns, so a concurrent use() cannot
// destroy the platform meanwhile.
core::Result<std::vector<core::MonitorInfo>> list_monitors() { return platform::current()->list_monitors(); }

core::Result<std::vector<core::WindowInfo>> list_windows() { return platform::current()->list_windows(); }

}  // namespace qor::capture::enumerate
