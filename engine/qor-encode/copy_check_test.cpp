// The proof that a coded picture only copies the one before: x264's coding of a picture it was told
// is unchanged passes, its coding of a changed one does not, and neither does a mangled stream.

#include "qor-encode/copy_check.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "qor-encode/h264_frames.hpp"
#include "qor-encode/test_support.hpp"
#include "qor-encode/x264_encoder.hpp"

namespace qor::encode::copy_check {
namespace {

constexpr std::uint32_t kWidth = 320;
constexpr std::uint32_t kHeight = 192;

TEST(CopyCheck, OnlyACodedRepeatDecodesAsACopy) {
  core::VideoConfig config;
  config.width = kWidth;
  config.height = kHeight;
  config.fps_num = 30;
  config.fps_den = 1;
  config.rate_control = core::RateCqp{23};
  auto enc = x264_encoder::X264Encoder::create(config, video::KeyframePlacement::OnRequest, 1);
  ASSERT_TRUE(enc.has_value());
  // A moving picture (so that no picture equals another), then the same picture again, marked
  // unchanged, then a changed one.
  const auto first = testing::moving_frame(kWidth, kHeight, 0);
  const auto second = testing::moving_frame(kWidth, kHeight, 5);
  const core::BlockChanges nothing(kWidth, kHeight);
  std::vector<video::EncodedPacket> packets;
  ASSERT_TRUE((*enc)->submit(first, 0, false, nullptr));
  ASSERT_TRUE((*enc)->submit(second, 1, false, nullptr));
  ASSERT_TRUE((*enc)->submit(second, 2, false, &nothing));
  ASSERT_TRUE((*enc)->finish(packets));
  ASSERT_EQ(packets.size(), 3u);
  const auto& header = (*enc)->sequence_header();
  const auto facts = h264_frames::stream_facts(header);
  ASSERT_TRUE(facts.has_value());
  const std::uint32_t log2 = facts->log2_max_frame_num;

  EXPECT_TRUE(decodes_as_copy(header, packets[0].data, packets[2].data, log2)) << "the coded repeat";
  EXPECT_FALSE(decodes_as_copy(header, packets[0].data, packets[1].data, log2)) << "a changed picture";
  std::vector<std::uint8_t> cut(packets[2].data.begin(), packets[2].data.begin() + packets[2].data.size() / 2);
  EXPECT_FALSE(decodes_as_copy(header, packets[0].data, cut, log2)) << "half of the coded repeat";
  EXPECT_FALSE(decodes_as_copy({}, packets[0].data, packets[2].data, log2)) << "no parameter sets";
}

}  // namespace
}  // namespace qor::encode::copy_check
