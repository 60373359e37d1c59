/*
 * Checks the conversion rules against fixed inputs, with no real screen, window or recording
 * involved. Two small helpers build the monitor and window lists that the source lookups search,
 * while the size and crop rules run through tables whose failing row is named by its input. The
 * configuration tests change a few default settings and read back what the engine would be given.
 */
#include "qor-ui/model/recording_config.hpp"

#include <cmath>
#include <cstdint>
#include <ctime>

#include <gtest/gtest.h>

namespace qor::ui::recording_config {
namespace {

using settings::RegionRect;
using settings::Resolution;
using settings::SourceChoice;

MonitorInfo monitor(std::string name, Rect rect, bool primary) {
  MonitorInfo m;
  m.device_name = std::move(name);
  m.rect = rect;
  m.primary = primary;
  return m;
}

WindowInfo window_info(std::string title, std::string cls, std::uint32_t w, std::uint32_t h) {
  WindowInfo info;
  info.title = std::move(title);
  info.class_name = std::move(cls);
  info.width = w;
  info.height = h;
  return info;
}

TEST(Canvas, SizeFollowsTheResolutionRule) {
  struct Case {
    Resolution resolution;
    std::uint32_t sw, sh, w, h;
  };
  // A fixed height scales the width by the seed's aspect and rounds it down to even: 2560 × 720 /
  // 1080 is 1706.67, giving 1706, and 1366 × 1080 / 768 is 1920.9, giving 1920. In the last row
  // 4000000000 × 2160 would not fit in 32 bits.
  const Case cases[] = {
      {Resolution::Source, 1919, 1081, 1918, 1080},
      {Resolution::P720, 2560, 1080, 1706, 720},
      {Resolution::P1080, 1366, 768, 1920, 1080},
      {Resolution::P720, 1, 1000, 2, 720},      // a width of 0 becomes 2
      {Resolution::P1080, 640, 360, 1920, 1080},  // the seed of sound-only recordings
      {Resolution::P720, 0, 500, 256, 720},
      {Resolution::P2160, 4000000000u, 1, 4294967294u, 2160},  // no overflow, capped and even
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canvas_size(c.resolution, c.sw, c.sh), std::pair(c.w, c.h)) << c.sw << "x" << c.sh;
  }
}

TEST(Source, ResolvesByStablePropertiesOnly) {
  // Neither monitor is primary and both windows share a title, so list order and class have to
  // decide the lookups below.
  const std::vector<MonitorInfo> monitors = {monitor("LEFT", {0, 0, 960, 1080}, false),
                                             monitor("RIGHT", {960, 0, 960, 1080}, false)};
  const std::vector<WindowInfo> windows = {window_info("Editor", "Old", 800, 600),
                                           window_info("Editor", "New", 1024, 768)};

  // No monitor flagged primary: the first one.
  auto primary = resolve_source_in({SourceChoice::PrimaryScreen{}}, monitors, windows);
  ASSERT_TRUE(primary);
  EXPECT_EQ(std::get<MonitorInfo>(primary->first).device_name, "LEFT");
  EXPECT_EQ(primary->second, (core::Size{960, 1080}));

  // A gone monitor does not fall back to another one.
  EXPECT_FALSE(resolve_source_in({SourceChoice::Screen{"GONE"}}, monitors, windows));
  EXPECT_FALSE(resolve_source_in({SourceChoice::PrimaryScreen{}}, {}, windows));

  // The matching class wins even later in the list; a changed class still resolves by title.
  auto exact = resolve_source_in({SourceChoice::Window{"Editor", "New"}}, monitors, windows);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->second, (core::Size{1024, 768}));
  auto by_title = resolve_source_in({SourceChoice::Window{"Editor", "Renamed"}}, monitors, windows);
  ASSERT_TRUE(by_title);
  EXPECT_EQ(std::get<WindowInfo>(by_title->first).class_name, "Old");
  // Titles are matched with case: the class fits here, yet the lower-case title finds nothing.
  EXPECT_FALSE(resolve_source_in({SourceChoice::Window{"editor", "New"}}, monitors, windows));

  // The test pattern has a size of its own and resolves even with both lists empty.
  auto pattern = resolve_source_in({SourceChoice::TestPattern{}}, {}, {});
  ASSERT_TRUE(pattern);
  EXPECT_EQ(pattern->second, (core::Size{1280, 720}));

  EXPECT_FALSE(source_monitor_in({SourceChoice::Window{"Editor", "New"}}, monitors));
  EXPECT_FALSE(source_monitor_in({SourceChoice::TestPattern{}}, monitors));
}

TEST(Source, RegionCropStaysInsideTheMonitor) {
  const Rect mon{960, 0, 960, 1080};
  struct Case {
    RegionRect region;
    Rect crop;
  };
  // Crops are relative to the monitor, whose left edge is at 960, so x 1000 becomes 40. In the
  // fifth row the left edge may be at most 960 + 960 - 100 = 1820, so 1900 moves back to 1820 and
  // the crop starts at 860.
  const Case cases[] = {
      {{1000, 100, 640, 480}, {40, 100, 640, 480}},
      {{900, 100, 640, 480}, {0, 100, 640, 480}},        // partly left of the monitor
      {{0, -50, 5000, 5000}, {0, 0, 960, 1080}},         // larger than the monitor
      {{1200, 300, 10, 10}, {240, 300, 32, 32}},         // too small
      {{1900, 1070, 100, 100}, {860, 980, 100, 100}},    // pushed back inside
      {{INT32_MAX, INT32_MAX, UINT32_MAX, UINT32_MAX}, {0, 0, 960, 1080}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(region_crop_in(c.region, mon), c.crop) << c.region.x << "," << c.region.y;
  }
}

TEST(RecordConfig, SettingsBecomeTheEngineConfiguration) {
  auto s = settings::Settings::defaults();
  s.lang = i18n::Lang::En;
  s.gop_seconds = 2.0f;
  s.segment_millis = 1000;
  s.watermark = true;
  s.watermark_path.reset();
  s.camera = true;
  s.camera_place.anchor = settings::PlacementAnchor::BottomRight;
  s.click_left.enabled = true;
  auto c = base_record_config(s);
  // The 2 s interval comes out as 1 s, the length of the 1000 ms segment; the 0.5 s set further
  // down is shorter and stays.
  EXPECT_FLOAT_EQ(c.video_config.keyframe_interval_s, 1.0f);
  EXPECT_FALSE(c.watermark);  // switched on without an image
  ASSERT_TRUE(c.camera);
  EXPECT_EQ(c.camera->placement.anchor, core::Anchor::BottomRight);
  ASSERT_TRUE(c.click_left);
  EXPECT_EQ(c.click_left->duration, std::chrono::milliseconds(s.click_duration_ms));
  EXPECT_FALSE(c.click_right);
  EXPECT_TRUE(c.fsync);
  EXPECT_EQ(c.audio_sample_rate, 48000u);
  EXPECT_EQ(c.system_track_name, "System audio");
  EXPECT_EQ(c.mix_track_name, "Mixed track");
  EXPECT_EQ(c.audio_only_label, "Audio only");

  s.gop_seconds = 0.5f;
  s.watermark_path = "/tmp/mark.png";
  // A scale of 0 selects the image's own size, not an invisible mark.
  s.watermark_scale = 0.0f;
  c = base_record_config(s);
  EXPECT_FLOAT_EQ(c.video_config.keyframe_interval_s, 0.5f);
  ASSERT_TRUE(c.watermark);
  EXPECT_TRUE(std::holds_alternative<core::WatermarkSizeOriginal>(c.watermark->size));

  // NaN compares false with any number, so a plain minimum could let it through; the result must
  // still be 1 s.
  s.gop_seconds = std::nanf("");
  EXPECT_FLOAT_EQ(base_record_config(s).video_config.keyframe_interval_s, 1.0f);
}

TEST(RecordConfig, AnchorsKeepTheirNames) {
  using P = settings::PlacementAnchor;
  using A = core::Anchor;
  EXPECT_EQ(engine_anchor(P::BottomRight), A::BottomRight);
  EXPECT_EQ(engine_anchor(P::BottomCenter), A::BottomCenter);
  // The numbers are pinned because the settings enum orders these two the other way round: a plain
  // cast between the enums would turn one into the other.
  EXPECT_EQ(static_cast<int>(engine_anchor(P::BottomCenter)), 8);
  EXPECT_EQ(static_cast<int>(engine_anchor(P::BottomRight)), 7);
  EXPECT_EQ(engine_anchor(P::TopLeft), A::TopLeft);
}

TEST(RecordConfig, FileNameCarriesTheLocalTimeAndMode) {
  std::tm t{};
  // tm counts years from 1900 and months from 0, so month 0 prints as 01; the one-digit values
  // check the zero padding.
  t.tm_year = 2025 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 3;
  t.tm_min = 4;
  t.tm_sec = 5;
  EXPECT_EQ(recording_file_name(t, settings::RecordMode::Video), "Quorin_20250102_030405.mp4");
  EXPECT_EQ(recording_file_name(t, settings::RecordMode::Audio), "Quorin_20250102_030405.m4a");
}

}  // namespace
}  // namespace qor::ui::recording_config
