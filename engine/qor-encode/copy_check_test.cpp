// The proof that a coded picture only copies the one before: x264's coding of a picture it was told
// is unchanged passes; a changed picture, a mangled stream and a moved picture do not, the moved one
// not even against a flat keyframe, where it decodes as the keyframe again.

#include "qor-encode/copy_check.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "qor-encode/h264_frames.hpp"
#include "qor-encode/test_support.hpp"
#include "qor-encode/x264_encoder.hpp"

namespace qor::encode::copy_check {
namespace {

constexpr std::uint32_t kWidth = 320;
constexpr std::uint32_t kHeight = 192;

core::VideoConfig config_at(std::uint8_t qp) {
  core::VideoConfig config;
  config.width = kWidth;
  config.height = kHeight;
  config.fps_num = 30;
  config.fps_den = 1;
  config.rate_control = core::RateCqp{qp};
  return config;
}

struct Coded {
  std::vector<video::EncodedPacket> packets;
  std::vector<std::uint8_t> header;
};

// One x264 coding of `pictures`, each with its change map (null: anything may have changed).
Coded code(std::uint8_t qp, const std::vector<capture::surface::Nv12Texture>& pictures,
           const std::vector<const core::BlockChanges*>& changes) {
  Coded out;
  auto enc = x264_encoder::X264Encoder::create(config_at(qp), video::KeyframePlacement::OnRequest, 1);
  EXPECT_TRUE(enc.has_value());
  if (!enc) return out;
  for (std::size_t n = 0; n < pictures.size(); ++n) {
    EXPECT_TRUE((*enc)->submit(pictures[n], static_cast<std::int64_t>(n), false, changes[n]));
  }
  EXPECT_TRUE((*enc)->finish(out.packets));
  out.header = (*enc)->sequence_header();
  return out;
}

// Mid grey everywhere but a smooth bump at (`left`, 64), if any: moved sideways, every block of it is
// found again in the picture before, exactly.
capture::surface::Nv12Texture grey(std::optional<std::uint32_t> left) {
  auto t = capture::surface::allocate_nv12(kWidth, kHeight);
  for (std::uint32_t y = 0; y < kHeight; ++y) std::memset(t.y_plane() + y * t.y_pitch, 128, kWidth);
  for (std::uint32_t y = 0; y < kHeight / 2; ++y) std::memset(t.uv_plane() + y * t.uv_pitch, 128, kWidth);
  if (!left) return t;
  for (std::uint32_t y = 64; y < 128; ++y) {
    for (std::uint32_t x = 0; x < 64; ++x) {
      const int dx = static_cast<int>(x) - 32;
      const int dy = static_cast<int>(y) - 96;
      t.y_plane()[y * t.y_pitch + *left + x] = static_cast<std::uint8_t>(128 + (2048 - dx * dx - dy * dy) / 24);
    }
  }
  return t;
}

TEST(CopyCheck, OnlyAnUnmovedRepeatDecodesAsACopy) {
  for (const std::uint8_t qp : {23, 30}) {
    SCOPED_TRACE(::testing::Message() << "QP " << int{qp});
    // A moving picture (so that no picture equals another), then the same picture again, marked
    // unchanged.
    const core::BlockChanges nothing(kWidth, kHeight);
    const auto second = testing::moving_frame(kWidth, kHeight, 5);
    const Coded moving = code(qp, {testing::moving_frame(kWidth, kHeight, 0), second, second}, {nullptr, nullptr, &nothing});
    // A flat grey keyframe; and, coded on their own, a bump and the same bump moved 8 pixels.
    const Coded flat = code(qp, {grey(std::nullopt)}, {nullptr});
    const Coded moved = code(qp, {grey(96), grey(104)}, {nullptr, nullptr});
    ASSERT_EQ(moving.packets.size(), 3u);
    ASSERT_EQ(flat.packets.size(), 1u);
    ASSERT_EQ(moved.packets.size(), 2u);
    // The three codings share their parameter sets.
    ASSERT_EQ(flat.header, moving.header);
    ASSERT_EQ(moved.header, moving.header);
    const auto facts = h264_frames::stream_facts(moving.header);
    ASSERT_TRUE(facts.has_value());
    const std::uint32_t log2 = facts->log2_max_frame_num;
    const auto& key = moving.packets[0].data;
    const auto& repeat = moving.packets[2].data;
    const std::vector<std::uint8_t> none;
    const std::vector<std::uint8_t> cut(repeat.begin(), repeat.begin() + static_cast<std::ptrdiff_t>(repeat.size() / 2));

    struct Case {
      const char* what;
      const std::vector<std::uint8_t>& header;
      const std::vector<std::uint8_t>& keyframe;
      const std::vector<std::uint8_t>& candidate;
      bool copy;
    } cases[] = {
        {"the coded repeat", moving.header, key, repeat, true},
        {"the coded repeat after a flat keyframe", moving.header, flat.packets[0].data, repeat, true},
        {"a changed picture", moving.header, key, moving.packets[1].data, false},
        {"half of the coded repeat", moving.header, key, cut, false},
        {"no parameter sets", none, key, repeat, false},
        {"a moved picture after a flat keyframe", moving.header, flat.packets[0].data, moved.packets[1].data, false},
    };
    for (const auto& c : cases) EXPECT_EQ(decodes_as_copy(c.header, c.keyframe, c.candidate, log2), c.copy) << c.what;
  }
}

}  // namespace
}  // namespace qor::encode::copy_check
