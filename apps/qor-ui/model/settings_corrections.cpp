#include "qor-ui/model/settings_corrections.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <cstdint>
#include <string>
#include <string_view>

#include "qor-core/log.hpp"
#include "qor-core/output_target.hpp"

namespace qor::ui::settings::corrections {

namespace {

constexpr std::string_view kTarget = "Quorin::settings";

void clamp_margins(PlacementSettings& p) {
  const float hi = p.unit == MarginUnit::Pixels ? 4000.0f : 100.0f;
  p.margin_x = std::clamp(p.margin_x, 0.0f, hi);
  p.margin_y = std::clamp(p.margin_y, 0.0f, hi);
}

void clamp_ranges(Settings& s) {
  s.qp = std::min<std::uint8_t>(s.qp, 51);
  s.fps = std::clamp<std::uint32_t>(s.fps, 1, 240);
  s.gop_seconds = std::clamp(s.gop_seconds, 0.1f, 10.0f);
  s.segment_millis = std::clamp<std::uint32_t>(s.segment_millis, 200, 10000);
  s.watermark_opacity = std::clamp(s.watermark_opacity, 0.0f, 1.0f);
  clamp_margins(s.watermark_place);
  if (s.watermark_scale != 0.0f) s.watermark_scale = std::clamp(s.watermark_scale, 1.0f, 100.0f);
  s.camera_size = std::clamp(s.camera_size, 5.0f, 100.0f);
  clamp_margins(s.camera_place);
  s.click_duration_ms = std::clamp<std::uint32_t>(s.click_duration_ms, 100, 3000);
  s.click_size = std::clamp<std::uint32_t>(s.click_size, 20, 400);
  s.click_thickness = std::clamp<std::uint32_t>(s.click_thickness, 1, s.click_size / 2);
  s.highlight_size = std::clamp<std::uint32_t>(s.highlight_size, 20, 400);
  s.highlight_opacity = std::clamp(s.highlight_opacity, 0.05f, 1.0f);
  s.mic_gain = std::clamp(s.mic_gain, 0.0f, 2.0f);
  s.system_gain = std::clamp(s.system_gain, 0.0f, 2.0f);
  s.audio_bitrate_kbps = std::clamp<std::uint32_t>(s.audio_bitrate_kbps, 64, 320);
  s.shot_quality = std::clamp<std::uint8_t>(s.shot_quality, 1, 100);
}

// Whether `folder` can never hold the recordings: something other than a folder is there, or the path
// cannot lead to one (a file in the middle of it, a loop of links, a name too long). A folder that cannot
// be reached just now (no permission for the moment, a share not mounted or not answering, a disk
// error) may come back: the setting stays, and a recording that cannot start there says why.
bool plainly_no_folder(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) return !S_ISDIR(st.st_mode);
  return errno == ENOTDIR || errno == ELOOP || errno == ENAMETOOLONG;
}

bool valid_binding(const std::string& action, const Hotkey& key) {
  if (std::find(kActionNames.begin(), kActionNames.end(), action) == kActionNames.end()) return false;
  return is_valid(key);
}

}  // namespace

void correct_after_load(Settings& s) {
  clamp_ranges(s);
  if (s.watermark_path) {
    struct stat st {};
    if (::stat(s.watermark_path->c_str(), &st) != 0) {
      log::warn(kTarget, "浮水印圖檔不存在，已關閉浮水印", {log::field("path", s.watermark_path->string())});
      s.watermark_path.reset();
      s.watermark = false;
    }
  }
  if (s.output_dir.empty()) s.output_dir = default_output_dir();
  // A device, a pipe or a file named as the output folder is refused: nothing is written into it.
  if (auto folder = core::output_target::check_folder(s.output_dir); !folder) {
    if (plainly_no_folder(s.output_dir)) {
      log::warn(kTarget, "輸出資料夾不是資料夾，改用預設資料夾",
                {log::field("path", s.output_dir.string()), log::field("error", folder.error().to_string())});
      s.output_dir = default_output_dir();
    } else {
      log::warn(kTarget, "目前無法確認輸出資料夾，保留設定",
                {log::field("path", s.output_dir.string()), log::field("error", folder.error().to_string())});
    }
  }
  for (auto it = s.hotkeys.begin(); it != s.hotkeys.end();) {
    if (valid_binding(it->first, it->second)) {
      ++it;
      continue;
    }
    log::warn(kTarget, "設定檔裡有無效的快捷鍵，已忽略", {log::field("hotkey", it->first)});
    it = s.hotkeys.erase(it);
  }
}

}  // namespace qor::ui::settings::corrections
