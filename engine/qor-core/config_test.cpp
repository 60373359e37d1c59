/*
 * Pins down which requests RecordConfig::validate accepts, the exact message for each refusal and
 * the order of its checks. Each table entry starts from a passing request, breaks one or more
 * fields and names the expected message. Entries with several faults show which check comes first.
 * A separate test fixes the debug text of the three rate controls.
 */
#include "qor-core/config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace qor::core {
namespace {

// A request that passes every check, so a refusal in a case comes from that case's own change. The
// values under test are written out even where they match the defaults, which keeps the cases
// independent of later changes to those defaults.
RecordConfig good_config() {
  RecordConfig c;
  c.output_path = "/tmp/out.mp4";
  c.video_config.width = 1920;
  c.video_config.height = 1080;
  c.video_config.fps_num = 60;
  c.video_config.fps_den = 1;
  c.video_config.rate_control = RateCqp{23};
  c.segment_millis = 2000;
  c.audio_sample_rate = 48000;
  c.audio_channels = 2;
  c.audio_bitrate_kbps = 160;
  // Turns the audio checks on, so the baseline case runs through them too.
  c.capture_system = true;
  return c;
}

struct Case {
  const char* name;
  // Edits the good request in place.
  std::function<void(RecordConfig&)> change;
  const char* expected;  // nullptr = passes
};

TEST(RecordConfigValidate, ChecksRunInOrderAndFirstFailureDecides) {
  const Case cases[] = {
      {"baseline passes", [](RecordConfig&) {}, nullptr},
      {"zero width before odd height",
       [](RecordConfig& c) { c.video_config.width = 0; c.video_config.height = 1081; },
       "畫布尺寸不能為零"},
      {"odd size names the canvas",
       [](RecordConfig& c) { c.video_config.width = 1921; c.video_config.height = 1081; },
       "畫布 1921x1081 必須是偶數：NV12 色度平面為 2x2 子取樣，硬體編碼器會拒絕奇數尺寸"},
      {"zero denominator before the rate limit", [](RecordConfig& c) { c.video_config.fps_den = 0; },
       "畫格率的分子與分母都不能為零"},
      {"480/1 passes", [](RecordConfig& c) { c.video_config.fps_num = 480; }, nullptr},
      {"960/2 passes", [](RecordConfig& c) { c.video_config.fps_num = 960; c.video_config.fps_den = 2; },
       nullptr},
      {"481/1 too fast", [](RecordConfig& c) { c.video_config.fps_num = 481; }, "畫格率 481.00 過高"},
      {"961/2 too fast", [](RecordConfig& c) { c.video_config.fps_num = 961; c.video_config.fps_den = 2; },
       "畫格率 480.50 過高"},
      {"zero keyframe interval", [](RecordConfig& c) { c.video_config.keyframe_interval_s = 0.0f; },
       "關鍵格間隔必須大於零"},
      {"negative keyframe interval", [](RecordConfig& c) { c.video_config.keyframe_interval_s = -1.0f; },
       "關鍵格間隔必須大於零"},
      {"NaN keyframe interval",
       [](RecordConfig& c) { c.video_config.keyframe_interval_s = std::numeric_limits<float>::quiet_NaN(); },
       "關鍵格間隔必須大於零"},
      {"tiny keyframe interval passes", [](RecordConfig& c) { c.video_config.keyframe_interval_s = 0.001f; },
       nullptr},
      {"qp 51 passes", [](RecordConfig& c) { c.video_config.rate_control = RateCqp{51}; }, nullptr},
      {"qp 52 fails", [](RecordConfig& c) { c.video_config.rate_control = RateCqp{52}; }, "QP 52 超出範圍 0-51"},
      {"vbr equal passes", [](RecordConfig& c) { c.video_config.rate_control = RateVbr{6000, 6000}; }, nullptr},
      {"vbr max below target", [](RecordConfig& c) { c.video_config.rate_control = RateVbr{8000, 6000}; },
       "VBR 的上限位元率不得低於目標位元率"},
      {"cbr unchecked", [](RecordConfig& c) { c.video_config.rate_control = RateCbr{0}; }, nullptr},
      {"zero-area crop before later faults",
       [](RecordConfig& c) {
         // Three faults at once: the crop check stands before those for the segment length and the
         // output path, so its message is the one returned.
         c.video_config.crop = Rect{0, 0, 0, 100};
         c.segment_millis = 0;
         c.output_path.clear();
       },
       "裁切區域不能為零面積"},
      {"zero segment", [](RecordConfig& c) { c.segment_millis = 0; }, "分段長度不能為零"},
      {"audio fields ignored with both switches off",
       [](RecordConfig& c) {
         // With both sources off, the three zeros below are never looked at.
         c.capture_system = c.capture_mic = false;
         c.audio_sample_rate = 0;
         c.audio_channels = 0;
         c.audio_bitrate_kbps = 0;
       },
       nullptr},
      {"mic only: rate before bit rate",
       [](RecordConfig& c) {
         // The microphone alone must switch the audio checks on. Channels and bit rate are both
         // zero, and the channel count is tested first, together with the sample rate.
         c.capture_system = false;
         c.capture_mic = true;
         c.audio_channels = 0;
         c.audio_bitrate_kbps = 0;
       },
       "音訊取樣率與聲道數不能為零"},
      {"mic only: bit rate",
       [](RecordConfig& c) {
         // Rate and channels stay valid here, so the check reaches the bit rate.
         c.capture_system = false;
         c.capture_mic = true;
         c.audio_bitrate_kbps = 0;
       },
       "音訊位元率不能為零"},
      {"empty output path", [](RecordConfig& c) { c.output_path.clear(); }, "未指定輸出檔案"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh copy for each case keeps one case's edits out of the next.
    auto config = good_config();
    tc.change(config);
    const auto result = config.validate();
    if (tc.expected == nullptr) {
      // The streamed text is evaluated only when the expectation fails, which is when an error
      // exists to read.
      EXPECT_TRUE(result.has_value()) << result.error().to_string();
    } else {
      // An ASSERT, since reading error() from a successful result would be undefined; it ends the
      // whole test, not just this case.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), ErrorKind::BadConfig);
      EXPECT_EQ(result.error().detail(), tc.expected);
      // detail() holds the bare message, while to_string() puts the prefix for its kind in front.
      EXPECT_EQ(result.error().to_string(), std::string("設定無效: ") + tc.expected);
    }
  }
}

TEST(RateControlDebug, NamesVariantAndFields) {
  EXPECT_EQ(debug_string(RateControl{RateCqp{23}}), "Cqp { qp: 23 }");
  EXPECT_EQ(debug_string(RateControl{RateVbr{8000, 12000}}), "Vbr { target_kbps: 8000, max_kbps: 12000 }");
  EXPECT_EQ(debug_string(RateControl{RateCbr{6000}}), "Cbr { kbps: 6000 }");
}

}  // namespace
}  // namespace qor::core
