/*
 * Pins the exact text of the default settings file. The test fixes the environment, saves the
 * defaults to a temporary folder and compares the file's bytes with a golden string. It then
 * parses that same string and expects a record equal to the defaults, so writing and reading are
 * each held to one fixed text.
 */
#include "qor-ui/model/settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "qor-mux/test_support.hpp"
#include "qor-ui/testing/test_env.hpp"

namespace qor::ui::settings {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

std::string read_text(const fs::path& p) {
  // Binary mode stops newline translation from hiding a byte difference.
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened yields an empty string, which then fails the comparison with the
  // golden text.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The defaults as the file holds them, for a user whose home is /home/tester and whose locale is
// Traditional Chinese.
constexpr std::string_view kGoldenDefaults = R"({
  "lang": "ZhHant",
  "output_dir": "/home/tester/Videos/Quorin",
  "source": "PrimaryScreen",
  "backend": "Auto",
  "codec": "H264",
  "resolution": "Source",
  "qp": 20,
  "fps": 60,
  "gop_seconds": 1.0,
  "segment_millis": 1000,
  "include_cursor": true,
  "hide_capture_border": true,
  "use_region": false,
  "region": null,
  "capture_system": true,
  "capture_mic": true,
  "mixed_track": true,
  "mode": "Video",
  "mark_screen": true,
  "page": "Video",
  "watermark": false,
  "watermark_path": null,
  "watermark_opacity": 1.0,
  "watermark_place": {
    "anchor": "BottomRight",
    "margin_x": 2.0,
    "margin_y": 2.0,
    "unit": "Percent"
  },
  "watermark_scale": 0.0,
  "watermark_in_shots": true,
  "camera": false,
  "camera_device": null,
  "camera_size": 25.0,
  "camera_place": {
    "anchor": "BottomLeft",
    "margin_x": 2.0,
    "margin_y": 2.0,
    "unit": "Percent"
  },
  "click_left": {
    "enabled": false,
    "color": [
      229,
      72,
      76
    ]
  },
  "click_right": {
    "enabled": false,
    "color": [
      76,
      154,
      229
    ]
  },
  "click_duration_ms": 500,
  "click_size": 120,
  "click_thickness": 6,
  "highlight": false,
  "highlight_color": [
    255,
    216,
    58
  ],
  "highlight_size": 90,
  "highlight_opacity": 0.45,
  "mic_muted": true,
  "system_muted": false,
  "mic_gain": 1.0,
  "system_gain": 1.0,
  "audio_bitrate_kbps": 192,
  "mic_device": null,
  "system_device": null,
  "shot_format": "Png",
  "shot_quality": 92,
  "hotkeys": {
    "screenshot": {
      "ctrl": true,
      "alt": true,
      "shift": false,
      "win": false,
      "vk": 80
    },
    "select_region": {
      "ctrl": true,
      "alt": true,
      "shift": false,
      "win": false,
      "vk": 65
    },
    "stop_recording": {
      "ctrl": true,
      "alt": true,
      "shift": false,
      "win": false,
      "vk": 83
    },
    "toggle_mic": {
      "ctrl": true,
      "alt": true,
      "shift": false,
      "win": false,
      "vk": 77
    },
    "toggle_recording": {
      "ctrl": true,
      "alt": true,
      "shift": false,
      "win": false,
      "vk": 82
    }
  },
  "show_settings": false,
  "show_hotkeys": true,
  "capture_platform": "Auto"
})";

TEST(SettingsFile, DefaultsAreWrittenByteForByte) {
  mux::testing::TempDir dir;
  // Set before the defaults are built, because the golden text depends on them: the home folder
  // gives "/home/tester/Videos/Quorin" and the zh_TW locale gives "ZhHant".
  ScopedEnv home("HOME", "/home/tester"), config("XDG_CONFIG_HOME", std::nullopt), lc("LC_ALL", "zh_TW.UTF-8");
  const Settings defaults = Settings::defaults();
  // The test doesn't create nested/folder itself, so the save also has to succeed when the parent
  // folders are absent.
  const fs::path file = dir / "nested" / "folder" / "settings.json";
  ASSERT_TRUE(defaults.save_to(file).has_value());
  // Key order, two-space indentation, number forms such as 1.0 and 0.45, and the lack of a newline
  // after the last brace all count here.
  EXPECT_EQ(read_text(file), kGoldenDefaults);
  // Nothing but the file is left in its folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  // Parses the golden string rather than the saved file, so the reader is checked against the
  // fixed text and not against whatever the writer produced.
  auto back = Settings::from_json(kGoldenDefaults);
  // Must stop the test on failure, since the next line dereferences the result.
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, defaults);
}

}  // namespace
}  // namespace qor::ui::settings
