#pragma once
// The desktop program's persistent settings: the record, its defaults, the folders it lives in, and
// settings.json (reading, writing, and the corrections applied after a read).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qor-core/config.hpp"
#include "qor-core/errors.hpp"
#include "qor-core/frame.hpp"
#include "qor-shot/shot.hpp"
#include "qor-ui/model/i18n.hpp"

namespace qor::ui::settings {

using core::EncoderBackend;
using core::MarginUnit;
using i18n::Lang;
using shot::ShotFormat;

enum class CodecChoice : std::uint8_t { H264 = 0, Hevc = 1 };
enum class Resolution : std::uint8_t { Source = 0, P144, P240, P360, P480, P720, P1080, P1440, P2160 };
// Output height of a fixed resolution; 0 for Source.
std::uint32_t resolution_height(Resolution r);
enum class RecordMode : std::uint8_t { Video = 0, Audio = 1 };
// Which facility captures the screen: the session decides (the desktop's portal on Wayland), or one by name.
enum class CapturePlatform : std::uint8_t { Auto = 0, Portal = 1, X11 = 2 };
enum class SettingsPage : std::uint8_t {
  Video = 0, Recording, Audio, Watermark, Camera, Effects, Screenshot, Hotkeys
};
// The last two are the other way round from the engine's `Anchor`.
enum class PlacementAnchor : std::uint8_t {
  TopLeft = 0, TopCenter, TopRight, CenterLeft, Center, CenterRight, BottomLeft, BottomCenter, BottomRight
};

struct SourceChoice {
  struct PrimaryScreen {
    bool operator==(const PrimaryScreen&) const = default;
  };
  struct Screen {
    std::string device_name;
    bool operator==(const Screen&) const = default;
  };
  struct Window {
    std::string title;
    std::string class_name;
    bool operator==(const Window&) const = default;
  };
  struct TestPattern {
    bool operator==(const TestPattern&) const = default;
  };
  std::variant<PrimaryScreen, Screen, Window, TestPattern> value;
  bool operator==(const SourceChoice&) const = default;
};

// Desktop pixels; taken as read, so users must clamp it to a monitor before use.
struct RegionRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const RegionRect&) const = default;
};

struct Hotkey {
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool win = false;
  std::uint32_t vk = 0;  // Windows virtual-key code
  bool operator==(const Hotkey&) const = default;
};

// A binding that can be registered: a key with at least one modifier, or F1–F24 alone.
bool is_valid(const Hotkey& key);

using Rgb = std::array<std::uint8_t, 3>;

struct PlacementSettings {
  PlacementAnchor anchor = PlacementAnchor::BottomRight;
  float margin_x = 2.0f;
  float margin_y = 2.0f;
  MarginUnit unit = MarginUnit::Percent;
  bool operator==(const PlacementSettings&) const = default;
};

struct ClickSettings {
  bool enabled = false;
  Rgb color = {229, 72, 76};
  bool operator==(const ClickSettings&) const = default;
};

// The hotkey action names, indexed by action code.
inline constexpr std::array<std::string_view, 6> kActionNames = {
    "start_recording", "stop_recording", "toggle_recording", "screenshot", "toggle_mic", "select_region"};

// A reader failure: what went wrong, and where (1-based line, column in bytes).
struct ReadError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  std::string to_string() const;
};

struct Settings {
  Lang lang = Lang::En;
  std::filesystem::path output_dir;
  SourceChoice source;
  EncoderBackend backend = EncoderBackend::Auto;
  CodecChoice codec = CodecChoice::H264;
  Resolution resolution = Resolution::Source;
  std::uint8_t qp = 20;
  std::uint32_t fps = 60;
  float gop_seconds = 1.0f;
  std::uint32_t segment_millis = 1000;
  bool include_cursor = true;
  bool hide_capture_border = true;
  bool use_region = false;
  std::optional<RegionRect> region;
  bool capture_system = true;
  bool capture_mic = true;
  bool mixed_track = true;
  RecordMode mode = RecordMode::Video;
  bool mark_screen = true;
  SettingsPage page = SettingsPage::Video;
  bool watermark = false;
  std::optional<std::filesystem::path> watermark_path;
  float watermark_opacity = 1.0f;
  PlacementSettings watermark_place;
  float watermark_scale = 0.0f;  // percent of the picture width; 0 = original size
  bool watermark_in_shots = true;
  bool camera = false;
  std::optional<std::string> camera_device;
  float camera_size = 25.0f;
  PlacementSettings camera_place{PlacementAnchor::BottomLeft, 2.0f, 2.0f, MarginUnit::Percent};
  ClickSettings click_left;
  ClickSettings click_right{false, {76, 154, 229}};
  std::uint32_t click_duration_ms = 500;
  std::uint32_t click_size = 120;
  std::uint32_t click_thickness = 6;
  bool highlight = false;
  Rgb highlight_color = {255, 216, 58};
  std::uint32_t highlight_size = 90;
  float highlight_opacity = 0.45f;
  bool mic_muted = true;
  bool system_muted = false;
  float mic_gain = 1.0f;
  float system_gain = 1.0f;
  std::uint32_t audio_bitrate_kbps = 192;
  std::optional<std::string> mic_device;
  std::optional<std::string> system_device;
  ShotFormat shot_format = ShotFormat::Png;
  std::uint8_t shot_quality = shot::kDefaultJpegQuality;
  std::map<std::string, Hotkey> hotkeys;  // action name → binding
  bool show_settings = false;
  bool show_hotkeys = true;
  CapturePlatform capture_platform = CapturePlatform::Auto;
  // Restore tokens of the desktop's sharing dialog as older files kept them: read so that the program can
  // move them into the owner-only token store, never written (settings.json is readable by others).
  std::optional<std::string> portal_token_screen;
  std::optional<std::string> portal_token_window;

  bool operator==(const Settings&) const = default;

  // Every field at its default; the language and output folder come from the user's environment.
  static Settings defaults();

  // Reads the bytes of settings.json (object or array form); any bad value fails the whole read.
  static std::expected<Settings, ReadError> from_json(std::string_view bytes);
  // The pretty JSON text of the whole record; fails when a path or text is not valid UTF-8.
  core::Result<std::string> to_json() const;

  // Writes settings.json in the data folder, replacing the old file only once the new one is on disk.
  core::Status save() const;
  core::Status save_to(const std::filesystem::path& file) const;
};

inline constexpr std::size_t kFieldCount = 54;

// The per-user data folder (not created here); never fails.
std::filesystem::path data_dir();
// The default folder for recordings and screenshots; never fails.
std::filesystem::path default_output_dir();

// What reading settings.json gave: the record, and where a malformed file was kept.
struct Loaded {
  Settings settings;
  // The malformed file, moved beside its place ("settings.json.bad") before anything could save over it.
  std::optional<std::filesystem::path> kept_as;
};

// settings.json from the data folder with the after-load corrections; defaults (with a warning when
// the file exists but is unusable) on any failure. A malformed file is kept aside. A file that could
// not be read (no permission, an I/O error, no file handle left) is left where it is, and every save
// over it is refused for the rest of the process: a passing fault never turns good settings into the
// defaults.
Loaded load_reported();
Loaded load_reported_from(const std::filesystem::path& file);
Settings load();
Settings load_from(const std::filesystem::path& file);

}  // namespace qor::ui::settings
