/*
 * Compares the bytes BoxWriter produces with hand-computed layouts, and checks that unbalanced
 * begin() and end() calls abort with their message.
 */
#include "qor-mux/boxes.hpp"

#include <gtest/gtest.h>

#include "qor-mux/test_support.hpp"

namespace qor::mux {
namespace {

using testing::hex;

TEST(BoxWriter, NestedSizesAndBigEndianFields) {
  boxes::BoxWriter w;
  w.begin("moov");
  w.begin_full("mvhd", 1, 0x020301);
  w.u16(0x0102);
  w.u64(0x0102030405060708ull);
  w.end();
  w.begin("free");
  w.end();
  w.end();
  // The inner full box is 8 + 4 + 2 + 8 = 22 bytes (0x16) and the empty one 8, so the outer size
  // is 8 + 22 + 8 = 38 (0x26).
  EXPECT_EQ(w.take(), hex("00000026 6D6F6F76 00000016 6D766864 01 020301 0102 0102030405060708 00000008 66726565"));
}

TEST(BoxWriter, VisualSampleEntry) {
  boxes::BoxWriter w;
  const auto config = hex("01 02 03");
  // The width 0x10780 needs 17 bits on purpose, to show that only the low 16 are stored.
  w.visual_sample_entry("avc1", "avcC", 0x10780, 1080, "Quorin H.264", config);
  const auto b = w.take();
  // 86 bytes of header and fixed fields, then an eight-byte box header and three configuration
  // bytes: 97 in all.
  ASSERT_EQ(b.size(), 86u + 8 + 3);
  EXPECT_EQ(testing::be32(b, 0), 97u);
  EXPECT_EQ(testing::be16(b, 14), 1u);        // data_reference_index
  EXPECT_EQ(testing::be16(b, 32), 0x0780u);   // low 16 bits of the width
  EXPECT_EQ(testing::be16(b, 34), 1080u);
  EXPECT_EQ(testing::be32(b, 36), 0x00480000u);
  EXPECT_EQ(testing::be16(b, 48), 1u);        // frame_count
  EXPECT_EQ(b[50], 12u);
  EXPECT_EQ(std::string(b.begin() + 51, b.begin() + 63), "Quorin H.264");
  // Last byte of the padded name field, which runs from 50 to 81.
  EXPECT_EQ(b[81], 0u);
  EXPECT_EQ(testing::be16(b, 82), 0x0018u);
  EXPECT_EQ(testing::be16(b, 84), 0xFFFFu);
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + 86, b.end()), hex("0000000B 61766343 010203"));

  boxes::BoxWriter longname;
  longname.visual_sample_entry("hvc1", "hvcC", 1, 1, std::string(40, 'x'), {});
  const auto l = longname.take();
  EXPECT_EQ(l.size(), 86u + 8);
  EXPECT_EQ(l[50], 31u);
}

TEST(BoxWriterDeathTest, MisuseAborts) {
  // The expected text is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(
      {
        boxes::BoxWriter w;
        w.end();
      },
      "end\\(\\) 比 begin\\(\\) 多");
  EXPECT_DEATH(
      {
        boxes::BoxWriter w;
        w.begin("moov");
        w.begin("trak");
        (void)w.take();
      },
      "還有 2 個 box 沒有 end\\(\\)");
}

}  // namespace
}  // namespace qor::mux
