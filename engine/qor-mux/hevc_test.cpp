/*
 * Tests the HEVC code from single bits up to whole records. The bit reader is checked on
 * hand-written codes and on its error cases. For the record tests, SPS units are composed from
 * text bits by hex_bits, ue and sps_unit, and the built hvcC is compared with expected bytes.
 * Further tests cover the errors of build_hvcc and the splitting, conversion and keyframe check of
 * an access unit, and the last one compares a record with the one ffmpeg writes.
 */
#include "qor-mux/hevc.hpp"

#include <gtest/gtest.h>

#include "qor-mux/test_support.hpp"

namespace qor::mux {
namespace {

using testing::Bytes;
using testing::hex;

// Bits given as text ("0101 1"), packed most significant first, padded with zeros.
Bytes bits(std::string_view s) {
  Bytes out;
  int n = 0;
  for (char c : s) {
    // Anything but 0 and 1 is skipped, so spaces can group the bits without counting in n.
    if (c != '0' && c != '1') continue;
    if (n % 8 == 0) out.push_back(0);
    if (c == '1') out.back() |= static_cast<std::uint8_t>(0x80 >> (n % 8));
    ++n;
  }
  return out;
}

TEST(BitReader, ExpGolomb) {
  struct Case {
    const char* bits;
    std::uint32_t value;
    std::uint64_t end_pos;
  };
  // In 000011110, four zeros give a base of 15 and the last four bits add 14, so the value is 29
  // after 9 bits.
  const Case cases[] = {
      {"1", 0, 1},
      {"010", 1, 3},
      {"011", 2, 3},
      {"00100", 3, 5},
      {"0001000", 7, 7},
      {"000011110", 29, 9},
      // 31 zeros, the one bit and 31 ones: the largest value.
      {"0000000000000000000000000000000 1 1111111111111111111111111111111", 0xFFFFFFFEu, 63},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    const Bytes data = bits(c.bits);
    hevc::BitReader br(data);
    auto v = br.read_ue();
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    EXPECT_EQ(*v, c.value);
    // The end position matters as much as the value, because a code that takes too few or too many
    // bits spoils every field after it.
    EXPECT_EQ(br.position(), c.end_pos);
  }
}

TEST(BitReader, Errors) {
  // 64 zero bits are enough for read_ue to reach its limit of 32 zeros before the data runs out.
  const Bytes zeros(8, 0);
  hevc::BitReader a(zeros);
  EXPECT_EQ(a.read_ue().error(), core::EngineError::other("指數哥倫布編碼異常"));
  hevc::BitReader b(zeros);
  EXPECT_EQ(b.read_bits(33).error(), core::EngineError::other("一次最多讀 32 位元"));
  hevc::BitReader c(zeros);
  EXPECT_EQ(c.read_bits(32).value(), 0u);
  // 32 bits remain here: the 16-bit half succeeds, then the 32-bit half finds only 16 left.
  EXPECT_EQ(c.read_u48().error(), core::EngineError::other("SPS 在讀完之前就結束了"));
  const Bytes zero = {0x00};
  hevc::BitReader d(zero);
  // With just 8 zero bits the data ends before the zero limit, so the other error is expected.
  EXPECT_EQ(d.read_ue().error(), core::EngineError::other("SPS 在讀完之前就結束了"));
  const Bytes a50f = hex("A5 0F");
  hevc::BitReader e(a50f);
  EXPECT_EQ(e.read_bits(4).value(), 0xAu);
  ASSERT_TRUE(e.skip_bits(4).has_value());
  EXPECT_EQ(e.read_bits(8).value(), 0x0Fu);
  // The reads above used all 16 bits, so skipping even one more must fail.
  EXPECT_FALSE(e.skip_bits(1).has_value());
}

// An SPS NAL unit with emulation prevention over the given RBSP bits.
Bytes sps_unit(std::string_view rbsp_bits) {
  const Bytes rbsp = bits(rbsp_bits);
  // Two header bytes, with type 33 in the first; sps_rbsp removes them again.
  Bytes out = {0x42, 0x01};
  int zeros = 0;
  for (std::uint8_t b : rbsp) {
    // Mirrors sps_rbsp: after two zeros, a byte of 0 to 3 gets a 3 in front. The zero run in the
    // constraints, 90 00 00 00 00 00, becomes 90 00 00 03 00 00 03 00, so the record cases fail if
    // the threes are not removed.
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

struct SpsCase {
  const char* name;
  std::string rbsp;
  std::uint8_t byte21;
};

// Fields common to every case: profile 0x01, compatibility 0x60000000, constraints 0x900000000000,
// level 93; after the sub-layer part: id 0, chroma 1, 320x240, no window, luma depth +2, chroma +2.
const std::string kHead = "01 60000000 900000000000 5D";
std::string hex_bits(std::string_view h) {
  std::string out;
  for (std::uint8_t b : hex(h))
    for (int i = 7; i >= 0; --i) out += ((b >> i) & 1) ? '1' : '0';
  return out;
}
// Writes v + 1 in binary behind one zero fewer than it has digits: 2 becomes 3, binary 11, and so
// 011. The sum is 64 bits wide so that the largest v cannot wrap to 0.
std::string ue(std::uint32_t v) {
  std::string b;
  for (std::uint64_t x = std::uint64_t{v} + 1; x > 0; x >>= 1) b.insert(b.begin(), (x & 1) ? '1' : '0');
  return std::string(b.size() - 1, '0') + b;
}
// The closing 1 lies after the chroma depth, where read_sps has already stopped.
const std::string kTail = ue(0) + ue(1) + ue(320) + ue(240) + "0" + ue(2) + ue(2) + "1";

TEST(Hvcc, SubLayerWalkAndRecord) {
  // In the second case sub-layer 0 brings only the 88 profile bits and sub-layer 1 only the 8
  // level bits. With 4 flag bits and 12 reserved bits, the walk must pass exactly 112 bits before
  // the id, or the chroma format and depths come out wrong.
  const SpsCase cases[] = {
      // vps id 0, L = 0, nesting 1: no flags and no reserved bits are read.
      {"no sub-layers", "0000 000 1" + hex_bits(kHead) + kTail, 0x0F},
      // L = 2: flags (profile 1, level 0), (profile 0, level 1); 12 reserved bits; 88 + 8 skipped bits.
      {"two sub-layers", "0000 010 0" + hex_bits(kHead) + "10 01" + std::string(12, '0') + std::string(88, '1') +
                             "10101010" + kTail,
       0x1B},
  };
  const Bytes vps = hex("40 01 0C 01");
  const Bytes pps = hex("44 01 C1 72");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes sps = sps_unit(c.rbsp);
    auto r = hevc::build_hvcc({{vps}, {sps}, {pps}});
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    const Bytes& h = *r;
    // 23 fixed bytes, then for each of the three arrays a 3-byte head, a 2-byte unit length and
    // the unit itself. The SPS size includes its emulation prevention bytes, since the record
    // stores the unit unchanged.
    ASSERT_EQ(h.size(), 23u + 3 * 3 + 3 * 2 + vps.size() + sps.size() + pps.size());
    EXPECT_EQ(Bytes(h.begin(), h.begin() + 13), hex("01 01 60000000 900000000000 5D"));
    EXPECT_EQ(Bytes(h.begin() + 13, h.begin() + 21),
              hex("F000 FC FD FA FA 0000"));  // chroma 1, both depths 10 bits
    // Without sub-layers the layer count is 1 and nesting is set: 8 + 4 + 3 gives 0x0F.
    EXPECT_EQ(h[21], c.byte21);
    EXPECT_EQ(h[22], 3);
    // The VPS array: head byte, one unit, length 4.
    EXPECT_EQ(Bytes(h.begin() + 23, h.begin() + 28), hex("A0 0001 0004"));
  }
}

TEST(Hvcc, Errors) {
  const Bytes vps = hex("40 01 0C");
  // After the header only three RBSP bytes remain, so 8 bits are left when the 32 compatibility
  // bits are read.
  const Bytes sps = hex("42 01 01 01 60");
  const Bytes pps = hex("44 01 C1");
  struct Case {
    const char* name;
    hevc::HevcParameterSets sets;
    const char* text;
  };
  const Case cases[] = {
      {"no SPS is checked first", {{}, {}, {}}, "建立 hvcC 需要至少一個 SPS"},
      {"no VPS", {{}, {sps}, {pps}}, "建立 hvcC 需要至少一個 VPS"},
      {"no PPS", {{vps}, {sps}, {}}, "建立 hvcC 需要至少一個 PPS"},
      {"SPS of two bytes", {{vps}, {hex("42 01")}, {pps}}, "SPS 只有 2 位元組"},
      {"RBSP of one byte", {{vps}, {hex("42 01 01")}, {pps}}, "SPS 在讀完之前就結束了"},
      {"SPS ends inside the profile", {{vps}, {sps}, {pps}}, "SPS 在讀完之前就結束了"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = hevc::build_hvcc(c.sets);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), core::EngineError::other(c.text));
  }
}

TEST(HevcAnnexB, SplitConvertAndKeyframes) {
  // Units in order: delimiter, VPS, SPS, PPS, a type 39 SEI and a type 19 IDR slice. Both
  // four-byte and three-byte start codes appear.
  const Bytes au = hex("00 00 00 01 46 01 10 | 00 00 00 01 40 01 0C | 00 00 00 01 42 01 01 | 00 00 00 01 44 01 C1 |"
                       "00 00 01 4E 01 05 | 00 00 01 26 01 AF");
  const auto sets = hevc::split_parameter_sets(au);
  EXPECT_EQ(sets.vps, std::vector<Bytes>{hex("40 01 0C")});
  EXPECT_EQ(sets.sps, std::vector<Bytes>{hex("42 01 01")});
  EXPECT_EQ(sets.pps, std::vector<Bytes>{hex("44 01 C1")});
  // Only the SEI and the slice remain, each behind a 4-byte length in place of its start code.
  EXPECT_EQ(hevc::annexb_to_sample(au), hex("00000003 4E 01 05 00000003 26 01 AF"));
  EXPECT_EQ(hevc::annexb_to_sample(hex("00 00 01 46 01 10")), Bytes{});

  struct Key {
    std::uint8_t type;
    bool key;
  };
  // Types 15 and 22 lie just outside the keyframe range of 16 to 21, and 16 and 21 are its ends.
  for (const Key k : {Key{1, false}, Key{15, false}, Key{16, true}, Key{19, true}, Key{20, true}, Key{21, true},
                      Key{22, false}}) {
    SCOPED_TRACE(int(k.type));
    // Shifting the type left by one puts it in its place in the first header byte: 19 gives 0x26.
    EXPECT_EQ(hevc::is_keyframe(Bytes{0, 0, 1, static_cast<std::uint8_t>(k.type << 1), 1, 0xAF}), k.key);
  }
}

// The record from real libx265 output matches, field by field, the one ffmpeg writes for the stream.
TEST(Hvcc, MatchesFfmpegForRealStream) {
  ASSERT_TRUE(testing::have_ffmpeg());
  auto stream = testing::hevc_fixture();
  ASSERT_TRUE(stream);
  const auto theirs_opt = testing::ffmpeg_record("v90.hevc", "hvcC", "-tag:v hvc1");
  ASSERT_TRUE(theirs_opt);
  const Bytes& theirs = *theirs_opt;
  auto ours_r = hevc::build_hvcc(hevc::split_parameter_sets(*stream));
  ASSERT_TRUE(ours_r.has_value()) << ours_r.error().to_string();
  const Bytes& ours = *ours_r;
  // Guards the slices below and the read of the array count at byte 22.
  ASSERT_GE(theirs.size(), 23u);
  // Profile, compatibility, constraints, level; chroma format and bit depths; the temporal byte.
  EXPECT_EQ(Bytes(ours.begin(), ours.begin() + 13), Bytes(theirs.begin(), theirs.begin() + 13));
  // Segmentation, parallelism, chroma format, bit depths, frame rate and the temporal byte.
  EXPECT_EQ(Bytes(ours.begin() + 13, ours.begin() + 22), Bytes(theirs.begin() + 13, theirs.begin() + 22));
  // The parameter-set arrays, in the same order and with the same units.
  auto arrays = [](const Bytes& rec) {
    std::vector<std::pair<int, std::vector<Bytes>>> out;
    // The arrays start right after the 23 fixed bytes.
    std::size_t p = 23;
    for (int a = 0; a < rec[22]; ++a) {
      // The mask drops the completeness bit, so records that differ only there still compare
      // equal.
      const int type = rec[p] & 0x3F;
      const std::size_t n = testing::be16(rec, p + 1);
      p += 3;
      std::vector<Bytes> units;
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t len = testing::be16(rec, p);
        units.emplace_back(rec.begin() + static_cast<std::ptrdiff_t>(p + 2),
                           rec.begin() + static_cast<std::ptrdiff_t>(p + 2 + len));
        p += 2 + len;
      }
      // Arrays of other types are left out of the comparison, but p has already moved past them,
      // so the next array is still found.
      if (type >= 32 && type <= 34) out.emplace_back(type, std::move(units));
    }
    return out;
  };
  EXPECT_EQ(arrays(ours), arrays(theirs));
  // Equality alone would also hold for two empty lists; this makes sure that VPS, SPS and PPS
  // arrays were really compared.
  EXPECT_EQ(arrays(ours).size(), 3u);
}

}  // namespace
}  // namespace qor::mux
