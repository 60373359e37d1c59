// The eight pages of the settings window. Every control writes `Settings` at once and raises the frame's
// save flag; sliders bound to a key pull it into their range whenever they are drawn.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "qor-ui/desktop/fonts.hpp"
#include "qor-ui/desktop/hotkeys.hpp"
#include "qor-ui/desktop/window.hpp"
#include "qor-ui/settings_window/placement_editor.hpp"
#include "qor-ui/settings_window/settings_window.hpp"
#include "qor-ui/widgets/theme.hpp"

namespace qor::ui::settings_window {

namespace {

using core::EncoderBackend;
using settings::CodecChoice;
using settings::Settings;

// The widths are upper limits: in a narrow window the controls shrink with the room left in the
// row.
constexpr float kSliderWidth = 220.0f;
constexpr float kListWidthQuality = 240.0f;
constexpr float kListWidthDevice = 260.0f;
constexpr float kSwitchHeight = 22.0f;
constexpr float kOptionHeight = 24.0f;

// Makes an owned string of a translation, for calls that need a terminated C string or append an
// id to the label.
std::string tr_s(Lang lang, Text id) { return std::string(i18n::tr(lang, id)); }

// Asks ImGui about the item submitted last, so it has to follow its control directly; another item
// in between would take over the hint.
void hover(bool enabled, Lang lang, Text id) {
  if (enabled && ImGui::IsItemHovered()) theme::hover_text(i18n::tr(lang, id));
}

// The switch reacts only if both the argument and the row allow it, so callers whose row already
// carries the gate simply pass true.
bool switch_control(Row& row, bool& value, bool enabled) {
  row.place(kSwitchHeight);
  return theme::toggle_switch(value, enabled && row.enabled(), theme::GREEN).changed;
}

// A button framed while selected and frameless otherwise; true when clicked.
bool choice_button(Row& row, const char* label, bool selected) {
  // A click on the option that is already selected returns true as well; a caller that wants to
  // save only on a real change has to compare first, as the capture row does.
  row.place(ImGui::GetFrameHeight());
  // A fully transparent fill makes the unselected button look frameless. The colour has to be
  // popped before returning, or it would stay on ImGui's stack for the widgets that follow.
  ImGui::PushStyleColor(ImGuiCol_Button, selected ? ImGui::GetStyleColorVec4(ImGuiCol_Header) : ImVec4(0, 0, 0, 0));
  const bool clicked = ImGui::Button(label);
  ImGui::PopStyleColor();
  return clicked;
}

// Takes the room left in the row, but never less than 60 and never more than the maximum, which
// callers keep above 60. With a maximum of 220, 100 left gives 100, 20 left gives 60 and 500 left
// gives 220.
float slider_width(const Row& row, float max_width) {
  return std::min(max_width, std::max(60.0f, row.available_width()));
}

// Position of a value inside its range, for painting the bar: 75 in 50 … 100 gives 0.5. A range of
// zero length gives 0 instead of a division by zero, which can arise where a limit is computed and
// meets the lower end.
double fraction_of(double value, double lo, double hi) { return hi > lo ? (value - lo) / (hi - lo) : 0.0; }

// A whole-number slider bound to `value`; an out-of-range value is pulled in first without a save.
template <class T>
bool int_slider(Row& row, const char* id, T& value, T lo, T hi, const char* format, float max_width = kSliderWidth) {
  // ImGui reads and writes the value and both limits through untyped pointers, so the data type
  // passed along must match their size exactly. Only unsigned four-byte and one-byte types are
  // mapped here.
  static_assert(sizeof(T) == 4 || sizeof(T) == 1);
  constexpr ImGuiDataType kType = sizeof(T) == 4 ? ImGuiDataType_U32 : ImGuiDataType_U8;
  // The slider's own clamping acts on edits only, so a stored value outside the range has to be
  // corrected here. std::clamp requires lo ≤ hi, which a caller with a computed upper limit must
  // guarantee.
  value = std::clamp(value, lo, hi);
  row.place(ImGui::GetFrameHeight());
  ImGui::SetNextItemWidth(slider_width(row, max_width));
  const theme::SliderBar bar;
  const bool changed = ImGui::SliderScalar(id, kType, &value, &lo, &hi, format, ImGuiSliderFlags_AlwaysClamp);
  // Painted after the slider has run, so the bar already shows the value that this frame's drag
  // produced.
  theme::SliderBar::paint(fraction_of(value, lo, hi));
  return changed;
}

// A continuous slider bound to `value`, pulled into its range first.
bool float_slider(Row& row, const char* id, float& value, float lo, float hi, const std::string& format) {
  value = std::clamp(value, lo, hi);
  row.place(ImGui::GetFrameHeight());
  ImGui::SetNextItemWidth(slider_width(row, kSliderWidth));
  const theme::SliderBar bar;
  // Without NoRoundToFormat, ImGui would round the edited value to the digits shown, and a
  // "%.0f%%" format would turn 12.4 into 12. AlwaysClamp also holds numbers typed into the slider
  // to the range.
  const bool changed = ImGui::SliderFloat(id, &value, lo, hi, format.c_str(),
                                          ImGuiSliderFlags_NoRoundToFormat | ImGuiSliderFlags_AlwaysClamp);
  theme::SliderBar::paint(fraction_of(value, lo, hi));
  return changed;
}

// A slider over `fraction` × 100 in 5 … 100 %; a change stores the percentage ÷ 100.
bool percent_slider(Row& row, const char* id, float& fraction, float max_width = kSliderWidth) {
  // Works on a local copy, so a stored fraction outside 0.05 … 1 is left alone until the user
  // edits the slider. A stored 0.35 is shown as 35.
  float percent = fraction * 100.0f;
  row.place(ImGui::GetFrameHeight());
  ImGui::SetNextItemWidth(slider_width(row, max_width));
  const theme::SliderBar bar;
  const bool changed = ImGui::SliderFloat(id, &percent, 5.0f, 100.0f, auto_format(percent, "%").c_str(),
                                          ImGuiSliderFlags_NoRoundToFormat | ImGuiSliderFlags_AlwaysClamp);
  theme::SliderBar::paint(fraction_of(percent, 5.0, 100.0));
  // Writing back only on a change keeps the × 100 and ÷ 100 round trip from disturbing the stored
  // fraction on every frame.
  if (!changed) return false;
  fraction = percent / 100.0f;
  return true;
}

// An opaque colour swatch with a picker; true when a colour was picked.
bool color_button(Row& row, const char* id, settings::Rgb& rgb) {
  row.place(ImGui::GetFrameHeight());
  // ImGui edits colours as floats in 0 … 1, so the stored bytes are converted on the way in and
  // converted back only if the picker reports a change.
  float col[3] = {rgb[0] / 255.0f, rgb[1] / 255.0f, rgb[2] / 255.0f};
  constexpr ImGuiColorEditFlags kFlags =
      ImGuiColorEditFlags_NoInputs | ImGuiColorEditFlags_NoLabel | ImGuiColorEditFlags_NoAlpha;
  if (!ImGui::ColorEdit3(id, col, kFlags)) return false;
  // Rounding instead of truncating keeps untouched channels at their byte: 128 ÷ 255 × 255 may
  // land just under 128 and would otherwise drop to 127. The clamp keeps the result within a byte.
  for (int i = 0; i < 3; ++i)
    rgb[i] = static_cast<std::uint8_t>(std::lround(std::clamp(col[i], 0.0f, 1.0f) * 255.0f));
  return true;
}

// Follows ImGui's rule for combos: the caller submits the entries and calls EndCombo only if this
// returns true. `closed` is the text shown while the list is shut.
bool combo_begin(Row& row, const char* id, const std::string& closed, float max_width) {
  row.place(ImGui::GetFrameHeight());
  ImGui::SetNextItemWidth(std::min(max_width, std::max(60.0f, row.available_width())));
  fonts::add_glyph_text(closed);
  // Tall enough for the nine quality entries without a scroll bar.
  return ImGui::BeginCombo(id, closed.c_str(), ImGuiComboFlags_HeightLarge);
}

}  // namespace

// ---- Video ----------------------------------------------------------------------------------------------------

namespace {

// The encoder choice, one option per backend.
void encoding_row(const PageInputs& in, RowFlags& flags, bool enabled) {
  Settings& s = in.settings;
  const Lang lang = s.lang;
  Row row(lang, Text::Encoding, enabled);
  struct Option {
    EncoderBackend backend;
    theme::IconPainter icon;
    Text label;
    Text description;
    Text missing;
  };
  constexpr Option kOptions[] = {
      {EncoderBackend::Auto, theme::paint_refresh_icon, Text::BackendAuto, Text::BackendAutoHelp, Text::NoHardwareEncoder},
      {EncoderBackend::Hardware, theme::paint_gpu_icon, Text::BackendHardware, Text::BackendHardwareHelp, Text::NoHardwareEncoder},
      {EncoderBackend::Software, theme::paint_cpu_icon, Text::BackendSoftware, Text::BackendSoftwareHelp, Text::NoSoftwareEncoder},
  };
  for (const Option& o : kOptions) {
    // Availability comes from the encoder capabilities and is separate from `enabled`: the first
    // can rule out one option, the second locks the whole row.
    const bool available = backend_available(in.encoder_caps, o.backend);
    ImGui::PushID(static_cast<int>(o.backend));
    row.place(kOptionHeight);
    const theme::Response r = theme::option_button(o.icon, i18n::tr(lang, o.label), s.backend == o.backend, available);
    // An unavailable option is inert but still explains itself.
    if (enabled && r.hovered) theme::hover_text(i18n::tr(lang, available ? o.description : o.missing));
    // The button is told only about `available`, so the state of the row has to be checked here
    // before the choice is stored.
    if (enabled && available && r.clicked) {
      s.backend = o.backend;
      flags.save = true;
    }
    ImGui::PopID();
  }
}

}  // namespace

// Every row of this page is locked while `busy` is set. The source size feeds both the resolution
// labels and the test that rules out entries larger than the source.
void page_video(PageInputs& in, RowFlags& flags) {
  Settings& s = in.settings;
  const Lang lang = s.lang;
  const bool enabled = !flags.busy;
  const core::Size source = in.source_size;

  {
    Row row(lang, Text::Quality, enabled);
    const std::string closed = resolution_label(s.resolution, lang, source.width, source.height);
    if (combo_begin(row, "##quality", closed, kListWidthQuality)) {
      for (Resolution r : kResolutionOrder) {
        const bool upscale = above_source(r, source.height);
        const std::string label = resolution_label(r, lang, source.width, source.height);
        ImGui::PushID(static_cast<int>(r));
        // Entries above the source height stay in the list but cannot be chosen. The disabled flag
        // greys them and blocks the click; the extra test keeps the assignment tied to the same
        // condition.
        if (ImGui::Selectable(label.c_str(), r == s.resolution, upscale ? ImGuiSelectableFlags_Disabled : 0) &&
            !upscale) {
          s.resolution = r;
          flags.save = true;
        }
        // ImGui reports no hover for disabled items unless asked to, and these are the very
        // entries whose hint explains why they cannot be picked.
        if (upscale && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
          theme::hover_text(tr_s(lang, Text::UpscaleWarning));
        ImGui::PopID();
      }
      ImGui::EndCombo();
    } else {
      // Help is offered only while the list is closed, when the combo box itself is the item
      // submitted last.
      hover(enabled, lang, Text::ResolutionHelp);
    }
  }

  encoding_row(in, flags, enabled);

  {
    Row row(lang, Text::Codec, enabled);
    if (choice_button(row, "H.264", s.codec == CodecChoice::H264)) {
      s.codec = CodecChoice::H264;
      flags.save = true;
    }
    if (choice_button(row, "HEVC", s.codec == CodecChoice::Hevc)) {
      s.codec = CodecChoice::Hevc;
      flags.save = true;
    }
  }

  {
    Row row(lang, Text::FrameRate, enabled);
    // A stored rate other than these three leaves all buttons unframed, and it is kept until one
    // of them is clicked.
    for (std::uint32_t fps : {30u, 60u, 120u}) {
      const std::string text = std::to_string(fps);
      if (choice_button(row, text.c_str(), s.fps == fps)) {
        s.fps = fps;
        flags.save = true;
      }
    }
  }
}

// ---- Recording ------------------------------------------------------------------------------------------------

void page_recording(PageInputs& in, RowFlags& flags) {
  Settings& s = in.settings;
  const Lang lang = s.lang;
  // Each row has a gate of its own, so `busy` can lock some rows of this page and leave others
  // open.
  const RecordingGates gates = recording_gates(flags.busy);
  {
    Row row(lang, Text::FlushInterval, gates.flush);
    if (int_slider<std::uint32_t>(row, "##flush", s.segment_millis, 250, 5000, "%u ms")) flags.save = true;
    hover(gates.flush, lang, Text::FlushIntervalHelp);
  }
  {
    Row row(lang, Text::MarkScreen, gates.outline);
    if (switch_control(row, s.mark_screen, true)) flags.save = true;
    hover(gates.outline, lang, Text::MarkScreenHelp);
  }
  {
    Row row(lang, Text::IncludeCursor, gates.cursor);
    if (switch_control(row, s.include_cursor, true)) flags.save = true;
  }
  {
    Row row(lang, Text::CaptureThrough, gates.platform);
    // "###": the ids stay the same in both languages.
    const std::string automatic = tr_s(lang, Text::CaptureAuto) + "###auto";
    const std::string portal = tr_s(lang, Text::CapturePortal) + "###portal";
    // The list holds raw pointers into `automatic` and `portal`, so both strings must outlive the
    // loop. Only the first element names the pair type; the element type of the list is deduced
    // from it.
    for (const auto& [label, platform] : {std::pair{automatic.c_str(), settings::CapturePlatform::Auto},
                                          {portal.c_str(), settings::CapturePlatform::Portal},
                                          {"X11###x11", settings::CapturePlatform::X11}}) {
      // The second test drops clicks on the platform already selected, so they cause no save.
      if (choice_button(row, label, s.capture_platform == platform) && s.capture_platform != platform) {
        s.capture_platform = platform;
        flags.save = true;
      }
      // Inside the loop, because the hint belongs to the button just drawn; after the loop only
      // the last button would show it.
      hover(gates.platform, lang, Text::CapturePlatformHelp);
    }
  }
}

// ---- Audio ----------------------------------------------------------------------------------------------------

void page_audio(PageInputs& in, RowFlags& flags) {
  Settings& s = in.settings;
  const Lang lang = s.lang;
  {
    Row row(lang, Text::SystemAudio, audio_gates(s, flags.busy).system);
    if (switch_control(row, s.capture_system, true)) flags.save = true;
  }
  {
    // The gates are worked out afresh for each row, so a switch flipped in a row above already
    // counts for this one in the same frame. Keeping the result in a local gives the row and its
    // hint the same answer.
    const bool enabled = audio_gates(s, flags.busy).keep_mic;
    Row row(lang, Text::KeepMicTrack, enabled);
    if (switch_control(row, s.capture_mic, true)) flags.save = true;
    hover(enabled, lang, Text::KeepMicTrackHelp);
  }
  {
    const bool enabled = audio_gates(s, flags.busy).mixed;
    Row row(lang, Text::MixedTrack, enabled);
    if (switch_control(row, s.mixed_track, true)) flags.save = true;
    hover(enabled, lang, Text::MixedTrackHelp);
  }
  {
    Row row(lang, Text::MicDevice, audio_gates(s, flags.busy).device);
    const bool is_default = !s.mic_device || s.mic_device->empty();
    if (combo_begin(row, "##mic", mic_closed_text(lang, s.mic_device, in.mic_devices), kListWidthDevice)) {
      if (ImGui::Selectable(tr_s(lang, Text::SystemDefault).c_str(), is_default)) {
        s.mic_device.reset();
        flags.save = true;
      }
      for (std::size_t i = 0; i < in.mic_devices.size(); ++i) {
        const auto& d = in.mic_devices[i];
        // The index serves as id scope, so two devices with the same name remain separate entries.
        ImGui::PushID(static_cast<int>(i));
        fonts::add_glyph_text(d.name);
        if (ImGui::Selectable(d.name.c_str(), !is_default && d.id == *s.mic_device)) {
          s.mic_device = d.id;
          flags.save = true;
        }
        ImGui::PopID();
      }
      ImGui::EndCombo();
    }
  }
}

// ---- Watermark --------------------------------------------------------------------------------------------------

void page_watermark(PageInputs& in, RowFlags& flags) {
  Settings& s = in.settings;
  const Lang lang = s.lang;
  {
    Row row(lang, Text::AddWatermark, watermark_gates(s, flags.busy).toggle);
    if (switch_control(row, s.watermark, true)) flags.save = true;
  }
  // Read after the switch above has run, so the rows below follow a flip of the watermark switch
  // in the same frame.
  const WatermarkGates gates = watermark_gates(s, flags.busy);
  {
    Row row(lang, Text::WatermarkImage, gates.details);
    row.place(26.0f);
    // While a dialog is open the button is greyed and ignores clicks, so a second request cannot
    // be raised from here.
    const bool picking = in.dialog_open;
    ImGui::BeginDisabled(picking);
    const theme::Response r = theme::icon_button("##image", 26.0f);
    ImGui::EndDisabled();
    if (gates.details && !picking && r.hovered) theme::hover_text(i18n::tr(lang, Text::ChooseImage));
    // The pick lands in a later frame, when the dialog's answer is taken.
    if (gates.details && !picking && r.clicked) flags.pick_watermark = true;
    // The line below the button comes from the stored path and turns amber if the file is reported
    // missing.
    const WatermarkFileLine file = watermark_file_line(lang, s.watermark_path);
    const ImVec2 size = theme::text_size(file.text, 11.0f);
    row.place(size.y);
    theme::label(file.text, 11.0f, file.missing ? theme::AMBER : theme::MUTED);
  }
  {
    Row row(lang, Text::WatermarkOpacity, gates.details);
    if (percent_slider(row, "##opacity", s.watermark_opacity)) flags.save = true;
  }
  {
    Row row(lang, Text::WatermarkSize, gates.details);
    // Clamped ahead of the slider's own clamp, because the choice of format below already depends
    // on the value.
    s.watermark_scale = std::clamp(s.watermark_scale, 0.0f, 60.0f);
    // Under 0.5 the plain format would print 0 %, so a text takes its place. That text is handed
    // to ImGui as a printf format, hence the escaping. The choice uses the value from before this
    // frame's drag, so crossing 0.5 changes the wording one frame later.
    const std::string format = s.watermark_scale < 0.5f ? escape_format(watermark_size_text(lang, s.watermark_scale))
                                                        : std::string("%.0f%%");
    if (float_slider(row, "##scale", s.watermark_scale, 0.0f, 60.0f, format)) flags.save = true;
  }
  // The editor writes the margins and anchor into the settings itself and gets the save flag by
  // reference, so there is no result to handle here.
  placement::editor(s, placement::Target::Watermark, gates.details, flags.save);
  {
    Row row(lang, Text::WatermarkInShots, gates.in_shots);
    if (switch_control(row, s.watermark_in_shots, true)) flags.save = true;
    hover(gates.in_shots, lang, Text::WatermarkInShotsHelp);
  }
}

// ---- Webcam -----------------------------------------------------------------------------------------------------

void page_camera(PageInputs& in, RowFlags& flags) {
  Settings& s = in.settings;
  const Lang lang = s.lang;
  {
    // Taken before the switch can change the setting, so the row and its hint agree within the
    // frame.
    const bool enabled = camera_gates(s, flags.busy).toggle;
    Row row(lang, Text::OverlayCamera, enabled);
    if (switch_control(row, s.camera, true)) flags.save = true;
    hover(enabled, lang, Text::CameraHelp);
  }
  // Taken again after the switch, so the rows below follow the new state at once.
  const CameraGates gates = camera_gates(s, flags.busy);
  {
    Row row(lang, Text::Camera, gates.details);
    if (combo_begin(row, "##camera", camera_closed_text(lang, s.camera_device, in.cameras), kListWidthDevice)) {
      for (std::size_t i = 0; i < in.cameras.size(); ++i) {
        const auto& c = in.cameras[i];
        ImGui::PushID(static_cast<int>(i));
        fonts::add_glyph_text(c.name);
        // With no camera stored, no entry is marked. Unlike the microphone list, this one has no
        // entry that resets the choice.
        if (ImGui::Selectable(c.name.c_str(), s.camera_device && *s.camera_device == c.id)) {
          s.camera_device = c.id;
          flags.save = true;
        }
        ImGui::PopID();
      }
      ImGui::EndCombo();
    }
  }
  {
    Row row(lang, Text::CameraSize, gates.details);
    if (float_slider(row, "##size", s.camera_size, 5.0f, 60.0f, auto_format(s.camera_size, "%"))) flags.save = true;
  }
  placement::editor(s, placement::Target::Camera, gates.details, flags.save);
}

// ---- Mouse effects ----------------------------------------------------------------------------------------------

namespace {

// One wrapped line over the whole page, telling what this desktop does not allow.
void page_note(std::string_view text) {
  fonts::add_glyph_text(text);
  ImGui::PushFont(theme::font_for(10.5f));
  ImGui::PushStyleColor(ImGuiCol_Text, theme::to_imgui(theme::AMBER));
  // A wrap position of 0 means the right edge of the window's content area, so the note uses the
  // full width and wraps again when the window is resized.
  ImGui::PushTextWrapPos(0.0f);
  // The end pointer is passed because a string_view need not be zero-terminated.
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
  ImGui::Dummy(ImVec2(0.0f, 4.0f));
}

}  // namespace

// Does not look at `busy`, so these settings stay editable while it is set. Two conditions gate
// the ring rows: whether the desktop reports clicks at all, and which click effects are switched
// on.
void page_effects(PageInputs& in, RowFlags& flags) {
  Settings& s = in.settings;
  const Lang lang = s.lang;
  // Click rings need every button press on the desktop, which Wayland gives to no program.
  if (in.no_clicks) page_note(i18n::tr(lang, Text::ClickRingsUnavailable));
  // The pairs carry pointers, so although each pair is copied, the loop edits the click settings
  // in place.
  for (auto [label, click] : {std::pair<Text, settings::ClickSettings*>{Text::LeftClick, &s.click_left}, {Text::RightClick, &s.click_right}}) {
    Row row(lang, label, !in.no_clicks);
    if (switch_control(row, click->enabled, !in.no_clicks)) flags.save = true;
    // The colour is greyed while its effect is off. This is evaluated after the switch, so turning
    // the effect on frees the colour button in the same frame.
    ImGui::BeginDisabled(!click->enabled);
    if (color_button(row, "##color", click->color)) flags.save = true;
    hover(click->enabled, lang, Text::Color);
    ImGui::EndDisabled();
  }
  // Computed below both click switches, so the three ring rows react to a flip without a frame of
  // delay.
  const bool rings = effects_gates(s).rings && !in.no_clicks;
  {
    Row row(lang, Text::EffectSize, rings);
    if (int_slider<std::uint32_t>(row, "##ring_size", s.click_size, 40, 300, "%u px")) flags.save = true;
  }
  {
    Row row(lang, Text::LineWidth, rings);
    // The upper limit depends on the ring size, and the size slider is drawn first. Shrinking the
    // ring therefore pulls a line that has become too thick into range in the same frame, whose
    // save flag the size change has already raised.
    if (int_slider<std::uint32_t>(row, "##line", s.click_thickness, 1, click_line_limit(s.click_size), "%u px"))
      flags.save = true;
  }
  {
    Row row(lang, Text::AnimationLength, rings);
    if (int_slider<std::uint32_t>(row, "##duration", s.click_duration_ms, 150, 1500, "%u ms")) flags.save = true;
  }
  {
    Row row(lang, Text::CursorHighlight, true);
    if (switch_control(row, s.highlight, true)) flags.save = true;
    hover(true, lang, Text::EffectsHelp);
    // Covers the colour button alone; the switch before it must stay usable to turn the highlight
    // back on.
    ImGui::BeginDisabled(!s.highlight);
    if (color_button(row, "##highlight_color", s.highlight_color)) flags.save = true;
    hover(s.highlight, lang, Text::Color);
    ImGui::EndDisabled();
  }
  {
    Row row(lang, Text::EffectOpacity, s.highlight);
    if (percent_slider(row, "##highlight_opacity", s.highlight_opacity)) flags.save = true;
  }
  {
    Row row(lang, Text::HighlightSize, s.highlight);
    if (int_slider<std::uint32_t>(row, "##highlight_size", s.highlight_size, 40, 300, "%u px")) flags.save = true;
  }
}

// ---- Screenshot -------------------------------------------------------------------------------------------------

void page_screenshot(PageInputs& in, RowFlags& flags) {
  Settings& s = in.settings;
  Row row(s.lang, Text::ScreenshotFormat, true);
  if (choice_button(row, "PNG", s.shot_format == settings::ShotFormat::Png)) {
    s.shot_format = settings::ShotFormat::Png;
    flags.save = true;
  }
  if (choice_button(row, "JPEG", s.shot_format == settings::ShotFormat::Jpeg)) {
    s.shot_format = settings::ShotFormat::Jpeg;
    flags.save = true;
  }
  // The format is tested first, so the quality slider is neither drawn nor allowed to clamp the
  // stored quality while PNG is selected. A click on JPEG above makes it appear in the same frame.
  if (s.shot_format == settings::ShotFormat::Jpeg &&
      int_slider<std::uint8_t>(row, "##quality", s.shot_quality, 50, 100, "%u%%"))
    flags.save = true;
}

// ---- Hotkeys ----------------------------------------------------------------------------------------------------

namespace {

const ImVec2 kKeyButtonSize(170.0f, 24.0f);
constexpr float kClearSide = 22.0f;

theme::Color look_color(KeyLook look) {
  switch (look) {
    case KeyLook::Capturing: return theme::ACCENT;
    case KeyLook::NotSet: return theme::DIM;
    case KeyLook::Refused: return theme::AMBER;
    case KeyLook::Bound: return theme::TEXT;
  }
  // Reached only for a value outside the enumerators. With no default case, compilers can warn
  // when a new look is added but not handled.
  return theme::TEXT;
}

// An invisible button provides layout, id and click, and the visible frame and text are painted
// over its rectangle. Drawing through the draw list submits no item, so the hover test near the
// end still refers to that button.
bool key_button_widget(const KeyButton& look, Lang lang) {
  const bool clicked = ImGui::InvisibleButton("##key", kKeyButtonSize);
  const ImRect r(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const theme::Color fill = look.look == KeyLook::Capturing ? theme::SURFACE_HOVER : theme::SURFACE;
  const float rounding = ImGui::GetStyle().FrameRounding;
  dl->AddRectFilled(r.Min, r.Max, theme::to_imgui(fill), rounding);
  dl->AddRect(r.Min, r.Max, theme::to_imgui(theme::BORDER), rounding);
  const ImVec2 ts = theme::text_size(look.text, 12.0f);
  // Cuts off a key text wider than the button instead of letting it run into the neighbouring
  // control; the clip is intersected with the window's own.
  dl->PushClipRect(r.Min, r.Max, true);
  theme::draw_text(dl, ImVec2(r.GetCenter().x - ts.x * 0.5f, r.GetCenter().y - ts.y * 0.5f), look.text, 12.0f,
                   look_color(look.look));
  dl->PopClipRect();
  if (look.hover && ImGui::IsItemHovered()) theme::hover_text(i18n::tr(lang, *look.hover));
  return clicked;
}

bool clear_button(Lang lang) {
  const bool clicked = ImGui::InvisibleButton("##clear", ImVec2(kClearSide, kClearSide));
  const bool hovered = ImGui::IsItemHovered();
  const ImRect r(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (hovered) {
    dl->AddRectFilled(r.Min, r.Max, theme::to_imgui(theme::SURFACE_HOVER), 6.0f);
    theme::hand_cursor();
  }
  // The cross sits well inside the click area: an inset of 4.84 leaves 12.32, and the strokes run
  // from 0.26 to 0.74 of that, about 8 to 14 of the 22 pixels.
  const float inset = 0.22f * kClearSide;
  const ImRect inner(ImVec2(r.Min.x + inset, r.Min.y + inset), ImVec2(r.Max.x - inset, r.Max.y - inset));
  const float w = inner.GetWidth();
  const float stroke = 0.9f * theme::stroke_width(w);
  const ImU32 col = theme::to_imgui(hovered ? theme::ACCENT : theme::MUTED);
  // Maps fractions of the inner square to screen positions, so both strokes scale with the
  // button's side.
  auto at = [&](float fx, float fy) { return ImVec2(inner.Min.x + fx * w, inner.Min.y + fy * inner.GetHeight()); };
  dl->AddLine(at(0.26f, 0.26f), at(0.74f, 0.74f), col, stroke);
  dl->AddLine(at(0.74f, 0.26f), at(0.26f, 0.74f), col, stroke);
  if (hovered) theme::hover_text(i18n::tr(lang, Text::Clear));
  return clicked;
}

// A line under a row, wrapped, lined up with the controls, in 10-pt `color`; the span it covers on screen.
std::pair<float, float> under_row(const std::string& text, theme::Color color) {
  constexpr float kSize = 10.0f;
  ImFont* font = theme::font_for(kSize);
  fonts::add_glyph_text(text);
  // Remembered before anything is laid out, since the Dummy below moves the cursor.
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float x = start.x + kLabelCellWidth;
  const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  // The floor of 40 keeps the wrap width positive when the window is hardly wider than the label
  // column; for ImGui, a width of 0 would mean no wrapping.
  const float wrap = std::max(40.0f, right - x);
  const ImVec2 size = font->CalcTextSizeA(kSize, FLT_MAX, wrap, text.data(), text.data() + text.size());
  ImGui::GetWindowDrawList()->AddText(font, kSize, ImVec2(x, start.y), theme::to_imgui(color), text.data(),
                                      text.data() + text.size(), wrap);
  // Text put on the draw list takes up no layout space, so the Dummy reserves it, label column
  // included. Without it the next row would be drawn over the message.
  ImGui::Dummy(ImVec2(kLabelCellWidth + size.x, size.y));
  // The second value is the height, not the lower edge.
  return {start.y, size.y};
}

// The capture's message under its row, scrolled into view when it changed.
void capture_message(PageInputs& in, const std::string& text) {
  const auto [top, height] = under_row(text, theme::AMBER);
  if (in.capture.changed) {
    // Cleared at once so the page scrolls a single time per change; otherwise each frame would
    // pull the user back to the message.
    in.capture.changed = false;
    // ImGui expects a position relative to the window, so the window's top is subtracted; 0.5
    // centres the message. With top 700, height 20 and the window at 100, the target is 610.
    ImGui::SetScrollFromPosY(top + height * 0.5f - ImGui::GetWindowPos().y, 0.5f);
  }
  ImGui::Dummy(ImVec2(0.0f, 2.0f));
}

}  // namespace

// Leaves the frame's save flag alone, because this page stores its changes itself. `in.hotkeys`
// may be null: the rows are still drawn, but without failures or desktop triggers, and no capture
// can start.
void page_hotkeys(PageInputs& in, RowFlags& /*flags*/) {
  Settings& s = in.settings;
  const Lang lang = s.lang;
  std::vector<hotkeys::HotkeyAction> failures;
  if (in.hotkeys) failures = in.hotkeys->failures_snapshot();

  // Clicks are only noted while the rows are drawn and carried out after the loop, so all rows of
  // a frame show the same bindings and capture state.
  std::optional<hotkeys::HotkeyAction> capture_request;
  std::optional<hotkeys::HotkeyAction> clear_request;
  const auto desktop = in.hotkeys ? in.hotkeys->desktop_triggers() : std::nullopt;
  if (const auto note = hotkeys_note(in.wayland, desktop.has_value())) page_note(i18n::tr(lang, *note));
  for (const hotkeys::HotkeyAction action : kHotkeyRowOrder) {
    const auto code = static_cast<std::uint8_t>(action);
    const std::string key(hotkeys::map_key(action));
    std::optional<settings::Hotkey> binding;
    // An action missing from the map counts as unbound: its binding stays empty and its row gets
    // no clear button.
    if (auto it = s.hotkeys.find(key); it != s.hotkeys.end()) binding = it->second;
    const bool refused = std::find(failures.begin(), failures.end(), action) != failures.end();
    // The key and clear buttons use the same ids in each row, so the action's number has to tell
    // them apart.
    ImGui::PushID(code);
    {
      Row row(lang, hotkeys::label(action), true);
      row.place(kKeyButtonSize.y);
      if (key_button_widget(key_button(lang, action, in.capture.target, binding, refused), lang)) capture_request = action;
      if (binding) {
        row.place(kClearSide);
        if (clear_button(lang)) clear_request = action;
      }
    }
    if (desktop) {
      // The desktop's triggers are indexed by the numeric value of the action, not by its place in
      // the row order.
      under_row(desktop_trigger_line(lang, (*desktop)[code]), theme::MUTED);
      ImGui::Dummy(ImVec2(0.0f, 2.0f));
    }
    // The message belongs to the row being captured, so at most that one row shows it.
    if (action == in.capture.target && in.capture.error) capture_message(in, *in.capture.error);
    ImGui::PopID();
  }

  // Starting a capture needs the hotkey object, so without one the click has no effect.
  if (capture_request && in.hotkeys) hotkeys::start_capture(in.capture, *capture_request, *in.hotkeys, in.repaint);
  if (clear_request) {
    // The map is changed first, because both the save and the published bindings are taken from
    // it. Clearing also works without a hotkey object; then only the publishing is left out.
    hotkeys::set_binding(s, *clear_request, std::nullopt);
    static_cast<void>(s.save());  // at once, like the capture's own saves; a failure is ignored
    if (in.hotkeys) hotkeys::publish_bindings(*in.hotkeys, hotkeys::bindings_from_map(s), in.repaint);
  }
}

}  // namespace qor::ui::settings_window
