/*
 * Checks the bytes build_init_segment returns, without writing a file or running a player. One
 * test compares a whole audio-only segment with a hand-written golden copy; the others parse the
 * result with the box helpers and read single fields at fixed offsets. Those offsets count from
 * the start of a box's body, after its 8-byte size and type, so in a full box the version and
 * flags occupy bytes 0 to 3. A field added or resized in the builder therefore shifts the offsets
 * here as well as the golden bytes.
 */
#include <gtest/gtest.h>

#include "qor-mux/fmp4_init.hpp"
#include "qor-mux/test_support.hpp"

namespace qor::mux {
namespace {

using fmp4::AudioTrack;
using fmp4::TrackInfo;
using fmp4::VideoTrack;
using testing::Bytes;
using testing::hex;

// The identity transform, 36 bytes, expected in both mvhd and tkhd. Its last entry is 2.30 fixed
// point, so 1.0 is 40000000 there and 00010000 elsewhere.
const Bytes kMatrix = hex("00010000 00000000 00000000 00000000 00010000 00000000 00000000 00000000 40000000");

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Every byte of a file holding one audio track named with non-ASCII text.
TEST(InitSegment, AudioOnlyGolden) {
  // priming keeps its default of 0, so no edts box is expected between tkhd and mdia.
  const std::vector<TrackInfo> tracks = {{AudioTrack{hex("11 90"), "麥克風", 48000, 2}}};
  auto seg = fmp4::build_init_segment(tracks, true);
  ASSERT_TRUE(seg.has_value()) << seg.error().to_string();
  // Box sizes are written out and nest, so a change in an inner box must be carried up to each
  // parent. For example moov is 8 + 108 (mvhd) + 409 (trak) + 60 (mvex) = 585 = 0x249. In esds the
  // two-byte config gives the descriptor lengths 23 + 2 = 0x19 and 15 + 2 = 0x11.
  const Bytes want = cat({
      hex("00000020 66747970 4D344120 00000200 4D344120 6D703432 69736F6D 69736F36"),
      hex("00000249 6D6F6F76"),
      hex("0000006C 6D766864 00000000 00000000 00000000 000003E8 00000000 00010000 0100 0000 0000000000000000"),
      kMatrix, Bytes(24, 0), hex("00000002"),
      hex("00000199 7472616B"),
      hex("0000005C 746B6864 00000003 00000000 00000000 00000001 00000000 00000000 0000000000000000"
          "0000 0001 0100 0000"),
      kMatrix, hex("00000000 00000000"),
      hex("00000135 6D646961"),
      hex("00000020 6D646864 00000000 00000000 00000000 0000BB80 00000000 55C4 0000"),
      hex("0000002A 68646C72 00000000 00000000 736F756E 000000000000000000000000 E9BAA5 E5858B E9A2A8 00"),
      hex("000000E3 6D696E66"),
      hex("00000010 736D6864 00000000 0000 0000"),
      hex("00000024 64696E66 0000001C 64726566 00000000 00000001 0000000C 75726C20 00000001"),
      hex("000000A7 7374626C"),
      hex("0000005B 73747364 00000000 00000001"),
      hex("0000004B 6D703461 000000000000 0001 0000000000000000 0002 0010 0000 0000 BB800000"),
      hex("00000027 65736473 00000000 03 19 0001 00 04 11 40 15 000000 00000000 00000000 05 02 1190 06 01 02"),
      hex("00000010 73747473 00000000 00000000"),
      hex("00000010 73747363 00000000 00000000"),
      hex("00000014 7374737A 00000000 00000000 00000000"),
      hex("00000010 7374636F 00000000 00000000"),
      hex("0000003C 6D766578"),
      hex("00000014 6D656864 01000000 0000000000000000"),
      hex("00000020 74726578 00000000 00000001 00000001 00000000 00000000 00000000"),
  });
  // Comparing sizes first keeps the loop below from indexing past the end of a shorter segment.
  ASSERT_EQ(seg->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ((*seg)[i], want[i]) << "first difference at byte " << i;
}

TEST(InitSegment, VideoAndTwoAudioTracks) {
  // An SPS (67) and a PPS (68), each 6 bytes once its start code is removed; these are the 0006
  // lengths in the avcC expected below.
  const Bytes ps = hex("00 00 00 01 67 64 00 28 AC D9 | 00 00 00 01 68 EB E3 CB 22 C0");
  const std::vector<TrackInfo> tracks = {
      {VideoTrack{ps, 1920, 1080, core::Codec::H264}},
      {AudioTrack{hex("11 90"), "系統音訊", 48000, 2}},
      {AudioTrack{hex("11 88"), "Mic", 44100, 1}},
  };
  auto seg_r = fmp4::build_init_segment(tracks, false);
  ASSERT_TRUE(seg_r.has_value()) << seg_r.error().to_string();
  const Bytes& seg = *seg_r;

  const auto top = testing::boxes_in(seg);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(Bytes(seg.begin(), seg.begin() + 36),
            hex("00000024 66747970 69736F6D 00000200 69736F6D 69736F32 61766331 6D703431 69736F36"));
  ASSERT_EQ(top[1].type, "moov");
  const auto moov = testing::boxes_in(top[1].body);
  std::vector<std::string> types;
  for (const auto& b : moov) types.push_back(b.type);
  // The order matters to the rest of the test, which takes mvhd as moov[0], track i as moov[1 + i]
  // and mvex as moov[4].
  EXPECT_EQ(types, (std::vector<std::string>{"mvhd", "trak", "trak", "trak", "mvex"}));
  EXPECT_EQ(testing::be32(moov[0].body, 96), 4u);  // next_track_ID

  // One sound track plays by default; all of them are alternatives in one group, so players pick one.
  struct Want {
    std::uint32_t id;
    std::uint32_t flags;
    std::uint16_t group;
    std::uint16_t volume;
    std::uint32_t width, height, timescale;
    std::string handler, name;
  };
  // Width and height are 16.16 fixed point: 1920 is 0x0780 and 1080 is 0x0438 in the upper half.
  // Flags 3 means enabled and in the movie; the second sound track gets 2, in the movie but not
  // enabled.
  const Want want[] = {{1, 3, 0, 0, 0x07800000, 0x04380000, 10'000'000, "vide", "Quorin Video"},
                       {2, 3, 1, 0x0100, 0, 0, 48000, "soun", "系統音訊"},
                       {3, 2, 1, 0x0100, 0, 0, 44100, "soun", "Mic"}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& trak = moov[1 + i].body;
    const auto tkhd = testing::find_path(trak, "tkhd");
    ASSERT_TRUE(tkhd);
    EXPECT_EQ(tkhd->size, 92u);
    EXPECT_EQ(testing::be32(tkhd->body, 0), want[i].flags);  // version 0
    EXPECT_EQ(testing::be32(tkhd->body, 12), want[i].id);
    EXPECT_EQ(testing::be16(tkhd->body, 34), want[i].group);
    EXPECT_EQ(testing::be16(tkhd->body, 36), want[i].volume);
    EXPECT_EQ(testing::be32(tkhd->body, 76), want[i].width);
    EXPECT_EQ(testing::be32(tkhd->body, 80), want[i].height);
    const auto mdhd = testing::find_path(trak, "mdia/mdhd");
    ASSERT_TRUE(mdhd);
    EXPECT_EQ(testing::be32(mdhd->body, 12), want[i].timescale);
    const auto hdlr = testing::find_path(trak, "mdia/hdlr");
    ASSERT_TRUE(hdlr);
    EXPECT_EQ(std::string(hdlr->body.begin() + 8, hdlr->body.begin() + 12), want[i].handler);
    // The name runs to the end of the box, so its terminating zero is part of the comparison.
    EXPECT_EQ(std::string(hdlr->body.begin() + 24, hdlr->body.end()), want[i].name + '\0');
    // The trex boxes follow track order, so the i-th one must carry the same ID as the i-th tkhd.
    const auto trex = testing::child(moov[4].body, "trex", i);
    ASSERT_TRUE(trex);
    EXPECT_EQ(trex->size, 32u);
    EXPECT_EQ(testing::be32(trex->body, 4), want[i].id);
    EXPECT_EQ(testing::be32(trex->body, 8), 1u);
  }
  // The length is kept in a 64-bit field reserved before any fragment, filled in when the recording ends.
  const auto mehd = testing::child(moov[4].body, "mehd");
  ASSERT_TRUE(mehd);
  EXPECT_EQ(Bytes(mehd->body.begin(), mehd->body.end()), hex("01000000 0000000000000000"));
  const auto stsd = testing::find_path(moov[1].body, "mdia/minf/stbl/stsd");
  ASSERT_TRUE(stsd);
  // Skips version, flags and the entry count to reach the first sample entry.
  const auto avc1 = testing::child(stsd->body.subspan(8), "avc1");
  ASSERT_TRUE(avc1);
  // A visual sample entry has 78 bytes of fixed fields before its child boxes.
  const auto avcc = testing::child(avc1->body.subspan(78), "avcC");
  ASSERT_TRUE(avcc);
  // Bytes 64 00 28 are copied from the SPS right after its 67 header; the start codes are gone,
  // replaced by 16-bit lengths.
  EXPECT_EQ(Bytes(avcc->body.begin(), avcc->body.end()),
            hex("01 64 00 28 FF E1 0006 67 64 00 28 AC D9 01 0006 68 EB E3 CB 22 C0"));
  const auto vmhd = testing::find_path(moov[1].body, "mdia/minf/vmhd");
  ASSERT_TRUE(vmhd);
  EXPECT_EQ(vmhd->size, 20u);
  const auto mono = testing::find_path(moov[3].body, "mdia/minf/stbl/stsd");
  ASSERT_TRUE(mono);
  // mp4a of the 44.1 kHz mono track: channel count 1, rate 0xAC440000, esds ES_ID 3.
  const auto mp4a = testing::child(mono->body.subspan(8), "mp4a");
  ASSERT_TRUE(mp4a);
  EXPECT_EQ(testing::be16(mp4a->body, 16), 1u);
  EXPECT_EQ(testing::be32(mp4a->body, 24), 0xAC440000u);
  // The fixed mp4a fields take 28 bytes; then come the esds header (8), version and flags (4), and
  // the first descriptor's tag and length (2).
  EXPECT_EQ(testing::be16(mp4a->body, 28 + 14), 3u);
}

// The builder singles out only Hevc, so any other codec value takes the H.264 path. AV1 data holds
// no SPS there, and the call returns an error instead of a segment.
TEST(InitSegment, HevcUsesHvc1AndAv1FailsLikeMissingSps) {
  // VPS, SPS and PPS in that order: the NAL type is the first byte shifted right by one, so 40, 42
  // and 44 give 32, 33 and 34.
  const Bytes hevc_ps = hex("00000001 40 01 0C 01 | 00000001 42 01 01 01 60 00 00 03 00 90 00 00 03 00 00 03 00 5D A0 "
                            "02 80 80 2D 16 59 59 A4 93 2B 80 | 00000001 44 01 C1 72 B4 62 40");
  const std::vector<TrackInfo> hevc = {{VideoTrack{hevc_ps, 640, 360, core::Codec::Hevc}}};
  auto seg = fmp4::build_init_segment(hevc, false);
  ASSERT_TRUE(seg.has_value()) << seg.error().to_string();
  EXPECT_TRUE(testing::box_body_anywhere(*seg, "hvc1"));
  EXPECT_TRUE(testing::box_body_anywhere(*seg, "hvcC"));
  EXPECT_FALSE(testing::box_body_anywhere(*seg, "avc1"));
  EXPECT_FALSE(testing::box_body_anywhere(*seg, "avcC"));

  const std::vector<TrackInfo> av1 = {{VideoTrack{hex("00 00 01 12 00 0A"), 640, 360, core::Codec::Av1}}};
  auto bad = fmp4::build_init_segment(av1, false);
  ASSERT_FALSE(bad.has_value());
  // The message text is compared too, so rewording it in the avcC builder fails this test.
  EXPECT_EQ(bad.error(), core::EngineError::other("建立 avcC 需要至少一個 SPS"));
}

// 40000 * 65536 is 2621440000, above the 0x7FFFFFFF limit, so the width is clamped rather than
// wrapped. Clamping begins at 32768 pixels; the height of 1 shows that small values still convert
// exactly.
TEST(InitSegment, TrackWidthSaturates) {
  const Bytes ps = hex("00 00 00 01 67 64 00 28 AC | 00 00 00 01 68 EB");
  const std::vector<TrackInfo> tracks = {{VideoTrack{ps, 40000, 1, core::Codec::H264}}};
  auto seg = fmp4::build_init_segment(tracks, false);
  ASSERT_TRUE(seg.has_value());
  const auto tkhd = testing::find_path(testing::boxes_in(*seg)[1].body, "trak/tkhd");
  ASSERT_TRUE(tkhd);
  EXPECT_EQ(testing::be32(tkhd->body, 76), 0x7FFFFFFFu);
  EXPECT_EQ(testing::be32(tkhd->body, 80), 0x00010000u);
}

}  // namespace
}  // namespace qor::mux
