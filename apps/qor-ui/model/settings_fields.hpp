/*
 * Describes the settings record as compile-time tables and visitors, so other code can walk it by
 * name without listing the fields again. for_each_field hands each top-level name and member to a
 * callback, which can then choose by the member's type: EnumNames holds the spellings of an enum,
 * RecordShape the members of a nested struct. The visitors take the record's type as a template
 * parameter, so one walk serves both a const record and one being filled.
 */
#pragma once
// The shape of settings.json as the reader and the writer both walk it: the spelling of every enum
// value, the fields of the record in file order, and the members of each nested record.

#include <array>
#include <cstddef>
#include <iterator>
#include <string_view>

#include "qor-ui/model/settings.hpp"

namespace qor::ui::settings::fields {

// ---------------------------------------------------------------------------------------------
// Enum spellings, in variant order.

template <class E>
struct EnumNames;

// Specialises EnumNames for one enum. Spellings are found by position, so they must follow the
// order of the enumerators, which must count up from 0 without gaps. A spelling out of place would
// give a value the name of another.
#define QOR_ENUM_NAMES(Type, Label, ...)                                  \
  template <>                                                           \
  struct EnumNames<Type> {                                              \
    static constexpr std::string_view kLabel = Label;                   \
    static constexpr std::string_view kNames[] = {__VA_ARGS__};         \
  };

// Lang, EncoderBackend, MarginUnit and ShotFormat are declared outside settings.hpp; a change to
// their order there has to be followed here.
QOR_ENUM_NAMES(Lang, "Lang", "ZhHant", "En")
QOR_ENUM_NAMES(EncoderBackend, "EncoderBackend", "Auto", "Hardware", "Software")
QOR_ENUM_NAMES(CodecChoice, "CodecChoice", "H264", "Hevc")
QOR_ENUM_NAMES(Resolution, "Resolution", "Source", "P144", "P240", "P360", "P480", "P720", "P1080", "P1440",
               "P2160")
QOR_ENUM_NAMES(RecordMode, "RecordMode", "Video", "Audio")
QOR_ENUM_NAMES(SettingsPage, "SettingsPage", "Video", "Recording", "Audio", "Watermark", "Camera", "Effects",
               "Screenshot", "Hotkeys")
QOR_ENUM_NAMES(PlacementAnchor, "PlacementAnchor", "TopLeft", "TopCenter", "TopRight", "CenterLeft", "Center",
               "CenterRight", "BottomLeft", "BottomCenter", "BottomRight")
QOR_ENUM_NAMES(MarginUnit, "MarginUnit", "Percent", "Pixels")
QOR_ENUM_NAMES(ShotFormat, "ShotFormat", "Png", "Jpeg")
QOR_ENUM_NAMES(CapturePlatform, "CapturePlatform", "Auto", "Portal", "X11")

#undef QOR_ENUM_NAMES

template <class E>
concept NamedEnum = requires { EnumNames<E>::kNames; };

// The value serves as an index: Resolution::P720 is 5 and gives "P720". A value past the end of
// the table, as a cast can produce, gives an empty view instead of a read beyond the array.
template <NamedEnum E>
std::string_view enum_name(E value) {
  const auto i = static_cast<std::size_t>(value);
  return i < std::size(EnumNames<E>::kNames) ? EnumNames<E>::kNames[i] : std::string_view{};
}

// ---------------------------------------------------------------------------------------------
// The fields of every record, in declaration (and file) order.

template <class S, class F>
void for_each_field(S& s, F&& f) {
  // The 54 calls must match kFieldCount: field_names fills an array of that size through a running
  // index without a check, so one call more would write past its end. A new member of Settings
  // stays invisible to this walk until it has a call here.
  f("lang", s.lang);
  f("output_dir", s.output_dir);
  f("source", s.source);
  f("backend", s.backend);
  f("codec", s.codec);
  f("resolution", s.resolution);
  f("qp", s.qp);
  f("fps", s.fps);
  f("gop_seconds", s.gop_seconds);
  f("segment_millis", s.segment_millis);
  f("include_cursor", s.include_cursor);
  f("hide_capture_border", s.hide_capture_border);
  f("use_region", s.use_region);
  // Optional members arrive as std::optional, so the callback has to handle the empty state
  // itself.
  f("region", s.region);
  f("capture_system", s.capture_system);
  f("capture_mic", s.capture_mic);
  f("mixed_track", s.mixed_track);
  f("mode", s.mode);
  f("mark_screen", s.mark_screen);
  f("page", s.page);
  f("watermark", s.watermark);
  f("watermark_path", s.watermark_path);
  f("watermark_opacity", s.watermark_opacity);
  f("watermark_place", s.watermark_place);
  f("watermark_scale", s.watermark_scale);
  f("watermark_in_shots", s.watermark_in_shots);
  f("camera", s.camera);
  f("camera_device", s.camera_device);
  f("camera_size", s.camera_size);
  f("camera_place", s.camera_place);
  f("click_left", s.click_left);
  f("click_right", s.click_right);
  f("click_duration_ms", s.click_duration_ms);
  f("click_size", s.click_size);
  f("click_thickness", s.click_thickness);
  f("highlight", s.highlight);
  f("highlight_color", s.highlight_color);
  f("highlight_size", s.highlight_size);
  f("highlight_opacity", s.highlight_opacity);
  f("mic_muted", s.mic_muted);
  f("system_muted", s.system_muted);
  f("mic_gain", s.mic_gain);
  f("system_gain", s.system_gain);
  f("audio_bitrate_kbps", s.audio_bitrate_kbps);
  f("mic_device", s.mic_device);
  f("system_device", s.system_device);
  f("shot_format", s.shot_format);
  f("shot_quality", s.shot_quality);
  f("hotkeys", s.hotkeys);
  f("show_settings", s.show_settings);
  f("show_hotkeys", s.show_hotkeys);
  f("capture_platform", s.capture_platform);
  // The tokens are visited like the other fields, so they count towards the 54 and appear in
  // field_names; leaving them out of the output is up to the caller, through written().
  f("portal_token_screen", s.portal_token_screen);
  f("portal_token_window", s.portal_token_window);
}

// Whether the writer writes a field: the restore tokens are only read, from older files.
constexpr bool written(std::string_view name) { return name != "portal_token_screen" && name != "portal_token_window"; }

// The names of `for_each_field`, in its order.
const std::array<std::string_view, kFieldCount>& field_names();

// A nested record: its label in messages, whether every member must be present, and its members.
template <class R>
struct RecordShape;

// All four members are required: a missing one would otherwise stay 0 and give an empty or
// misplaced rectangle. In each shape kCount has to equal the number of calls in members().
template <>
struct RecordShape<RegionRect> {
  static constexpr std::string_view kLabel = "struct RegionRect";
  static constexpr std::size_t kCount = 4;
  static constexpr bool kRequired = true;
  template <class R, class F>
  static void members(R& r, F&& f) {
    f("x", r.x);
    f("y", r.y);
    f("width", r.width);
    f("height", r.height);
  }
};

// Required in full, since a modifier left out would stay false and turn the binding into a
// different key combination.
template <>
struct RecordShape<Hotkey> {
  static constexpr std::string_view kLabel = "struct Hotkey";
  static constexpr std::size_t kCount = 5;
  static constexpr bool kRequired = true;
  template <class R, class F>
  static void members(R& r, F&& f) {
    f("ctrl", r.ctrl);
    f("alt", r.alt);
    f("shift", r.shift);
    f("win", r.win);
    f("vk", r.vk);
  }
};

// Members may be left out here. The struct's own anchor default is BottomRight, but Settings
// starts camera_place at BottomLeft, so what a missing anchor means depends on which of the two is
// being filled.
template <>
struct RecordShape<PlacementSettings> {
  static constexpr std::string_view kLabel = "struct PlacementSettings";
  static constexpr std::size_t kCount = 4;
  static constexpr bool kRequired = false;
  template <class R, class F>
  static void members(R& r, F&& f) {
    f("anchor", r.anchor);
    f("margin_x", r.margin_x);
    f("margin_y", r.margin_y);
    f("unit", r.unit);
  }
};

// The same care applies to a missing colour: the struct starts at {229, 72, 76}, while click_right
// in Settings starts at {76, 154, 229}.
template <>
struct RecordShape<ClickSettings> {
  static constexpr std::string_view kLabel = "struct ClickSettings";
  static constexpr std::size_t kCount = 2;
  static constexpr bool kRequired = false;
  template <class R, class F>
  static void members(R& r, F&& f) {
    f("enabled", r.enabled);
    f("color", r.color);
  }
};

// Only the source variants that carry data have a shape; PrimaryScreen and TestPattern have no
// members to walk.
template <>
struct RecordShape<SourceChoice::Screen> {
  static constexpr std::string_view kLabel = "struct variant SourceChoice::Screen";
  static constexpr std::size_t kCount = 1;
  static constexpr bool kRequired = true;
  template <class R, class F>
  static void members(R& r, F&& f) {
    f("device_name", r.device_name);
  }
};

template <>
struct RecordShape<SourceChoice::Window> {
  static constexpr std::string_view kLabel = "struct variant SourceChoice::Window";
  static constexpr std::size_t kCount = 2;
  static constexpr bool kRequired = true;
  template <class R, class F>
  static void members(R& r, F&& f) {
    f("title", r.title);
    f("class_name", r.class_name);
  }
};

}  // namespace qor::ui::settings::fields
