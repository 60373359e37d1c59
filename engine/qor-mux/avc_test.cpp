/*
 * Checks the H.264 helpers on short hex streams with known results, then compares a whole avcC
 * record with the one ffmpeg writes. The tables cover both sides of the limits that build_avcc
 * enforces, and SCOPED_TRACE names the failing row.
 */
#include "qor-mux/avc.hpp"

#include <gtest/gtest.h>

#include "qor-mux/test_support.hpp"

namespace qor::mux {
namespace {

using testing::Bytes;
using testing::hex;

// Copies each unit into a vector of its own, so that the result compares with the expected lists
// by ==.
std::vector<Bytes> units_of(const Bytes& buf) {
  std::vector<Bytes> out;
  for (auto u : avc::nal_units(buf)) out.emplace_back(u.begin(), u.end());
  return out;
}

TEST(AnnexB, NalIteration) {
  struct Case {
    const char* name;
    const char* input;
    std::vector<const char*> units;
  };
  // The rows with zeros pin down where a unit ends. In "41 9A 00 00 00 00 01 41" the start code
  // takes the three zeros next to the 01, so the first of the four stays with the unit as "41 9A
  // 00".
  const Case cases[] = {
      {"bytes before the first start code are ignored", "65 AA 00 00 01 67 42", {"67 42"}},
      {"empty unit between start codes is skipped", "00 00 01 00 00 01 67", {"67"}},
      {"four-byte start codes", "00 00 00 01 67 42 00 00 00 01 68 CE", {"67 42", "68 CE"}},
      {"mixed start codes", "00 00 01 09 10 00 00 00 01 65 88 84", {"09 10", "65 88 84"}},
      {"extra zeros before a four-byte code stay with the previous unit", "00 00 01 41 9A 00 00 00 00 01 41",
       {"41 9A 00", "41"}},
      {"trailing zeros belong to the unit", "00 00 01 41 9A 00", {"41 9A 00"}},
      {"start code at the very end", "00 00 01 41 00 00 01", {"41"}},
      {"no start code", "41 9A 00 00", {}},
      {"too short", "00 00", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> want;
    for (const char* u : c.units) want.push_back(hex(u));
    EXPECT_EQ(units_of(hex(c.input)), want);
  }
}

TEST(AnnexB, SplitKeepsFirstAppearanceWithoutDuplicates) {
  // The first SPS comes twice with a PPS between, so the duplicate is not adjacent. The units
  // starting with 06 and 65 have types 6 and 5 and belong in neither list.
  const auto sets = avc::split_parameter_sets(
      hex("00 00 00 01 67 64 00 1F AC | 00 00 00 01 68 EE 3C 80 | 00 00 00 01 67 64 00 1F AC |"
          "00 00 01 67 42 00 1E | 00 00 01 06 05 | 00 00 01 65 88"));
  ASSERT_EQ(sets.sps.size(), 2u);
  EXPECT_EQ(sets.sps[0], hex("67 64 00 1F AC"));
  EXPECT_EQ(sets.sps[1], hex("67 42 00 1E"));
  ASSERT_EQ(sets.pps.size(), 1u);
  EXPECT_EQ(sets.pps[0], hex("68 EE 3C 80"));
}

TEST(Avcc, RecordLayout) {
  const auto sets = avc::split_parameter_sets(
      hex("00 00 00 01 67 64 00 1F AC D9 | 00 00 00 01 67 64 00 1F AC D9 | 00 00 00 01 68 EB E3 CB"));
  auto r = avc::build_avcc(sets);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // After the version byte, 64 00 1F repeats bytes 1 to 3 of the SPS. E1 is 0xE0 plus one SPS,
  // since the repeated one was dropped, and 0006 is its length; 01 and 0004 are the PPS count and
  // length.
  EXPECT_EQ(*r, hex("01 64 00 1F FF E1 0006 67 64 00 1F AC D9 01 0004 68 EB E3 CB"));
}

TEST(Avcc, Errors) {
  const auto sps = hex("67 42 00 1E");
  const auto pps = hex("68 CE");
  struct Case {
    const char* name;
    avc::AvcParameterSets sets;
    const char* text;
  };
  // Each row passes the checks that run before the one it aims at. The three-byte SPS also comes
  // without a PPS, which fixes the order of those two errors, and 65536 is one more than a 16-bit
  // length can hold.
  const Case cases[] = {
      {"no SPS", {{}, {pps}}, "建立 avcC 需要至少一個 SPS"},
      {"short SPS is checked before PPS", {{hex("67 42 00")}, {}}, "SPS 只有 3 位元組，不足以讀出 profile"},
      {"no PPS", {{sps}, {}}, "建立 avcC 需要至少一個 PPS"},
      {"32 SPS", {std::vector<Bytes>(32, sps), {pps}}, "參數集數量超出 avcC 可表示的範圍"},
      {"256 PPS", {{sps}, std::vector<Bytes>(256, pps)}, "參數集數量超出 avcC 可表示的範圍"},
      {"unit too long for its length field", {{sps}, {Bytes(65536, 0x68)}}, "參數集長度超出 avcC 可表示的範圍"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = avc::build_avcc(c.sets);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), core::EngineError::other(c.text));
  }
  // 255 is the largest PPS count that fits in one byte, the accepted neighbour of the 256 row
  // above.
  EXPECT_TRUE(avc::build_avcc({{sps}, std::vector<Bytes>(255, pps)}).has_value());
}

TEST(AnnexB, SampleConversionAndKeyframes) {
  struct Case {
    const char* name;
    const char* input;
    const char* sample;
    bool key;
  };
  // In the last two rows input and output are equal: the length of a one-byte unit, 00 00 00 01,
  // looks just like a four-byte start code.
  const Case cases[] = {
      {"AUD SPS PPS IDR", "00 00 00 01 09 10 00 00 00 01 67 42 00 1E 00 00 00 01 68 CE 00 00 01 65 88 84",
       "00 00 00 03 65 88 84", true},
      {"SEI and slice stay", "00 00 00 01 06 05 11 00 00 01 41 9A", "00 00 00 03 06 05 11 00 00 00 02 41 9A", false},
      {"only a delimiter", "00 00 00 01 09 F0", "", false},
      {"four-byte code, IDR", "00 00 00 01 65", "00 00 00 01 65", true},
      {"four-byte code, non-IDR", "00 00 00 01 41", "00 00 00 01 41", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(avc::annexb_to_sample(hex(c.input)), hex(c.sample));
    EXPECT_EQ(avc::is_keyframe(hex(c.input)), c.key);
  }
}

// The record built from real libx264 output carries the same fields as the one ffmpeg writes for the
// same stream; ffmpeg adds the High-profile extension fields, which this record leaves out.
TEST(Avcc, MatchesFfmpegForRealStream) {
  // Without ffmpeg this test fails rather than being skipped.
  ASSERT_TRUE(testing::have_ffmpeg());
  auto stream = testing::h264_fixture();
  ASSERT_TRUE(stream);
  const auto theirs = testing::ffmpeg_record("v150.h264", "avcC");
  ASSERT_TRUE(theirs);

  auto ours = avc::build_avcc(avc::split_parameter_sets(*stream));
  ASSERT_TRUE(ours.has_value());
  // This has to stop the test first, because the range built below would otherwise run past the
  // end of a shorter record.
  ASSERT_GE(theirs->size(), ours->size());
  EXPECT_EQ(Bytes(theirs->begin(), theirs->begin() + static_cast<std::ptrdiff_t>(ours->size())), *ours);
  const auto extra = theirs->size() - ours->size();
  // Byte 1 is the profile, and 100 is High. Four extra bytes are accepted only from that value up;
  // below it the records must be equally long.
  EXPECT_TRUE(extra == 0 || (extra == 4 && (*ours)[1] >= 100)) << "unexpected tail of " << extra << " bytes";
}

}  // namespace
}  // namespace qor::mux
