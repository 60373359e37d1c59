/*
 * Checks the texts, colours and numbers the cards show by calling the rule functions directly and
 * comparing their results, so no card is drawn here. The source and area tests pass in hand-built
 * screens, windows and regions. The audio tests change one field of a RowWorld at a time, build a
 * row from it and then ask that row for its colours and status. Fields keep their values from step
 * to step within such a test, so the order of the steps matters.
 */
#include "qor-ui/main_window/cards.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qor::ui::cards {
namespace {

using record::MicState;
using record::RecordingStatus;
using SC = settings::SourceChoice;

TEST(SourceCard, EntryLabels) {
  const core::MonitorInfo primary{"LEFT", 1, {0, 0, 960, 1080}, {}, true};
  const core::MonitorInfo other{"RIGHT", 2, {960, 0, 1280, 720}, {}, false};
  EXPECT_EQ(monitor_label(primary), "主螢幕 LEFT (960x1080)");
  EXPECT_EQ(monitor_label(other), "RIGHT (1280x720)");
  // The second and third fields differ only in case, so a label built from the wrong one would
  // fail here.
  EXPECT_EQ(window_label({"Notes", "Gedit", "gedit", 7, 10, 10, false}), "Notes \u2014 gedit");
}

TEST(SourceCard, SelectedText) {
  const core::MonitorInfo primary{"LEFT", 1, {0, 0, 960, 1080}, {}, true};
  const core::MonitorInfo other{"RIGHT", 2, {960, 0, 960, 1080}, {}, false};
  // The primary screen is listed second, so picking the first entry instead of the one flagged as
  // primary would fail.
  const std::vector<core::MonitorInfo> both{other, primary};
  core::WindowInfo notes;
  notes.title = "Notes";
  notes.class_name = "Editor";
  const std::vector<core::WindowInfo> windows{notes};
  using i18n::Lang;
  EXPECT_EQ(source_text(Lang::En, SC{SC::PrimaryScreen{}}, both, windows), "主螢幕 LEFT (960x1080)");
  // Without a primary screen in the list, the text does not fall back to the other screen.
  EXPECT_EQ(source_text(Lang::En, SC{SC::PrimaryScreen{}}, {other}, windows), "No capture source available");
  EXPECT_EQ(source_text(Lang::En, SC{SC::Screen{"RIGHT"}}, both, windows), "RIGHT (960x1080)");
  // A missing screen keeps its stored name, with the reason after it in the chosen language.
  EXPECT_EQ(source_text(Lang::ZhHant, SC{SC::Screen{"GONE"}}, both, windows), "GONE (沒有可用的擷取來源)");
  // A window is found by its title, as a recording finds it; one that was closed says so.
  EXPECT_EQ(source_text(Lang::En, SC{SC::Window{"Notes", "Gedit"}}, both, windows), "Notes");
  EXPECT_EQ(source_text(Lang::En, SC{SC::Window{"Notes", "Gedit"}}, both, {}), "Notes (No capture source available)");
  // The stored class name matches the open window's, but the title does not, so the window still
  // counts as gone.
  EXPECT_EQ(source_text(Lang::ZhHant, SC{SC::Window{"Closed", "Editor"}}, both, windows), "Closed (沒有可用的擷取來源)");
  EXPECT_EQ(source_text(Lang::ZhHant, SC{SC::TestPattern{}}, both, windows), "測試圖樣");
}

TEST(AreaCard, RegionCaption) {
  EXPECT_EQ(region_caption(i18n::Lang::En, settings::RegionRect{480, 270, 960, 540}), "(480, 270, 960, 540)");
  // A region may start left of the origin; its minus sign must survive in the caption.
  EXPECT_EQ(region_caption(i18n::Lang::En, settings::RegionRect{-100, 5, 32, 32}), "(-100, 5, 32, 32)");
  EXPECT_EQ(region_caption(i18n::Lang::En, std::nullopt), "Whole screen");
}

// AudioFacts refers to the settings and status held here instead of copying them, so a RowWorld
// must outlive the facts taken from it. The two levels differ, 0.25 for system audio and 0.75 for
// the microphone, so that rows reading each other's level would be caught.
struct RowWorld {
  settings::Settings settings;
  std::optional<RecordingStatus> status;
  bool busy = false;
  bool system_devices = true;
  bool mic_devices = true;
  AudioFacts facts() const { return {settings, status, busy, system_devices, mic_devices, 0.25f, 0.75f}; }
};

TEST(AudioCard, RowsBetweenRecordings) {
  RowWorld w;
  w.settings.system_gain = 1.5f;
  w.settings.mic_muted = false;
  const auto sys = system_row(w.facts());
  EXPECT_EQ(sys.label, Text::SystemAudio);
  EXPECT_FLOAT_EQ(sys.gain, 1.5f);
  EXPECT_FLOAT_EQ(sys.level, 0.25f);
  EXPECT_TRUE(sys.available && sys.enabled && !sys.dimmed());
  EXPECT_EQ(name_color(sys), theme::TEXT);
  EXPECT_EQ(glyph_color(sys), theme::GREEN);
  EXPECT_EQ(row_status(sys), (StatusText{Text::On, theme::DIM}));
  const auto mic = mic_row(w.facts());
  EXPECT_EQ(mic.label, Text::Microphone);
  EXPECT_FLOAT_EQ(mic.level, 0.75f);
  EXPECT_FALSE(mic.note.has_value());

  // No playback device: amber "unavailable", amber crossed glyph, muted name; still enabled.
  w.system_devices = false;
  // The row is built again because a row is a snapshot: changing the world does not alter rows
  // made earlier.
  const auto missing = system_row(w.facts());
  EXPECT_TRUE(missing.enabled);
  EXPECT_TRUE(missing.dimmed());
  EXPECT_EQ(row_status(missing), (StatusText{Text::DeviceUnavailable, theme::AMBER}));
  EXPECT_EQ(glyph_color(missing), theme::AMBER);
  EXPECT_EQ(name_color(missing), theme::MUTED);

  // Muted: muted glyph and name, "Muted".
  w.system_devices = true;
  w.settings.system_muted = true;
  const auto muted = system_row(w.facts());
  EXPECT_EQ(row_status(muted), (StatusText{Text::Muted, theme::DIM}));
  EXPECT_EQ(glyph_color(muted), theme::MUTED);
  EXPECT_EQ(name_color(muted), theme::MUTED);

  // Switched off: everything dim, "Off".
  w.settings.capture_system = false;
  // The system row is still muted from the step before, so this also shows that being switched off
  // wins over being muted.
  const auto off = system_row(w.facts());
  EXPECT_EQ(row_status(off), (StatusText{Text::Off, theme::DIM}));
  EXPECT_EQ(glyph_color(off), theme::DIM);
  EXPECT_EQ(name_color(off), theme::DIM);
}

TEST(AudioCard, RowsDuringARecording) {
  RowWorld w;
  w.busy = true;
  w.system_devices = false;  // the device lists do not count while busy
  w.mic_devices = false;
  // Before the first status: the microphone counts as available, system audio does not.
  EXPECT_TRUE(mic_row(w.facts()).available);
  // With both device lists empty, only the busy rule can explain why the two rows differ here.
  EXPECT_FALSE(system_row(w.facts()).available);

  RecordingStatus st;
  st.system_active = true;
  st.mic_state = MicState::Muted;
  w.status = st;
  EXPECT_TRUE(system_row(w.facts()).available);
  // Muted still counts as available: the state concerns the sound, not the presence of the device.
  EXPECT_TRUE(mic_row(w.facts()).available);

  // A recording without a microphone track: dim, unavailable, disabled, and the switch explains why.
  w.status->mic_state = MicState::Off;
  const auto mic = mic_row(w.facts());
  EXPECT_FALSE(mic.enabled);
  EXPECT_FALSE(mic.available);
  EXPECT_EQ(mic.note, std::optional<i18n::Text>(Text::NoMicTrackNote));
  EXPECT_EQ(name_color(mic), theme::DIM);
  EXPECT_EQ(glyph_color(mic), theme::DIM);
  // This row is disabled too, yet it reads as unavailable instead of "Off", unlike the row
  // switched off between recordings.
  EXPECT_EQ(row_status(mic), (StatusText{Text::DeviceUnavailable, theme::AMBER}));

  w.status->mic_state = MicState::Unavailable;
  EXPECT_FALSE(mic_row(w.facts()).available);
  // Unavailable and Off both clear `available`; only `enabled` tells them apart.
  EXPECT_TRUE(mic_row(w.facts()).enabled);
}

TEST(AudioCard, MeterCells) {
  // The pair around 0.02 pins the rounding: 0.02 × 24 = 0.48 gives no cell, 0.021 × 24 = 0.504
  // gives one. NaN needs its own expectation because clamping does not remove it and converting it
  // to an integer is undefined.
  const std::pair<float, int> levels[] = {{0.0f, 0},  {0.02f, 0}, {0.021f, 1}, {0.5f, 12},
                                          {1.0f, 24}, {3.0f, 24}, {-1.0f, 0},  {std::nanf(""), 0}};
  for (const auto& [level, lit] : levels) EXPECT_EQ(lit_cells(level), lit) << level;

  // Full level: 18 green, 4 amber, 2 red.
  for (int i = 0; i < 24; ++i) {
    const auto expected = i < 18 ? theme::GREEN : i < 22 ? theme::AMBER : theme::RED;
    EXPECT_EQ(cell_color(i, 24, false), expected) << i;
    EXPECT_EQ(cell_color(i, 24, true), theme::SURFACE_HOVER) << i;
  }
  EXPECT_EQ(cell_color(0, 0, false), (theme::Color{9, 23, 16, 31}));
  // Cell indices start at 0, so 12 lit cells are 0 to 11 and cell 12 is the first unlit one.
  EXPECT_EQ(cell_color(11, 12, false), theme::GREEN);
  EXPECT_EQ(cell_color(12, 12, false), (theme::Color{9, 23, 16, 31}));
  // 24 cells and 23 gaps of 1.5 fill the meter exactly.
  EXPECT_FLOAT_EQ(24 * cell_width(200.0f) + 23 * 1.5f, 200.0f);
}

TEST(AudioCard, VolumeBar) {
  // 0.32 × 16 = 5.12 lies within the limits; a height of 5 gives 1.6, raised to 4, and a height of
  // 40 gives 12.8, cut to 7.
  EXPECT_FLOAT_EQ(knob_radius(16.0f), 5.12f);
  EXPECT_FLOAT_EQ(knob_radius(5.0f), 4.0f);
  EXPECT_FLOAT_EQ(knob_radius(40.0f), 7.0f);
  const float x0 = 100.0f, len = 200.0f;
  EXPECT_EQ(gain_at(310.0f, x0, len, 1.0f), std::optional(2.0f));  // beyond the right end
  EXPECT_EQ(gain_at(90.0f, x0, len, 1.0f), std::optional(0.0f));
  EXPECT_EQ(gain_at(200.0f, x0, len, 1.0f), std::nullopt);  // exactly the current value: no change
  // A quarter of the way along the track: (150 - 100) / 200 × 2 = 0.5.
  EXPECT_EQ(gain_at(150.0f, x0, len, 1.0f), std::optional(0.5f));
  EXPECT_EQ(percent_text(0.0f), "0%");
  EXPECT_EQ(percent_text(1.0f), "100%");
  EXPECT_EQ(percent_text(1.234f), "123%");
  EXPECT_EQ(percent_text(2.0f), "200%");
}

}  // namespace
}  // namespace qor::ui::cards
