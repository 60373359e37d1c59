// Frame numbers rewritten in slice headers: the emulation-prevention bytes around the number must be
// added and taken out as the new number needs, and the numbering must follow decoding order.

#include "qor-encode/h264_frames.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace qor::encode::h264_frames {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Slices with an 8-bit frame number right after first_mb_in_slice, slice_type and the PPS id. Their
// data begins with zeros, so a frame number of 0 ends a byte in 00 00 before a byte of 3 or less.
const Bytes kIdrWritten81 = {0x65, 0x88, 0xC0, 0x80, 0x00, 0x01, 0xAA, 0x80};
const Bytes kIdr0 = {0x65, 0x88, 0x80, 0x00, 0x00, 0x03, 0x01, 0xAA, 0x80};
const Bytes kP0 = {0x41, 0x9A, 0x00, 0x00, 0x03, 0x01, 0x01, 0x55};
const Bytes kP1 = {0x41, 0x9A, 0x02, 0x00, 0x01, 0x01, 0x55};
const Bytes kP2 = {0x41, 0x9A, 0x04, 0x00, 0x01, 0x01, 0x55};
const Bytes kP3 = {0x41, 0x9A, 0x06, 0x00, 0x01, 0x01, 0x55};
constexpr std::uint32_t kLog2 = 8;

// A non-reference picture: the same slice with nal_ref_idc 0.
Bytes unreferenced(Bytes nal) {
  nal[0] &= 0x9F;
  return nal;
}

Bytes access_unit(const std::vector<Bytes>& nals) {
  Bytes out;
  for (const auto& nal : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

TEST(FrameNumbers, FollowDecodingOrderAndKeepTheEscapingRight) {
  struct Step {
    Bytes written;
    Bytes expected;
  };
  const std::vector<Step> steps = {
      {kIdrWritten81, kIdr0},                  // an IDR picture is 0: an escape byte goes in
      {kP0, kP1},                              // one past it: the escape byte comes out
      {kP1, kP2},                              // a picture sent again keeps counting
      {unreferenced(kP0), unreferenced(kP3)},  // a non-reference picture is one past the last reference...
      {kP0, kP3},                              // ...and does not move the count on
      {kIdr0, kIdr0},                          // already right: left as it is
      {kP3, kP1},
  };
  FrameNumbers numbers(kLog2);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    Bytes au = access_unit({steps[i].written});
    ASSERT_TRUE(numbers.renumber(au)) << "step " << i;
    EXPECT_EQ(au, access_unit({steps[i].expected})) << "step " << i;
  }
}

TEST(FrameNumbers, EverySliceOfAPictureAndNothingElseIsRewritten) {
  FrameNumbers numbers(kLog2);
  Bytes idr = access_unit({kIdr0});
  ASSERT_TRUE(numbers.renumber(idr));
  // An SEI in front and two slices of one picture, with a three-byte start code between them.
  const Bytes sei = {0x06, 0x05, 0x00, 0x00, 0x03, 0x00, 0x80};
  Bytes au = access_unit({sei, kP0});
  au.insert(au.end(), {0, 0, 1});
  au.insert(au.end(), kP2.begin(), kP2.end());
  ASSERT_TRUE(numbers.renumber(au));
  Bytes expected = access_unit({sei, kP1});
  expected.insert(expected.end(), {0, 0, 1});
  expected.insert(expected.end(), kP1.begin(), kP1.end());
  EXPECT_EQ(au, expected);
  EXPECT_EQ(frame_num(au, kLog2), 1u);
}

TEST(FrameNumbers, AnUnreadableSliceLeavesTheAccessUnitAlone) {
  FrameNumbers numbers(kLog2);
  // The header ends before its frame number.
  Bytes au = access_unit({{0x41, 0x00}});
  const Bytes before = au;
  EXPECT_FALSE(numbers.renumber(au));
  EXPECT_EQ(au, before);
}

TEST(SingleReferencePSlice, OnlyOneReferencePSliceQualifies) {
  struct Case {
    const char* what;
    Bytes au;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"reference P slice", access_unit({kP1}), true},
      {"non-reference P slice", access_unit({unreferenced(kP1)}), false},
      {"IDR slice", access_unit({kIdr0}), false},
      {"two slices", access_unit({kP1, kP2}), false},
      {"SEI before the slice", access_unit({{0x06, 0x05, 0x01, 0x00, 0x80}, kP1}), false},
      {"nothing", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(single_reference_p_slice(c.au), c.expected) << c.what;
}

}  // namespace
}  // namespace qor::encode::h264_frames
