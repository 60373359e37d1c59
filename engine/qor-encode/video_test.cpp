/*
 * Checks the encoder from its arithmetic up to a decoded stream. The formula and parameter-set
 * tests call free functions with fixed numbers; the others build a `VideoEncoder`, submit
 * generated canvases, collect packets through `poll` or `finish`, and inspect NAL units, ffprobe's
 * output or captured log lines. Packets may stay inside the encoder until `finish`, so packet
 * counts are checked only after it. Log tests install the memory sink before the action whose
 * lines they read.
 */
#include "qor-encode/video.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "qor-core/log.hpp"
#include "qor-encode/test_support.hpp"

namespace qor::encode::video {
namespace {

namespace fs = std::filesystem;
using capture::surface::Nv12Texture;
using core::ErrorKind;
using ::testing::HasSubstr;
using testing::moving_frame;
using testing::run;
using testing::TempDir;

// NAL unit types of an H.264 Annex B access unit, in order.
std::vector<int> nal_types(const std::vector<std::uint8_t>& au) {
  // Matching the three-byte start code also finds the four-byte form, whose last three bytes are
  // the same. The loop bound guarantees a header byte after the match; its low five bits are the
  // H.264 type, so 0x67 gives 7.
  std::vector<int> types;
  for (std::size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      types.push_back(au[i + 3] & 0x1f);
      i += 3;
    }
  }
  return types;
}

bool contains(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

core::VideoConfig small_config(std::uint32_t w = 320, std::uint32_t h = 240) {
  core::VideoConfig c;
  c.width = w;
  c.height = h;
  c.fps_num = 30;
  c.fps_den = 1;
  // 10 s at 30 fps is a keyframe distance of 300 frames, while the longest stream here has 90.
  c.keyframe_interval_s = 10.0f;  // no periodic keyframe inside the test streams
  c.backend = core::EncoderBackend::Software;
  return c;
}

VideoEncoder make_x264(const core::VideoConfig& config) {
  auto enc = VideoEncoder::create(capture::surface::RenderDevice{"CPU", {1, 0}, ""}, config);
  EXPECT_TRUE(enc.has_value()) << enc.error().to_string();
  return std::move(*enc);
}

// Division truncates: 10,000,000 ÷ 30 = 333,333.3 gives 333,333, and 1001 × 10,000,000 ÷ 30000 =
// 333,666.7 gives 333,666. A zero denominator is not replaced by 1 here, unlike in the bit-rate
// and keyframe formulas.
TEST(Formulas, FrameDuration) {
  EXPECT_EQ(frame_duration(30, 1), 333'333);
  EXPECT_EQ(frame_duration(30000, 1001), 333'666);
  EXPECT_EQ(frame_duration(60, 1), 166'666);
  EXPECT_EQ(frame_duration(0, 1), 10'000'000);  // fps_num 0 counts as 1
  EXPECT_EQ(frame_duration(30, 0), 0);
}

// 1920 × 1080 × 30 × 0.08 = 4,976,640 for H.264; the HEVC and AV1 rows imply factors of 0.7 and
// 0.6. 640×360 would give 552,960 and is raised to the 1 Mbit/s floor, the 16384-square case is
// cut to the 800 Mbit/s ceiling, and 7680×4320 at 240 fps stays just inside.
TEST(Formulas, OutputBitRateFactorsAndClamps) {
  struct Case {
    Codec codec;
    std::uint32_t w, h, num, den, bps;
  } cases[] = {
      {Codec::H264, 1920, 1080, 30, 1, 4'976'640}, {Codec::Hevc, 1920, 1080, 30, 1, 3'483'648},
      {Codec::Av1, 1920, 1080, 30, 1, 2'985'984},  {Codec::H264, 640, 360, 30, 1, 1'000'000},
      {Codec::H264, 1920, 1080, 30, 0, 4'976'640},  // fps_den 0 counts as 1
      {Codec::H264, 16384, 16384, 1000, 1, 800'000'000}, {Codec::H264, 7680, 4320, 240, 1, 637'009'920},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(output_bit_rate(c.codec, c.w, c.h, c.num, c.den), c.bps) << c.w << "x" << c.h << "@" << c.num;
  }
}

// Both limits are reached: 60 × 0.01 = 0.6 rounds to 1, zero seconds and NaN are lifted to 1, and
// 60 × 100 = 6000 is cut to 1000. 30000/1001 × 2 = 59.94 rounds to 60.
TEST(Formulas, GopSizeRoundsAndClamps) {
  struct Case {
    std::uint32_t num, den;
    float seconds;
    std::uint32_t gop;
  } cases[] = {
      {30, 1, 2.0f, 60},     {60, 1, 0.01f, 1},   {30000, 1001, 2.0f, 60}, {25, 1, 0.5f, 13},  // 12.5 rounds up
      {60, 1, 100.0f, 1000}, {30, 0, 2.0f, 60},   {30, 1, 0.0f, 1},        {30, 1, NAN, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(gop_size(c.num, c.den, c.seconds), c.gop) << c.num << "/" << c.den;
}

// 4,294,967 is the last input whose product fits in 32 bits; one more would make 4,294,968,000,
// above the maximum of 4,294,967,295.
TEST(Formulas, KbpsSaturates) {
  EXPECT_EQ(kbps_to_bps(8000), 8'000'000u);
  EXPECT_EQ(kbps_to_bps(4'294'967), 4'294'967'000u);
  EXPECT_EQ(kbps_to_bps(4'294'968), 4'294'967'295u);
}

TEST(ParameterSets, PicksSpsPpsOrVpsSpsPpsFromAnnexB) {
  const std::vector<std::uint8_t> h264 = {0, 0, 0, 1, 0x09, 0xf0,                    // AUD
                                          0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1f, 0x00,  // SPS (trailing zero)
                                          0, 0, 1, 0x68, 0xee, 0x3c, 0x80,           // PPS, 3-byte start code
                                          0, 0, 1, 0x06, 0x05, 0x01,                 // SEI
                                          0, 0, 1, 0x65, 0x88, 0x84};                // IDR slice
  // The zero after the SPS is dropped because a NAL unit cannot end in a zero byte, and the PPS
  // gains a fourth start-code byte. AUD, SEI and slice are left out.
  EXPECT_EQ(parameter_sets(Codec::H264, h264),
            (std::vector<std::uint8_t>{0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1f, 0, 0, 0, 1, 0x68, 0xee, 0x3c, 0x80}));

  // HEVC keeps its type in the six bits above the lowest one: 0x40, 0x42 and 0x44 are 32, 33 and
  // 34 (VPS, SPS, PPS), while 0x26 is 19, an IDR slice, and is not copied.
  const std::vector<std::uint8_t> hevc = {0, 0, 0, 1, 0x40, 0x01, 0xaa, 0, 0, 0, 1, 0x42, 0x01, 0xbb,
                                          0, 0, 0, 1, 0x44, 0x01, 0xcc, 0, 0, 0, 1, 0x26, 0x01, 0xdd};
  EXPECT_EQ(parameter_sets(Codec::Hevc, hevc),
            (std::vector<std::uint8_t>{0, 0, 0, 1, 0x40, 0x01, 0xaa, 0, 0, 0, 1, 0x42, 0x01, 0xbb, 0, 0, 0, 1, 0x44,
                                       0x01, 0xcc}));
  EXPECT_TRUE(parameter_sets(Codec::H264, std::vector<std::uint8_t>{0x65, 0x88}).empty());
}

TEST(VideoEncoderCreate, OddOrZeroCanvasFailsBeforeEnumeration) {
  // One odd width, one zero height, both zero, one odd height. NV12 halves the chroma in both
  // directions, so odd sizes have no exact chroma plane.
  for (auto [w, h] : {std::pair{1921u, 1080u}, {1920u, 0u}, {0u, 0u}, {640u, 361u}}) {
    auto config = small_config(w, h);
    config.backend = core::EncoderBackend::Hardware;  // enumeration would fail with NoHardwareEncoder
    auto enc = VideoEncoder::create(capture::surface::RenderDevice{}, config);
    ASSERT_FALSE(enc.has_value());
    EXPECT_EQ(enc.error().kind(), ErrorKind::BadConfig);
    EXPECT_EQ(enc.error().detail(), "編碼器畫布必須是非零偶數尺寸");
  }
}

TEST(VideoEncoderCreate, NoCandidateGivesTheBackendsError) {
  // With render nodes present the hardware request might succeed, so the expected error holds only
  // without them.
  if (fs::exists(caps::kDriDir)) GTEST_SKIP() << "this machine has DRM render nodes";
  auto config = small_config();
  config.backend = core::EncoderBackend::Hardware;
  auto hw = VideoEncoder::create(capture::surface::RenderDevice{}, config);
  ASSERT_FALSE(hw.has_value());
  EXPECT_EQ(hw.error(), core::EngineError::no_hardware_encoder("H.264"));

  config.codec = Codec::Hevc;
  config.backend = core::EncoderBackend::Software;
  auto sw = VideoEncoder::create(capture::surface::RenderDevice{}, config);
  ASSERT_FALSE(sw.has_value());
  EXPECT_EQ(sw.error(), caps::no_encoder_error(Codec::Hevc, core::EncoderBackend::Software));
}

TEST(VideoEncoderCreate, UnusableHardwareFallsBackToSoftwareWithOneDebugLine) {
  log::install_memory(*log::Filter::parse("qor_encode=debug"));
  // Software is listed first on purpose: the single fallback line for the VAAPI entry shows that
  // candidates are sorted before they are tried. Its device path does not exist, so opening it
  // must fail.
  std::vector<caps::EncoderCandidate> candidates = {
      {"libx264", std::nullopt, "libx264", "", false, Codec::H264},
      {"h264_vaapi (renderD128)", "VEN_8086", "h264_vaapi", "/nonexistent/renderD128", true, Codec::H264},
  };
  auto enc = VideoEncoder::create_from_candidates(candidates, "VEN_8086", small_config());
  ASSERT_TRUE(enc.has_value()) << enc.error().to_string();
  EXPECT_EQ(enc->name(), "libx264");
  EXPECT_FALSE(enc->hardware());
  const auto lines = log::take_memory_lines();
  std::vector<std::string> fallbacks;
  for (const auto& l : lines) {
    if (l.find("編碼器不可用，換下一個") != std::string::npos) fallbacks.push_back(l);
  }
  ASSERT_EQ(fallbacks.size(), 1u);
  EXPECT_THAT(fallbacks[0], HasSubstr("encoder=h264_vaapi (renderD128) error=系統 API 失敗"));
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr(
                         "INFO qor_encode::video: 編碼器就緒 encoder=libx264 hardware=false codec=H.264 "
                         "canvas=320x240 fps=30 rate=Cqp { qp: 23 }")));
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr("WARN qor_encode::video: 目前使用軟體編碼。")));
}

// A stream of 90 frames with a keyframe asked for at frame 60, polled after every submit or never.
class X264Stream : public ::testing::TestWithParam<bool> {};

TEST_P(X264Stream, ForcedKeyframeIsIdrAndEveryFrameComesOut) {
  const bool poll_each = GetParam();
  const auto config = small_config();
  VideoEncoder enc = make_x264(config);
  const std::int64_t step = frame_duration(30, 1);
  // A nonzero start shows that packet times are those submitted, not counted from zero: frame 60
  // must come out at 24,999,980.
  const std::int64_t start = 5'000'000;
  std::vector<EncodedPacket> packets;
  for (int n = 0; n < 90; ++n) {
    // The request applies to the next submit, so it has to precede frame 60's.
    if (n == 60) enc.request_keyframe();
    ASSERT_TRUE(enc.submit(moving_frame(320, 240, n), start + n * step).has_value()) << n;
    if (poll_each) {
      ASSERT_TRUE(enc.poll(packets).has_value());
    }
  }
  auto finished = enc.finish(packets);
  ASSERT_TRUE(finished.has_value()) << finished.error().to_string();

  ASSERT_EQ(packets.size(), 90u);
  std::vector<int> keyframes;
  for (int n = 0; n < 90; ++n) {
    const auto& p = packets[static_cast<std::size_t>(n)];
    EXPECT_EQ(p.pts, start + n * step) << n;
    EXPECT_EQ(p.dts, p.pts);
    EXPECT_EQ(p.duration, step);
    const auto types = nal_types(p.data);
    // Type 5 is an IDR slice; the flag must agree with the bitstream in both directions, on every
    // frame.
    EXPECT_EQ(p.keyframe, contains(types, 5)) << "frame " << n << " keyframe flag vs IDR slice";
    if (p.keyframe) keyframes.push_back(n);
  }
  EXPECT_EQ(keyframes, (std::vector<int>{0, 60}));
  // The encoder's version SEI leads the first picture; parameter sets travel only in the sequence header.
  EXPECT_EQ(nal_types(packets[0].data), (std::vector<int>{6, 5}));
  // The SEI is handed out once, with the first packet, so a later keyframe is a bare IDR slice.
  EXPECT_EQ(nal_types(packets[60].data), (std::vector<int>{5}));

  const auto& header = enc.sequence_header();
  EXPECT_EQ(nal_types(header), (std::vector<int>{7, 8}));
  EXPECT_EQ(std::vector<std::uint8_t>(header.begin(), header.begin() + 4), (std::vector<std::uint8_t>{0, 0, 0, 1}));
  EXPECT_EQ(header[4], 0x67);
  // The byte after the SPS NAL header is `profile_idc`; 100 is High.
  EXPECT_EQ(header[5], 100) << "High profile";
}

INSTANTIATE_TEST_SUITE_P(PollEachOrNever, X264Stream, ::testing::Bool());

TEST(X264Output, FfprobeReadsHighProfileFramesAndKeyframes) {
  const auto config = small_config(640, 360);
  VideoEncoder enc = make_x264(config);
  std::vector<EncodedPacket> packets;
  for (int n = 0; n < 45; ++n) {
    if (n == 30) enc.request_keyframe();
    ASSERT_TRUE(enc.submit(moving_frame(640, 360, n), n * frame_duration(30, 1)).has_value());
  }
  ASSERT_TRUE(enc.finish(packets).has_value());
  TempDir dir;
  const fs::path file = dir.path / "out.h264";
  {
    std::ofstream out(file, std::ios::binary);
    auto write = [&](const std::vector<std::uint8_t>& b) {
      out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    };
    // The packets carry no parameter sets, so without this header in front a decoder could not
    // start on the raw stream.
    write(enc.sequence_header());
    for (const auto& p : packets) write(p.data);
  }
  const std::string stream = run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                 "stream=codec_name,profile,width,height,nb_read_frames -of default=nw=1 " +
                                 file.string());
  EXPECT_EQ(stream, "codec_name=h264\nprofile=High\nwidth=640\nheight=360\nnb_read_frames=45\n");
  const std::string frames =
      run("ffprobe -v error -select_streams v:0 -show_entries frame=key_frame -of csv=p=0 " + file.string());
  // One line per frame ("1," or "0"); side data adds blank lines.
  std::vector<int> keys;
  int index = 0;
  std::istringstream lines(frames);
  for (std::string line; std::getline(lines, line);) {
    // Counting a blank line would shift the index of every keyframe after it.
    if (line.empty()) continue;
    if (line[0] == '1') keys.push_back(index);
    ++index;
  }
  EXPECT_EQ(index, 45);
  EXPECT_EQ(keys, (std::vector<int>{0, 30}));
}

TEST(X264Output, RateControlReachesTheEncoder) {
  struct Case {
    core::RateControl rate;
    std::vector<std::string> present;  // as x264 writes its options into its SEI
    std::vector<std::string> absent;
  } cases[] = {
      {core::RateCqp{30}, {"rc=cqp", "qp=30", "bframes=0", "scenecut=0", "keyint=300"}, {"vbv_maxrate"}},
      {core::RateVbr{2000, 4000}, {"rc=abr", "bitrate=2000", "vbv_maxrate=4000", "vbv_bufsize=4000"}, {}},
      {core::RateVbr{2000, 2000}, {"rc=abr", "bitrate=2000"}, {"vbv_maxrate"}},  // equal rates: unconstrained
      {core::RateCbr{1500}, {"rc=cbr", "bitrate=1500", "vbv_maxrate=1500"}, {}},
  };
  // x264's settings text travels in the SEI at the front of the first packet, so searching those
  // bytes shows what x264 really used. `rc=cbr` appears because average-rate mode with a peak
  // equal to the target is reported that way.
  for (const auto& c : cases) {
    auto config = small_config();
    config.rate_control = c.rate;
    VideoEncoder enc = make_x264(config);
    std::vector<EncodedPacket> packets;
    for (int n = 0; n < 3; ++n) ASSERT_TRUE(enc.submit(moving_frame(320, 240, n), n).has_value());
    ASSERT_TRUE(enc.finish(packets).has_value());
    ASSERT_FALSE(packets.empty());
    const std::string first(packets[0].data.begin(), packets[0].data.end());
    const auto rate = core::debug_string(c.rate);
    // The surrounding spaces stop partial matches, such as `qp=30` inside `qp=300`.
    for (const auto& option : c.present) EXPECT_THAT(first, HasSubstr(" " + option + " ")) << rate;
    for (const auto& option : c.absent) EXPECT_THAT(first, ::testing::Not(HasSubstr(option))) << rate;
  }
}

TEST(VideoEncoderLifecycle, FinishOnceThenRefuseInput) {
  VideoEncoder enc = make_x264(small_config());
  std::vector<EncodedPacket> packets;
  ASSERT_TRUE(enc.submit(moving_frame(320, 240, 0), 0).has_value());
  ASSERT_TRUE(enc.finish(packets).has_value());
  EXPECT_EQ(packets.size(), 1u);
  // Installed only after the first `finish`, which may log, so whatever is captured here comes
  // from the second call.
  log::install_memory(*log::Filter::parse("debug"));
  ASSERT_TRUE(enc.finish(packets).has_value());
  EXPECT_TRUE(log::take_memory_lines().empty()) << "a second finish does and logs nothing";
  EXPECT_EQ(packets.size(), 1u);
  auto late = enc.submit(moving_frame(320, 240, 1), 1);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), core::EngineError::other("已經開始收尾，不能再送新畫格"));
  EXPECT_TRUE(enc.poll(packets).has_value());
}

TEST(VideoEncoderLifecycle, WrongSizedCanvasIsRefused) {
  VideoEncoder enc = make_x264(small_config());
  // x264 reads the configured width and height from the plane pointers, so a smaller canvas would
  // be read past its end; even two pixels less must be refused.
  for (auto [w, h] : {std::pair{318u, 240u}, {320u, 238u}, {640u, 480u}}) {
    auto r = enc.submit(moving_frame(w, h, 0), 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Other);
  }
  // The dimensions match but no pixels stand behind them, so a size comparison alone would let it
  // through.
  Nv12Texture empty{320, 240, 320, 320, nullptr};
  EXPECT_FALSE(enc.submit(empty, 0).has_value());
}

TEST(VideoEncoderLifecycle, DroppingUnfinishedEncoderWarnsOnlyAfterInput) {
  log::install_memory(*log::Filter::parse("warn"));
  { VideoEncoder idle = make_x264(small_config()); }
  auto lines = log::take_memory_lines();
  // Creation can log a warning of its own, as the fallback test shows, so only the
  // unfinished-encoder text is ruled out, not every line.
  for (const auto& l : lines) EXPECT_THAT(l, ::testing::Not(HasSubstr("未經 finish")));
  {
    VideoEncoder busy = make_x264(small_config());
    ASSERT_TRUE(busy.submit(moving_frame(320, 240, 0), 0).has_value());
    ASSERT_TRUE(busy.submit(moving_frame(320, 240, 1), 1).has_value());
  }
  lines = log::take_memory_lines();
  // The produced count is left open: how many pictures x264 still holds depends on its frame
  // threads, and so on the machine's CPUs.
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr(
                         "WARN qor_encode::video: 編碼器未經 finish 就被銷毀，末尾畫格可能遺失 submitted=2 produced=")));
}

}  // namespace
}  // namespace qor::encode::video
