// Changed-block maps at the software encoder: what it skips must really be unchanged in the decoded
// pictures, and a block wrongly called unchanged must show up as stale.

#include "qor-encode/x264_encoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "qor-core/av.hpp"
#include "qor-encode/h264_frames.hpp"
#include "qor-encode/video.hpp"

namespace qor::encode::x264_encoder {
namespace {

using capture::surface::Nv12Texture;
using core::BlockChanges;
using core::Rect;
using video::EncodedPacket;
using video::VideoEncoder;

constexpr std::uint32_t kWidth = 320;
constexpr std::uint32_t kHeight = 240;
constexpr std::uint32_t kSquare = 40;
// The worst mean difference of one 16x16 block (and its chroma) that QP 23 leaves on these pictures;
// a stale block of the square differs by about 100.
constexpr double kMaxBlockError = 4.0;

// A still picture (a diagonal texture) with a coloured square at `square`, if any.
Nv12Texture scene(std::optional<Rect> square) {
  Nv12Texture t = capture::surface::allocate_nv12(kWidth, kHeight);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      t.y_plane()[y * t.y_pitch + x] = static_cast<std::uint8_t>(40 + (x * 3 + y * 2) % 120);
    }
  }
  for (std::uint32_t y = 0; y < kHeight / 2; ++y) {
    for (std::uint32_t x = 0; x < kWidth; x += 2) {
      t.uv_plane()[y * t.uv_pitch + x] = static_cast<std::uint8_t>(110 + x / 16);
      t.uv_plane()[y * t.uv_pitch + x + 1] = static_cast<std::uint8_t>(140 - y / 8);
    }
  }
  if (!square) return t;
  const auto sx = static_cast<std::uint32_t>(square->x);
  const auto sy = static_cast<std::uint32_t>(square->y);
  for (std::uint32_t y = sy; y < sy + square->height; ++y) std::fill_n(t.y_plane() + y * t.y_pitch + sx, square->width, 220);
  for (std::uint32_t y = sy / 2; y < (sy + square->height) / 2; ++y) {
    for (std::uint32_t x = sx; x < sx + square->width; x += 2) {
      t.uv_plane()[y * t.uv_pitch + x] = 40;
      t.uv_plane()[y * t.uv_pitch + x + 1] = 210;
    }
  }
  return t;
}

Rect square_at(int step) { return Rect{20 + 23 * step, 30 + 11 * step, kSquare, kSquare}; }

// One decoded picture, planar 4:2:0.
struct Picture {
  std::vector<std::uint8_t> y, u, v;
};

std::vector<Picture> decode(const std::vector<std::uint8_t>& header, const std::vector<EncodedPacket>& packets) {
  std::vector<Picture> pictures;
  core::av::CodecContextPtr ctx(avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264)));
  if (!ctx || avcodec_open2(ctx.get(), avcodec_find_decoder(AV_CODEC_ID_H264), nullptr) < 0) return pictures;
  core::av::PacketPtr packet(av_packet_alloc());
  core::av::FramePtr frame(av_frame_alloc());
  auto take_frames = [&] {
    while (avcodec_receive_frame(ctx.get(), frame.get()) == 0) {
      Picture p;
      for (std::uint32_t y = 0; y < kHeight; ++y) {
        const std::uint8_t* row = frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0];
        p.y.insert(p.y.end(), row, row + kWidth);
      }
      for (std::uint32_t y = 0; y < kHeight / 2; ++y) {
        const std::uint8_t* u = frame->data[1] + static_cast<std::ptrdiff_t>(y) * frame->linesize[1];
        const std::uint8_t* v = frame->data[2] + static_cast<std::ptrdiff_t>(y) * frame->linesize[2];
        p.u.insert(p.u.end(), u, u + kWidth / 2);
        p.v.insert(p.v.end(), v, v + kWidth / 2);
      }
      pictures.push_back(std::move(p));
    }
  };
  for (std::size_t i = 0; i < packets.size(); ++i) {
    std::vector<std::uint8_t> bytes = i == 0 ? header : std::vector<std::uint8_t>{};
    bytes.insert(bytes.end(), packets[i].data.begin(), packets[i].data.end());
    packet->data = bytes.data();
    packet->size = static_cast<int>(bytes.size());
    if (avcodec_send_packet(ctx.get(), packet.get()) < 0) return pictures;
    take_frames();
  }
  avcodec_send_packet(ctx.get(), nullptr);
  take_frames();
  return pictures;
}

struct BlockError {
  double error = 0;  // mean absolute difference over the block's luma and chroma samples
  std::uint32_t column = 0;
  std::uint32_t row = 0;
};

// The 16x16 block where the decoded picture strays furthest from the input.
BlockError worst_block(const Picture& decoded, const Nv12Texture& input) {
  BlockError worst;
  for (std::uint32_t row = 0; row < kHeight / 16; ++row) {
    for (std::uint32_t column = 0; column < kWidth / 16; ++column) {
      long sum = 0;
      for (std::uint32_t y = row * 16; y < row * 16 + 16; ++y) {
        for (std::uint32_t x = column * 16; x < column * 16 + 16; ++x) {
          sum += std::abs(decoded.y[y * kWidth + x] - input.y_plane()[y * input.y_pitch + x]);
        }
      }
      for (std::uint32_t y = row * 8; y < row * 8 + 8; ++y) {
        for (std::uint32_t x = column * 8; x < column * 8 + 8; ++x) {
          sum += std::abs(decoded.u[y * kWidth / 2 + x] - input.uv_plane()[y * input.uv_pitch + 2 * x]);
          sum += std::abs(decoded.v[y * kWidth / 2 + x] - input.uv_plane()[y * input.uv_pitch + 2 * x + 1]);
        }
      }
      const double error = static_cast<double>(sum) / (16 * 16 + 2 * 8 * 8);
      if (error > worst.error) worst = {error, column, row};
    }
  }
  return worst;
}

core::VideoConfig small_config(core::RateControl rate) {
  core::VideoConfig config;
  config.width = kWidth;
  config.height = kHeight;
  config.fps_num = 30;
  config.fps_den = 1;
  config.keyframe_interval_s = 10.0f;
  config.rate_control = rate;
  config.backend = core::EncoderBackend::Software;
  return config;
}

VideoEncoder make_encoder() {
  auto enc = VideoEncoder::create(capture::surface::RenderDevice{"CPU", {1, 0}, ""}, small_config(core::RateCqp{23}));
  EXPECT_TRUE(enc.has_value()) << enc.error().to_string();
  return std::move(*enc);
}

// How a frame of the scene tells the encoder what changed.
enum class MapKind {
  Exact,        // the square's old and new places
  None,         // no map: everything may have changed
  OtherGrid,    // a map for another picture size that calls every block unchanged: it says nothing here
  AllChanged,   // every block marked
  Unchanged,    // a map with nothing marked: the picture repeats the one before
};

struct Step {
  int square;  // the square's position (-1: no square)
  MapKind map;
  bool keyframe = false;
};

BlockChanges map_for(MapKind kind, std::optional<Rect> before, std::optional<Rect> now) {
  switch (kind) {
    case MapKind::Exact: {
      BlockChanges changes(kWidth, kHeight);
      if (before) changes.mark(*before);
      if (now) changes.mark(*now);
      return changes;
    }
    case MapKind::OtherGrid: return BlockChanges(kWidth + 32, kHeight);
    case MapKind::AllChanged: {
      BlockChanges changes(kWidth, kHeight);
      changes.mark_all();
      return changes;
    }
    case MapKind::Unchanged: return BlockChanges(kWidth, kHeight);
    case MapKind::None: break;
  }
  return {};
}

TEST(ChangedBlocks, EveryDecodedFrameMatchesItsInput) {
  // The square appears, moves, stays (a repeated frame: nothing changed), leaves and comes back;
  // some frames carry no map or a useless one, and one keyframe is asked for on a mapped frame.
  const std::vector<Step> steps = {
      {-1, MapKind::None},       {0, MapKind::Exact},  {1, MapKind::Exact},     {1, MapKind::Exact},
      {2, MapKind::Exact},       {3, MapKind::None},   {4, MapKind::OtherGrid}, {5, MapKind::Exact},
      {6, MapKind::Exact, true}, {6, MapKind::Exact},  {7, MapKind::AllChanged}, {8, MapKind::Exact},
      {-1, MapKind::Exact},      {-1, MapKind::Exact}, {3, MapKind::Exact},     {9, MapKind::Exact},
  };
  VideoEncoder enc = make_encoder();
  std::vector<Nv12Texture> inputs;
  std::vector<EncodedPacket> packets;
  std::optional<Rect> before;
  for (std::size_t n = 0; n < steps.size(); ++n) {
    const Step& s = steps[n];
    const std::optional<Rect> now = s.square < 0 ? std::nullopt : std::optional(square_at(s.square));
    inputs.push_back(scene(now));
    const BlockChanges changes = map_for(s.map, before, now);
    if (s.keyframe) enc.request_keyframe();
    const std::int64_t time = static_cast<std::int64_t>(n) * video::frame_duration(30, 1);
    ASSERT_TRUE(enc.submit(inputs.back(), time, s.map == MapKind::None ? nullptr : &changes).has_value()) << n;
    before = now;
  }
  ASSERT_TRUE(enc.finish(packets).has_value());
  ASSERT_EQ(packets.size(), steps.size());
  const auto pictures = decode(enc.sequence_header(), packets);
  ASSERT_EQ(pictures.size(), steps.size());
  for (std::size_t n = 0; n < steps.size(); ++n) {
    EXPECT_EQ(packets[n].keyframe, n == 0 || steps[n].keyframe) << "frame " << n;
    const BlockError worst = worst_block(pictures[n], inputs[n]);
    EXPECT_LE(worst.error, kMaxBlockError) << "frame " << n << " block (" << worst.column << ", " << worst.row << ")";
  }
  // A keyframe asked for on a mapped frame is still an IDR picture (NAL type 5).
  const auto& idr = packets[8].data;
  bool has_idr = false;
  for (std::size_t i = 0; i + 3 < idr.size(); ++i) has_idr |= idr[i] == 0 && idr[i + 1] == 0 && idr[i + 2] == 1 && (idr[i + 3] & 0x1f) == 5;
  EXPECT_TRUE(has_idr);
}

TEST(ChangedBlocks, ABlockWronglyCalledUnchangedStaysStale) {
  VideoEncoder enc = make_encoder();
  const Rect first{20, 30, kSquare, kSquare};
  // On block edges: blocks 6..8 across, 4..6 down. Its top-left block (6, 4) is said to be
  // unchanged; the blocks above and to its left really are, so x264 copies it from the picture before.
  const Rect second{96, 64, kSquare, kSquare};
  const std::vector<Nv12Texture> inputs = {scene(std::nullopt), scene(first), scene(second)};
  BlockChanges appear(kWidth, kHeight);
  appear.mark(first);
  BlockChanges all_but_one(kWidth, kHeight);
  all_but_one.mark(first);
  all_but_one.mark(Rect{112, 64, 24, 16});
  all_but_one.mark(Rect{96, 80, 40, 24});
  std::vector<EncodedPacket> packets;
  ASSERT_TRUE(enc.submit(inputs[0], 0, nullptr).has_value());
  ASSERT_TRUE(enc.submit(inputs[1], 1, &appear).has_value());
  ASSERT_TRUE(enc.submit(inputs[2], 2, &all_but_one).has_value());
  ASSERT_TRUE(enc.finish(packets).has_value());
  const auto pictures = decode(enc.sequence_header(), packets);
  ASSERT_EQ(pictures.size(), 3u);
  EXPECT_LE(worst_block(pictures[1], inputs[1]).error, kMaxBlockError);
  const BlockError stale = worst_block(pictures[2], inputs[2]);
  EXPECT_GT(stale.error, 5 * kMaxBlockError);
  EXPECT_EQ(stale.column, 6u);
  EXPECT_EQ(stale.row, 4u);
}

TEST(ChangedBlocks, AMapAfterARefusedCanvasIsNotTrusted) {
  // The caller's map says "nothing changed" since the canvas it gave last, which the encoder refused;
  // the picture the encoder has is older and differs where the square now is.
  VideoEncoder enc = make_encoder();
  const std::vector<Nv12Texture> inputs = {scene(std::nullopt), scene(square_at(2))};
  const BlockChanges nothing(kWidth, kHeight);
  std::vector<EncodedPacket> packets;
  ASSERT_TRUE(enc.submit(inputs[0], 0, nullptr).has_value());
  ASSERT_FALSE(enc.submit(capture::surface::allocate_nv12(kWidth, kHeight - 16), 1, nullptr).has_value());
  ASSERT_TRUE(enc.submit(inputs[1], 2, &nothing).has_value());
  ASSERT_TRUE(enc.finish(packets).has_value());
  const auto pictures = decode(enc.sequence_header(), packets);
  ASSERT_EQ(pictures.size(), 2u);
  EXPECT_LE(worst_block(pictures[1], inputs[1]).error, kMaxBlockError);
}

// A recording's steps: runs of a still picture, ended by a change, a keyframe or a canvas without a map.
std::vector<Step> still_runs() {
  std::vector<Step> steps = {{0, MapKind::None}};
  auto repeat = [&](int n) {
    for (int i = 0; i < n; ++i) steps.push_back({steps.back().square, MapKind::Unchanged});
  };
  repeat(12);
  steps.push_back({1, MapKind::Exact});
  repeat(6);
  steps.push_back({1, MapKind::Unchanged, true});
  repeat(10);
  steps.push_back({1, MapKind::None});
  repeat(8);
  steps.push_back({2, MapKind::Exact});
  repeat(3);
  steps.push_back({-1, MapKind::Exact});
  repeat(9);
  return steps;
}

struct Encoded {
  std::vector<Nv12Texture> inputs;
  std::vector<EncodedPacket> packets;
  std::vector<std::uint8_t> header;
  std::uint64_t copied = 0;
  std::size_t most_waiting = 0;  // the most pictures submitted and not yet out, after any poll
};

// Three frame threads by default, as on two cores: pictures are still in x264 when the copies begin.
Encoded encode_steps(const std::vector<Step>& steps, const core::VideoConfig& config, video::KeyframePlacement keyframes,
                     int threads = 3) {
  Encoded out;
  auto enc = X264Encoder::create(config, keyframes, threads);
  EXPECT_TRUE(enc.has_value());
  if (!enc) return out;
  std::optional<Rect> before;
  for (std::size_t n = 0; n < steps.size(); ++n) {
    const Step& s = steps[n];
    const std::optional<Rect> now = s.square < 0 ? std::nullopt : std::optional(square_at(s.square));
    out.inputs.push_back(scene(now));
    const BlockChanges changes = map_for(s.map, before, now);
    const std::int64_t time = static_cast<std::int64_t>(n) * video::frame_duration(30, 1);
    EXPECT_TRUE((*enc)->submit(out.inputs.back(), time, s.keyframe, s.map == MapKind::None ? nullptr : &changes)) << n;
    EXPECT_TRUE((*enc)->poll(out.packets));
    out.most_waiting = std::max(out.most_waiting, n + 1 - out.packets.size());
    before = now;
  }
  EXPECT_TRUE((*enc)->finish(out.packets));
  out.header = (*enc)->sequence_header();
  out.copied = (*enc)->copied();
  return out;
}

TEST(RepeatedPictures, CopiesDecodeAsThePictureTheyRepeatAndKeepTheStreamNumbered) {
  const auto steps = still_runs();
  const Encoded e = encode_steps(steps, small_config(core::RateCqp{23}), video::KeyframePlacement::OnRequest);
  // Once x264 has given back its coding of the first run's first repeat (three frame threads hold
  // a few pictures), every later repeat goes out as a copy, after changes and keyframes alike.
  std::uint64_t repeats = 0;
  for (const Step& s : steps) repeats += s.map == MapKind::Unchanged && !s.keyframe;
  EXPECT_GE(e.copied, repeats - 12);
  EXPECT_LE(e.copied, repeats);
  ASSERT_EQ(e.packets.size(), steps.size());
  const auto facts = h264_frames::stream_facts(e.header);
  ASSERT_TRUE(facts.has_value());
  std::uint32_t expected_number = 0;
  for (std::size_t n = 0; n < steps.size(); ++n) {
    EXPECT_EQ(e.packets[n].pts, static_cast<std::int64_t>(n) * video::frame_duration(30, 1)) << n;
    EXPECT_EQ(e.packets[n].keyframe, n == 0 || steps[n].keyframe) << n;
    expected_number = e.packets[n].keyframe ? 0 : (expected_number + 1) % (1u << facts->log2_max_frame_num);
    EXPECT_EQ(h264_frames::frame_num(e.packets[n].data, facts->log2_max_frame_num), expected_number) << n;
  }
  const auto pictures = decode(e.header, e.packets);
  ASSERT_EQ(pictures.size(), steps.size());
  for (std::size_t n = 0; n < steps.size(); ++n) {
    const BlockError worst = worst_block(pictures[n], e.inputs[n]);
    EXPECT_LE(worst.error, kMaxBlockError) << "frame " << n << " block (" << worst.column << ", " << worst.row << ")";
    if (n > 0 && steps[n].map == MapKind::Unchanged && !steps[n].keyframe) {
      EXPECT_TRUE(pictures[n].y == pictures[n - 1].y && pictures[n].u == pictures[n - 1].u && pictures[n].v == pictures[n - 1].v)
          << "repeat " << n << " differs from the picture before";
    }
  }
}

// A still screen after one change: the copies must not wait behind the change, which x264's threads hold
// until they are given more, or a crash would lose everything since the screen stood still.
TEST(RepeatedPictures, AStillScreenKeepsComingOutWhileItStaysStill) {
  std::vector<Step> steps = {{0, MapKind::None}};
  for (int i = 0; i < 20; ++i) steps.push_back({0, MapKind::Unchanged});
  steps.push_back({1, MapKind::Exact});
  for (int i = 0; i < 150; ++i) steps.push_back({1, MapKind::Unchanged});
  const Encoded e = encode_steps(steps, small_config(core::RateCqp{23}), video::KeyframePlacement::OnRequest);
  ASSERT_EQ(e.packets.size(), steps.size());
  // Half a second at 30 fps, and the pictures x264's three threads hold.
  EXPECT_LE(e.most_waiting, 15u + 3u);
  EXPECT_GE(e.copied, 150u * 3 / 4) << "the repeats went to x264";
  const auto pictures = decode(e.header, e.packets);
  ASSERT_EQ(pictures.size(), steps.size());
  for (std::size_t n = 22; n < steps.size(); ++n) {
    EXPECT_TRUE(pictures[n].y == pictures[21].y && pictures[n].u == pictures[21].u && pictures[n].v == pictures[21].v)
        << "repeat " << n << " differs from the change it repeats";
  }
}

// x264's own thread count on a machine of many threads: its frame threads hold many pictures, which
// must not keep a still screen's repeats going to x264.
TEST(RepeatedPictures, AStillScreenIsCopiesWhateverTheThreadCount) {
  std::vector<Step> steps = {{0, MapKind::None}, {1, MapKind::Exact}};
  while (steps.size() < 90) steps.push_back({1, MapKind::Unchanged});  // 3 s at 30 fps
  for (const int threads : {8, 24}) {
    const Encoded e = encode_steps(steps, small_config(core::RateCqp{23}), video::KeyframePlacement::OnRequest, threads);
    const std::uint64_t repeats = steps.size() - 2;
    EXPECT_GE(e.copied * 10, repeats * 9) << threads << " threads: " << e.copied << " of " << repeats << " repeats copied";
    ASSERT_EQ(e.packets.size(), steps.size()) << threads << " threads";
    const auto pictures = decode(e.header, e.packets);
    ASSERT_EQ(pictures.size(), steps.size()) << threads << " threads";
    for (std::size_t n = 0; n < steps.size(); ++n) {
      const BlockError worst = worst_block(pictures[n], e.inputs[n]);
      EXPECT_LE(worst.error, kMaxBlockError) << threads << " threads, frame " << n;
    }
  }
}

// A still screen's keyframes are its last keyframe sent again, never a second coding of the same
// picture; a keyframe right after a keyframe, or after a change, is x264's own.
TEST(RepeatedPictures, AStillScreensKeyframesRepeatItsLastKeyframe) {
  std::vector<Step> steps = {{0, MapKind::None}};
  auto repeat = [&](int n) {
    for (int i = 0; i < n; ++i) steps.push_back({steps.back().square, MapKind::Unchanged});
  };
  auto keyframe = [&] {
    steps.push_back({steps.back().square, MapKind::Unchanged, true});
    return steps.size() - 1;
  };
  repeat(20);
  const std::size_t again = keyframe();
  const std::size_t next = keyframe();
  repeat(20);
  const std::size_t later = keyframe();
  repeat(3);
  steps.push_back({1, MapKind::Exact});
  repeat(20);
  const std::size_t changed = keyframe();
  repeat(20);
  for (const int threads : {1, 3}) {
    const Encoded e = encode_steps(steps, small_config(core::RateCqp{23}), video::KeyframePlacement::OnRequest, threads);
    ASSERT_EQ(e.packets.size(), steps.size()) << threads << " threads";
    const auto& first = e.packets[0].data;  // x264's options SEI, then the keyframe
    const auto& repeated = e.packets[again].data;
    ASSERT_LE(repeated.size(), first.size());
    EXPECT_TRUE(std::equal(repeated.rbegin(), repeated.rend(), first.rbegin())) << threads << " threads";
    EXPECT_NE(e.packets[next].data, repeated) << threads << " threads: two keyframes in a row must differ";
    EXPECT_EQ(e.packets[later].data, e.packets[next].data) << threads << " threads";
    EXPECT_NE(e.packets[changed].data, e.packets[later].data) << threads << " threads";
    const auto pictures = decode(e.header, e.packets);
    ASSERT_EQ(pictures.size(), steps.size()) << threads << " threads";
    for (std::size_t n = 0; n < steps.size(); ++n) {
      EXPECT_EQ(e.packets[n].keyframe, n == 0 || steps[n].keyframe) << threads << " threads, frame " << n;
      EXPECT_LE(worst_block(pictures[n], e.inputs[n]).error, kMaxBlockError) << threads << " threads, frame " << n;
    }
  }
}

TEST(RepeatedPictures, OnlyAConstantQpWithKeyframesOnRequestSendsCopies) {
  struct Case {
    const char* what;
    core::RateControl rate;
    video::KeyframePlacement keyframes;
    bool copies;
  };
  const Case cases[] = {
      {"constant QP, keyframes on request", core::RateCqp{23}, video::KeyframePlacement::OnRequest, true},
      {"constant QP, x264 places keyframes", core::RateCqp{23}, video::KeyframePlacement::EveryInterval, false},
      {"rate controlled", core::RateCbr{2000}, video::KeyframePlacement::OnRequest, false},
  };
  const auto steps = still_runs();
  for (const auto& c : cases) {
    const Encoded e = encode_steps(steps, small_config(c.rate), c.keyframes);
    EXPECT_EQ(e.copied > 0, c.copies) << c.what;
    EXPECT_EQ(decode(e.header, e.packets).size(), steps.size()) << c.what;
  }
}

// Two pure copies from one 320x180 stream (CABAC, POC type 2) whose bytes differ only in the bits x264
// ends the slice's arithmetic coding with.
const std::vector<std::uint8_t> kStillHeader = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x15, 0xac, 0xb4, 0x0a, 0x0c, 0xfc, 0xf8,
                                                0x0b, 0x50, 0x10, 0x10, 0x14, 0x00, 0x00, 0x03, 0x00, 0x04, 0x04, 0xc4,
                                                0xb4, 0x00, 0x3c, 0x58, 0xba, 0x80, 0, 0, 0, 1, 0x68, 0xee, 0x0f, 0xcb};
const std::vector<std::uint8_t> kCopyEndingDc = {0, 0, 0, 1, 0x41, 0x9a, 0x23, 0x5f, 0x00, 0x00, 0x05, 0xdc};
const std::vector<std::uint8_t> kCopyEndingDd = {0, 0, 0, 1, 0x41, 0x9a, 0x63, 0x5f, 0x00, 0x00, 0x05, 0xdd};

// x264's own coding of a repeat whose copy went out in its place: a keyframe only when the player's
// picture may now differ from x264's, and only once for all the repeats x264 held at that time.
TEST(RepeatedPictures, X264sCodingOfAHeldRepeatAsksForAKeyframeOnlyWhenItIsNoCopy) {
  const std::vector<Step> steps = {{0, MapKind::None}, {1, MapKind::Exact}, {1, MapKind::Unchanged}};
  const Encoded e = encode_steps(steps, small_config(core::RateCqp{23}), video::KeyframePlacement::OnRequest, 1);
  ASSERT_EQ(e.packets.size(), steps.size());
  const auto own = h264_frames::stream_facts(e.header);
  const auto still = h264_frames::stream_facts(kStillHeader);
  ASSERT_TRUE(own && still);
  const auto& change = e.packets[1].data;
  const auto& repeat = e.packets[2].data;
  struct Case {
    const char* name;
    const std::vector<std::uint8_t>& coded;
    std::vector<std::uint8_t> copy;
    h264_frames::StreamFacts facts;
    PresumedRepeat expected;
  };
  const Case cases[] = {
      {"the copy itself", repeat, repeat, *own, PresumedRepeat::Copy},
      {"a copy ending in other bits", kCopyEndingDd, kCopyEndingDc, *still, PresumedRepeat::Copy},
      {"a changed picture", change, repeat, *own, PresumedRepeat::Resync},
      {"a changed picture after a mismatch cleared the copy", change, {}, *own, PresumedRepeat::Settled},
      {"a copy after a mismatch cleared the copy", repeat, {}, *own, PresumedRepeat::Settled},
  };
  for (const Case& c : cases) EXPECT_EQ(judge_presumed(c.coded, c.copy, c.facts), c.expected) << c.name;
  // The cheap reading agrees with the decoder on which of x264's pictures are copies.
  EXPECT_TRUE(h264_frames::skips_every_block(repeat, *own));
  EXPECT_FALSE(h264_frames::skips_every_block(change, *own));
  for (const auto* copy : {&kCopyEndingDc, &kCopyEndingDd}) {
    EXPECT_TRUE(h264_frames::skips_every_block(*copy, *still));
    EXPECT_FALSE(h264_frames::skips_every_block(std::span(*copy).first(copy->size() - 1), *still)) << "cut short";
    EXPECT_FALSE(h264_frames::skips_every_block(*copy, *own)) << "read with another stream's block count";
  }
}

TEST(ChangedBlocks, FlagsMarkOnlyBlocksKnownToBeUnchanged) {
  BlockChanges some(48, 32);  // 3 x 2 blocks
  some.mark(Rect{20, 0, 4, 4});
  BlockChanges all(48, 32);
  all.mark_all();
  const BlockChanges none(48, 32);
  const BlockChanges other(64, 32);
  const std::uint8_t c = 1;  // X264_MBINFO_CONSTANT
  struct Case {
    const char* name;
    const BlockChanges* changes;
    std::vector<std::uint8_t> flags;
  } cases[] = {
      {"no map", nullptr, {}},
      {"another block grid", &other, {}},
      {"everything changed", &all, {}},
      {"one block changed", &some, {c, 0, c, c, c, c}},
      {"nothing changed", &none, {c, c, c, c, c, c}},
  };
  for (const auto& k : cases) EXPECT_EQ(constant_block_flags(k.changes, 48, 32), k.flags) << k.name;
  // A picture whose size is not a multiple of 16 still has one flag for its partial blocks.
  BlockChanges odd(50, 18);
  EXPECT_EQ(constant_block_flags(&odd, 50, 18).size(), 8u);
}

}  // namespace
}  // namespace qor::encode::x264_encoder
