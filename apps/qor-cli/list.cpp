// The list command: what the machine offers to the recorder, section by section.

#include <fmt/format.h>

#include "qor-audio/device.hpp"
#include "qor-capture/enumerate.hpp"
#include "qor-cli/commands.hpp"
#include "qor-cli/recording_common.hpp"
#include "qor-encode/caps.hpp"

namespace qor::cli {

namespace {

// The heading of the window list spells this number out in its text, so both have to change
// together.
constexpr std::size_t kWindowsShown = 15;

// A failed listing is printed inside its own section and goes no further, so the sections after it
// still appear.
void print_devices(audio::device::AudioRole role, std::string_view title) {
  print(fmt::format("\n{}\n", title));
  auto devices = audio::device::list_devices(role);
  if (!devices) return print(fmt::format("  列舉失敗：{}\n", devices.error().to_string()));
  if (devices->empty()) return print("  （沒有）\n");
  for (const auto& d : *devices) {
    print(fmt::format("  {}{}\n", d.name, d.is_default ? "  [預設]" : ""));
    print(fmt::format("    {}\n", d.id));
  }
}

// The label is repeated on each line, so a kind with several encoders takes several lines and an
// empty one still takes one.
void print_encoders(std::string_view label, const std::vector<std::string>& names) {
  if (names.empty()) return print(fmt::format("  {}：（沒有）\n", label));
  for (const auto& n : names) print(fmt::format("  {}：{}\n", label, n));
}

// A Wayland desktop lets no program list its screens and windows: its own dialog offers them.
void print_portal_sources() {
  print("擷取來源\n");
  print("  由桌面的分享對話框選擇（Wayland 工作階段不能列出螢幕與視窗）\n");
}

void print_listed_sources(const SourceLists& lists) {
  print("螢幕\n");
  // Declared in the if itself, the result stays usable in the later branches: the error, the empty
  // list, then the entries.
  if (auto monitors = lists.monitors(); !monitors) {
    print(fmt::format("  列舉失敗：{}\n", monitors.error().to_string()));
  } else if (monitors->empty()) {
    print("  （沒有）\n");
  } else {
    for (const auto& m : *monitors) {
      print(fmt::format("  {}{}\n", capture::capture_platform::monitor_label(m), m.primary ? "  [主要]" : ""));
    }
  }

  print("\n視窗（前 15 個）\n");
  if (auto windows = lists.windows(); !windows) {
    print(fmt::format("  列舉失敗：{}\n", windows.error().to_string()));
  } else if (windows->empty()) {
    print("  （沒有）\n");
  } else {
    // Stops at whichever comes first, the end of the list or the limit.
    for (std::size_t i = 0; i < windows->size() && i < kWindowsShown; ++i) {
      const auto& w = (*windows)[i];
      print(fmt::format("  {} \u2014 {}\n", w.title, w.process_name));
    }
  }
}

}  // namespace

Outcome list_command(const ListArgs& args) { return list_command(args, SourceAccess::system()); }

// The access passed in decides the platform and supplies the screen and window lists, so a caller
// can put its own in place of the system's.
Outcome list_command(const ListArgs&, const SourceAccess& access) {
  const auto platform = platform_for(CaptureArg::Auto, access);
  // Set before anything is listed, so the sections below run with the chosen platform in use.
  capture::platform::use(platform);
  if (platform->names_sources()) print_listed_sources(access.lists);
  else print_portal_sources();

  print_devices(audio::device::AudioRole::System, "播放裝置（系統音效由此錄）");
  print_devices(audio::device::AudioRole::Mic, "錄音裝置（麥克風）");

  print("\n編碼器\n");
  const auto caps = encode::caps::summary();
  print_encoders("H.264 硬體", caps.hardware_h264);
  print_encoders("HEVC  硬體", caps.hardware_hevc);
  print_encoders("AV1   硬體", caps.hardware_av1);
  print_encoders("H.264 軟體", caps.software_h264);

  print("\n顯示卡\n");
  // Unlike the other sections, an empty list leaves only the heading here.
  if (auto adapters = capture::enumerate::list_adapters(); !adapters) {
    print(fmt::format("  列舉失敗：{}\n", adapters.error().to_string()));
  } else {
    for (const auto& a : *adapters) print(fmt::format("  {} ({} MB)\n", a.name, a.dedicated_video_memory_mb));
  }
  // Success even when a section could not be listed: its failure is already part of the printed
  // text.
  return {};
}

}  // namespace qor::cli
