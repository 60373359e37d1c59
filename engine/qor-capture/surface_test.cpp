/*
 * Tests device lookup by LUID and the checked BGRA texture functions, using the software adapter's
 * device. Error texts are compared in full, which ties the tests to the exact wording and to the
 * order of the checks. Pixels are compared through row(), because the rows in memory are padded.
 */
#include "qor-capture/surface.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "qor-capture/enumerate.hpp"

namespace qor::capture::surface {
namespace {

using core::ErrorKind;

DevicePtr cpu_device() {
  auto device = create_device(enumerate::kSoftwareLuid);
  EXPECT_TRUE(device.has_value());
  return *device;
}

TEST(CreateDevice, OpensTheSoftwareAdapter) {
  // The LUID is written out instead of taken from kSoftwareLuid, so a change of the software
  // adapter's number fails here.
  auto device = create_device(core::Luid{1, 0});
  ASSERT_TRUE(device.has_value()) << device.error().to_string();
  EXPECT_EQ((*device)->adapter_name, "CPU");
  EXPECT_EQ((*device)->luid, (core::Luid{1, 0}));
  EXPECT_TRUE((*device)->render_node.empty());
}

TEST(CreateDevice, UnknownLuidIsSourceNotFound) {
  auto device = create_device(core::Luid{1234, 0});
  ASSERT_FALSE(device.has_value());
  EXPECT_EQ(device.error().kind(), ErrorKind::SourceNotFound);
  // to_string() puts the text of the error's kind before the message, while detail() is the
  // message alone.
  EXPECT_EQ(device.error().to_string(), "找不到擷取來源: 找不到 LUID Luid { low: 1234, high: 0 } 對應的顯卡");
  // Only the high half differs from the software adapter's LUID.
  auto high = create_device(core::Luid{1, 1});
  ASSERT_FALSE(high.has_value());
  EXPECT_EQ(high.error().detail(), "找不到 LUID Luid { low: 1, high: 1 } 對應的顯卡");
}

TEST(CreateBgraTexture, SizeAndLengthChecks) {
  const auto device = cpu_device();
  struct Case {
    std::uint32_t w, h;
    std::size_t bytes;
    const char* error;  // nullptr = success
  };
  const Case cases[] = {
      {0, 5, 100, "材質尺寸不能為零"},  // size is checked before length
      {5, 0, 0, "材質尺寸不能為零"},
      {2, 2, 15, "2x2 的 BGRA 需要 16 位元組，只給了 15"},
      {2, 2, 16, nullptr},
      {2, 2, 20, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " with " << c.bytes);
    std::vector<std::uint8_t> pixels(c.bytes);
    // Counting up from 1 makes a misplaced row visible: row 0 must hold 1 to 8 and row 1 must hold
    // 9 to 16.
    std::iota(pixels.begin(), pixels.end(), std::uint8_t{1});
    auto t = create_bgra_texture(*device, c.w, c.h, pixels);
    if (c.error) {
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(t.error().kind(), ErrorKind::BadConfig);
      EXPECT_EQ(t.error().detail(), c.error);
      continue;
    }
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->width, c.w);
    EXPECT_EQ(t->height, c.h);
    // Rows land at the texture's own pitch; bytes past width × height × 4 are ignored.
    EXPECT_TRUE(std::equal(t->row(0), t->row(0) + 8, pixels.begin()));
    EXPECT_TRUE(std::equal(t->row(1), t->row(1) + 8, pixels.begin() + 8));
    // Offset 8 is the first padding byte after two pixels. In the 20-byte case, a copy running
    // past the row would leave 17 here.
    EXPECT_EQ(t->row(1)[8], 0);
  }
}

TEST(DynamicTextureAndUpload, ReplaceContentOrFailUntouched) {
  const auto device = cpu_device();
  auto zero = create_dynamic_bgra_texture(*device, 0, 4);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().detail(), "材質尺寸不能為零");

  auto t = create_dynamic_bgra_texture(*device, 3, 2);
  ASSERT_TRUE(t.has_value());
  // Offset 11 is the last byte of a three-pixel row, so this and the check after the upload cover
  // the far end of the picture.
  EXPECT_EQ(t->row(1)[11], 0);
  std::vector<std::uint8_t> pixels(24, 0xAB);
  ASSERT_TRUE(upload_bgra(*t, *device, pixels).has_value());
  EXPECT_EQ(t->row(1)[11], 0xAB);

  // One byte short of 3 × 2 × 4 = 24. The different fill would show in the first byte if rows were
  // copied before the length check.
  std::vector<std::uint8_t> short_pixels(23, 0x11);
  auto failed = upload_bgra(*t, *device, short_pixels);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().detail(), "3x2 的 BGRA 需要 24 位元組，只給了 23");
  EXPECT_EQ(t->row(0)[0], 0xAB);

  // It has no memory behind it, so the upload must fail on the size before it reaches a row.
  BgraTexture empty;
  EXPECT_EQ(upload_bgra(empty, *device, pixels).error().detail(), "材質尺寸不能為零");
}

}  // namespace
}  // namespace qor::capture::surface
