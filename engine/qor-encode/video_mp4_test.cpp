// The encoder's output written by the fragment writer and read back by ffprobe.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "qor-encode/test_support.hpp"
#include "qor-encode/video.hpp"
#include "qor-mux/fmp4.hpp"

namespace qor::encode::video {
namespace {

namespace fs = std::filesystem;

// Big-endian read of `bytes` bytes, at most 8, starting at `at`: 00 00 01 10 gives 272. Nothing
// here checks the range, so callers must know that the bytes exist.
std::uint64_t be(const std::vector<std::uint8_t>& b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | b[at + static_cast<std::size_t>(i)];
  return v;
}

// baseMediaDecodeTime of every `tfdt` under a top-level `moof`, in file order.
std::vector<std::int64_t> fragment_starts(const std::vector<std::uint8_t>& file) {
  std::vector<std::int64_t> starts;
  // A lambda has no name to call itself by, so it receives itself as `self` to descend into nested
  // boxes.
  auto walk = [&](auto&& self, std::size_t begin, std::size_t end, bool in_moof) -> void {
    for (std::size_t at = begin; at + 8 <= end;) {
      const auto size = static_cast<std::size_t>(be(file, at, 4));
      const std::string type(file.begin() + static_cast<std::ptrdiff_t>(at + 4),
                             file.begin() + static_cast<std::ptrdiff_t>(at + 8));
      // A size below 8 cannot cover the box's own header, and 0 would keep `at` in place forever.
      // Such a box, or one running past its parent, ends the walk at this level; starts already
      // found are kept.
      if (size < 8 || at + size > end) return;
      if (type == "moof" || (in_moof && type == "traf")) self(self, at + 8, at + size, true);
      if (in_moof && type == "tfdt") {
        // The version byte follows the 8-byte box header, then three flag bytes, so the time
        // begins at offset 12: 8 bytes wide in version 1, otherwise 4.
        const bool v1 = file[at + 8] == 1;
        starts.push_back(static_cast<std::int64_t>(be(file, at + 12, v1 ? 8 : 4)));
      }
      at += size;
    }
  };
  walk(walk, 0, file.size(), false);
  return starts;
}

// Canvases → encoder → fragment writer, keyframes asked for once per segment as the video thread
// does: ffprobe sees a High-profile H.264 track of the canvas size with every frame, and each fragment
// starts with a keyframe.
TEST(EncoderToMp4, FragmentsStartWithKeyframesAndFfprobeAgrees) {
  constexpr std::uint32_t kW = 640, kH = 360;
  constexpr int kFrames = 120;
  constexpr std::uint32_t kSegmentMs = 1000;
  core::VideoConfig config;
  config.width = kW;
  config.height = kH;
  config.fps_num = 30;
  config.fps_den = 1;
  config.backend = core::EncoderBackend::Software;
  auto enc = VideoEncoder::create(capture::surface::RenderDevice{"CPU", {1, 0}, ""}, config);
  ASSERT_TRUE(enc.has_value()) << enc.error().to_string();

  const std::int64_t step = frame_duration(30, 1);
  const std::int64_t spacing = std::int64_t{kSegmentMs} * 10'000;
  std::vector<EncodedPacket> packets;
  std::int64_t last_keyframe = 0;
  std::vector<std::int64_t> expected{0};  // the first frame, then every requested one
  for (int n = 0; n < kFrames; ++n) {
    const std::int64_t slot = n * step;
    // Thirty steps of 333,333 make 9,999,990, just short of the 10,000,000 spacing, so the request
    // falls on every 31st frame: 31, 62 and 93. With frame 0 that gives the four expected
    // keyframes.
    if (slot - last_keyframe >= spacing) {
      enc->request_keyframe();
      last_keyframe = slot;
      expected.push_back(slot);
    }
    ASSERT_TRUE(enc->submit(testing::moving_frame(kW, kH, n), slot).has_value());
    ASSERT_TRUE(enc->poll(packets).has_value());
  }
  ASSERT_TRUE(enc->finish(packets).has_value());
  ASSERT_EQ(packets.size(), static_cast<std::size_t>(kFrames));
  // The header is filled only when the encoder gives its first packet, so it is read after
  // `finish`, and the track below cannot be described earlier.
  ASSERT_FALSE(enc->sequence_header().empty());

  testing::TempDir dir;
  const fs::path file = dir.path / "out.mp4";
  {
    // The inner scope destroys the writer before ffprobe and the box walk open the file.
    std::vector<mux::fmp4::TrackInfo> tracks{
        {mux::fmp4::VideoTrack{enc->sequence_header(), kW, kH, core::Codec::H264}}};
    auto writer = mux::fmp4::Fmp4Writer::create(file, std::move(tracks), kSegmentMs, false);
    ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
    for (auto& p : packets) {
      const auto duration = static_cast<std::uint64_t>(p.duration);
      // The payload is moved into the writer; after this loop only the packet count and times
      // remain meaningful.
      ASSERT_TRUE(writer->push(0, {std::move(p.data), p.pts, duration, p.keyframe}).has_value());
    }
    auto summary = writer->finish();
    ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
    EXPECT_EQ(summary->samples, std::vector<std::uint64_t>{kFrames});
  }

  // `-count_frames` makes ffprobe decode the track, so 120 means every frame was readable, not
  // merely listed.
  EXPECT_EQ(testing::run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                         "stream=codec_name,profile,width,height,nb_read_frames -of default=nw=1 " +
                         file.string()),
            "codec_name=h264\nprofile=High\nwidth=640\nheight=360\nnb_read_frames=120\n");

  std::vector<std::int64_t> key_pts;
  // ffprobe prints pts in track timescale units. They can equal `expected` only if the file keeps
  // the engine's 100-ns units, so this also checks that times were not rescaled.
  std::istringstream lines(testing::run(
      "ffprobe -v error -select_streams v:0 -show_entries packet=pts,flags -of csv=p=0 " + file.string()));
  for (std::string line; std::getline(lines, line);) {
    long long pts = 0;
    char flags[8] = {};
    if (std::sscanf(line.c_str(), "%lld,%7s", &pts, flags) == 2 && flags[0] == 'K') key_pts.push_back(pts);
  }
  ASSERT_EQ(expected.size(), 4u);
  EXPECT_EQ(key_pts, expected);

  std::ifstream in(file, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(fragment_starts(bytes), expected) << "one fragment per keyframe, each starting with it";
}
}  // namespace
}  // namespace qor::encode::video
