/*
 * Checks the AAC encoder from format choice to decoded sound. Table tests cover the selection
 * rules, the reported configuration and the log lines, and another covers the closed state after
 * finishing. The round trip encodes a sine in uneven chunks, wraps the raw units in ADTS headers,
 * decodes them with the ffmpeg command-line tool and measures onset, frequency and level of the
 * result. It needs ffmpeg on the PATH and a writable temporary directory.
 */
#include "qor-audio/aac.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>

#include "qor-core/log.hpp"

extern char** environ;

namespace qor::audio::aac {
namespace {

TEST(AacChoice, OfferedTypesInTableOrder) {
  const auto types = output_types();
  ASSERT_EQ(types.size(), 16u);
  EXPECT_EQ(types[0], (AacTypeCandidate{48000, 2, 24000}));
  EXPECT_EQ(types[3], (AacTypeCandidate{48000, 2, 12000}));
  EXPECT_EQ(types[4], (AacTypeCandidate{48000, 1, 24000}));
  EXPECT_EQ(types[8], (AacTypeCandidate{44100, 2, 24000}));
  EXPECT_EQ(types[15], (AacTypeCandidate{44100, 1, 12000}));
}

TEST(AacChoice, ClosestTypeWins) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    std::uint32_t kbps;
    AacTypeCandidate expected;
  };
  const Case cases[] = {
      {48000, 2, 128, {48000, 2, 16000}},
      {44100, 2, 128, {44100, 2, 16000}},
      {44100, 1, 96, {44100, 1, 12000}},
      {96000, 2, 128, {48000, 2, 16000}},  // no such rate: the first stereo type at that bit rate
      {48000, 2, 0, {48000, 2, 12000}},    // 0 kbit/s aims at 125 bytes/s: the smallest type
      {48000, 1, 1000, {48000, 1, 24000}},
      {48000, 2, 176, {48000, 2, 24000}},  // 22000 bytes/s lies between 24000 and 20000: earlier wins
      {22050, 6, 160, {48000, 2, 20000}},  // nothing matches: bit rate alone decides
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + "/" + std::to_string(c.channels) + "/" + std::to_string(c.kbps));
    EXPECT_EQ(output_types()[choose_output_type(output_types(), c.rate, c.channels, c.kbps)], c.expected);
  }
  // A matching channel count counts more than a matching rate.
  const AacTypeCandidate mono_or_other_rate[] = {{48000, 1, 16000}, {44100, 2, 16000}};
  // The target is 16000 bytes/s, so both distances are 0. The first entry matches the rate but not
  // the channels, the second the channels but not the rate, and the second must win.
  EXPECT_EQ(choose_output_type(mono_or_other_rate, 48000, 2, 128), 1u);
}

TEST(AacEncoder, ReportsChoiceAndConfig) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    std::uint32_t actual_rate;
    std::vector<std::uint8_t> asc;
    bool warns;
  };
  // The config bytes pack 5 bits of object type, 4 of frequency index and 4 of channel count. 0x11
  // 0x90 reads as 2 (AAC-LC), 3 (48000 Hz) and 2 channels; 0x12 0x10 has index 4, which is 44100
  // Hz.
  const Case cases[] = {
      {48000, 2, 48000, {0x11, 0x90}, false},
      {44100, 2, 44100, {0x12, 0x10}, false},
      {48000, 1, 48000, {0x11, 0x88}, false},
      {44100, 1, 44100, {0x12, 0x08}, false},
      {96000, 2, 48000, {0x11, 0x90}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + "/" + std::to_string(c.channels));
    // Debug level is needed because the chosen output type is logged only at that level.
    log::install_memory(*log::Filter::parse("qor_audio::aac=debug"));
    auto enc = AacEncoder::create(c.rate, c.channels, 128);
    ASSERT_TRUE(enc) << enc.error().to_string();
    EXPECT_EQ(enc->sample_rate(), c.actual_rate);
    EXPECT_EQ(enc->channels(), c.channels);
    // The native encoder may follow the two core bytes with an SBR-absent extension.
    ASSERT_GE(enc->asc().size(), 2u);
    EXPECT_EQ(std::vector<std::uint8_t>(enc->asc().begin(), enc->asc().begin() + 2), c.asc);

    std::string text;
    for (const auto& l : log::take_memory_lines()) text += l + "\n";
    // The requested channel count also stands in for the actual one, which works because every
    // case here asks for a count the table offers.
    const std::string warn = fmt::format(
        " WARN qor_audio::aac: AAC 編碼器不支援要求的格式，改用最接近的組合 desired_rate={} desired_channels={} "
        "actual_rate={} actual_channels={}",
        c.rate, c.channels, c.actual_rate, c.channels);
    // Comparing with c.warns checks both directions: the warning must appear for 96000 Hz and must
    // be absent when the request is met exactly.
    EXPECT_EQ(text.find(warn) != std::string::npos, c.warns) << text;
    EXPECT_NE(text.find(fmt::format("DEBUG qor_audio::aac: 選定 AAC 輸出型別 rate={} ch={} bytes_per_sec=16000",
                                    c.actual_rate, c.channels)),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(fmt::format(" INFO qor_audio::aac: AAC 編碼器就緒 sample_rate={} channels={} bitrate_kbps=128 "
                                    "asc_bytes={}",
                                    c.actual_rate, c.channels, enc->asc().size())),
              std::string::npos)
        << text;
  }
  // Switches the capture filter off so that the debug setting does not carry over to tests that
  // run later in the process.
  log::install_memory(*log::Filter::parse("off"));
}

// After finish(), encode() must fail with a fixed message, while a second finish() must succeed
// without adding frames.
TEST(AacEncoder, FinishIsFinal) {
  auto enc = AacEncoder::create(48000, 2, 128);
  ASSERT_TRUE(enc) << enc.error().to_string();
  // 1500 stereo frames fill one 1024-sample frame and leave 476 samples, so finish() has to send a
  // short frame as well as flush.
  const std::vector<std::uint8_t> pcm(4 * 1500 + 3, 0);  // the stray 3 bytes are not a whole frame
  ASSERT_TRUE(enc->encode(pcm, 0));
  std::vector<AacFrame> out;
  ASSERT_TRUE(enc->finish(out));
  EXPECT_TRUE(enc->pending().empty());
  const std::size_t produced = out.size();
  EXPECT_EQ(produced, 3u);  // ceil((1500 + 1024) / 1024)

  auto again = enc->encode(pcm, 4096);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), core::ErrorKind::Other);
  EXPECT_EQ(again.error().to_string(), "AAC 編碼器已收尾，不能再送資料");
  EXPECT_TRUE(enc->finish(out));
  EXPECT_EQ(out.size(), produced);
}

// --- round trip through an independent decoder ---

// ADTS framing from the AudioSpecificConfig, so the ffmpeg command-line tool can read raw units.
void append_adts(std::vector<std::uint8_t>& file, const std::vector<std::uint8_t>& asc, const AacFrame& f) {
  // Undoes the bit packing of the config. For 0x11 0x90 this gives object 2, frequency index (1 <<
  // 1) | 1 = 3 and channels 2.
  const unsigned object = asc[0] >> 3;
  const unsigned freq = ((asc[0] & 7u) << 1) | (asc[1] >> 7);
  const unsigned channels = (asc[1] >> 3) & 0xFu;
  // The ADTS length field counts the 7 header bytes too. It has 13 bits, split below as 2, 8 and 3
  // bits over three header bytes.
  const std::size_t len = f.data.size() + 7;
  // 0xF1 marks MPEG-4 without a CRC, which is why the header is 7 bytes long. ADTS stores the
  // object type minus one, so AAC-LC is written as 1.
  const std::uint8_t header[7] = {
      0xFF,
      0xF1,
      static_cast<std::uint8_t>(((object - 1) << 6) | (freq << 2) | (channels >> 2)),
      static_cast<std::uint8_t>(((channels & 3u) << 6) | (len >> 11)),
      static_cast<std::uint8_t>((len >> 3) & 0xFFu),
      static_cast<std::uint8_t>(((len & 7u) << 5) | 0x1Fu),
      0xFC,
  };
  file.insert(file.end(), header, header + 7);
  file.insert(file.end(), f.data.begin(), f.data.end());
}

// Runs a program found through PATH and waits for it. Returns its exit code, or -1 when it could
// not be started or did not exit normally. The argument pointers refer to the by-value strings,
// which stay alive until the function returns.
int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct ToneStats {
  double frequency;
  double dbfs;  // RMS level relative to a full-scale sine
};
ToneStats measure(const std::vector<float>& interleaved, unsigned channels, unsigned channel, std::size_t from,
                  std::size_t to, double rate) {
  std::size_t crossings = 0, first = 0, last = 0;
  for (std::size_t i = from + 1; i < to; ++i) {
    if (interleaved[(i - 1) * channels + channel] < 0 && interleaved[i * channels + channel] >= 0) {
      if (crossings++ == 0) first = i;
      last = i;
    }
  }
  double sum = 0;
  for (std::size_t i = first; i < last; ++i) sum += double(interleaved[i * channels + channel]) * interleaved[i * channels + channel];
  const double rms = std::sqrt(sum / double(last - first));
  return {double(crossings - 1) * rate / double(last - first), 20 * std::log10(rms * std::sqrt(2.0))};
}

struct RoundTrip {
  std::uint32_t rate;
  std::uint16_t channels;
  std::uint32_t kbps;
};
// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter in
// readable form.
void PrintTo(const RoundTrip& p, std::ostream* os) { *os << p.rate << " Hz, " << p.channels << " ch, " << p.kbps << " kbit/s"; }

class AacRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(AacRoundTrip, SineSurvivesEncodingAndDecoding) {
  const RoundTrip p = GetParam();
  auto enc = AacEncoder::create(p.rate, p.channels, p.kbps);
  ASSERT_TRUE(enc) << enc.error().to_string();
  ASSERT_EQ(enc->sample_rate(), p.rate);

  // Left at -6 dBFS, right at -12 dBFS, so swapped or mixed planes show.
  const double amplitude[2] = {0.5, 0.25};
  // Two seconds plus 300 samples is not a multiple of 1024 at either tested rate, so the last
  // frame is short: 44 samples at 48000 Hz and 436 at 44100 Hz.
  const std::size_t n = 2 * p.rate + 300;
  std::vector<std::uint8_t> pcm;
  for (std::size_t i = 0; i < n; ++i) {
    const double s = std::sin(2 * std::numbers::pi * 1000.0 * double(i) / p.rate);
    for (unsigned ch = 0; ch < p.channels; ++ch) {
      const auto v = static_cast<std::int16_t>(std::lround(amplitude[ch] * 32767 * s));
      pcm.push_back(static_cast<std::uint8_t>(v & 0xFF));
      pcm.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    }
  }

  // A nonzero start shows that frame positions are counted from the first chunk and not from zero.
  const std::uint64_t base = 12345;
  std::vector<AacFrame> frames;
  ASSERT_TRUE(enc->encode({}, 5));  // an empty chunk fixes no position
  // 441 samples per chunk do not divide 1024, so frame boundaries fall inside chunks and partly
  // filled frames must survive between calls.
  const std::size_t chunk = 441 * 2 * p.channels;
  for (std::size_t off = 0; off < pcm.size(); off += chunk) {
    const std::size_t len = std::min(chunk, pcm.size() - off);
    // Positions of later chunks do not move the frames.
    ASSERT_TRUE(enc->encode(std::span(pcm).subspan(off, len), off == 0 ? base : 999'999));
    ASSERT_TRUE(enc->drain_output());
    for (auto& f : enc->pending()) frames.push_back(std::move(f));
    // Moving the elements out leaves empty shells in the vector, so it must be cleared or they
    // would be collected again.
    enc->pending().clear();
  }
  ASSERT_TRUE(enc->finish(frames));
  EXPECT_TRUE(enc->pending().empty());

  // The input plus 1024 samples of priming, rounded up to whole frames: at 48000 Hz, (96300 +
  // 2047) / 1024 = 96.
  ASSERT_EQ(frames.size(), (n + 1024 + 1023) / 1024);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].pts, base + 1024 * i);
    EXPECT_EQ(frames[i].duration, 1024u);
    EXPECT_FALSE(frames[i].data.empty());
  }

  // Process id, rate and channel count in the name keep test runs in parallel from overwriting
  // each other's files.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("qor-aac-" + std::to_string(getpid()) + "-" + std::to_string(p.rate) + "-" + std::to_string(p.channels));
  std::filesystem::create_directories(dir);
  std::vector<std::uint8_t> adts;
  for (const auto& f : frames) append_adts(adts, enc->asc(), f);
  {
    std::ofstream(dir / "tone.aac", std::ios::binary).write(reinterpret_cast<const char*>(adts.data()),
                                                            static_cast<std::streamsize>(adts.size()));
  }
  ASSERT_EQ(run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", (dir / "tone.aac").string(), "-f", "f32le",
                 (dir / "tone.raw").string()}),
            0);
  std::vector<float> decoded(std::filesystem::file_size(dir / "tone.raw") / sizeof(float));
  std::ifstream(dir / "tone.raw", std::ios::binary)
      .read(reinterpret_cast<char*>(decoded.data()), static_cast<std::streamsize>(decoded.size() * sizeof(float)));
  std::filesystem::remove_all(dir);

  const std::size_t decoded_frames = decoded.size() / p.channels;
  ASSERT_GE(decoded_frames, n);
  // The priming delay is kept: the tone starts one frame late.
  std::size_t onset = 0;
  while (onset < decoded_frames && std::fabs(decoded[onset * p.channels]) < 0.1f) ++onset;
  // The extra 2 is the time the sine needs to pass the 0.1 threshold: at amplitude 0.5 and 48000
  // Hz, sample 1 is about 0.065 and sample 2 about 0.129.
  EXPECT_NEAR(double(onset), 1024.0 + 2.0, 8.0);

  for (unsigned ch = 0; ch < p.channels; ++ch) {
    SCOPED_TRACE(ch);
    // Starts well after the onset and stops before the tone ends, so the codec's edge effects stay
    // out of the measurement.
    const ToneStats t = measure(decoded, p.channels, ch, 4096, n - 1024, p.rate);
    EXPECT_NEAR(t.frequency, 1000.0, 1.0);
    EXPECT_NEAR(t.dbfs, 20 * std::log10(amplitude[ch]), 0.5);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, AacRoundTrip,
                         ::testing::Values(RoundTrip{48000, 2, 128}, RoundTrip{44100, 1, 96}),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, hence forms like 48000Hz2ch.
                           return std::to_string(info.param.rate) + "Hz" + std::to_string(info.param.channels) + "ch";
                         });

}  // namespace
}  // namespace qor::audio::aac
