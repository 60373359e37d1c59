// Files written from real encoder output, read back by ffprobe and ffmpeg; crash and repair.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <sstream>
#include <thread>

#include "qor-mux/fmp4.hpp"
#include "qor-mux/test_support.hpp"

namespace qor::mux {
namespace {

using fmp4::AudioTrack;
using fmp4::Fmp4Writer;
using fmp4::Sample;
using fmp4::TrackInfo;
using fmp4::VideoTrack;
using testing::Bytes;
using testing::quote;
using testing::gstreamer_seconds;
using testing::run;

constexpr std::int64_t kFrame = 333'333;

struct Packet {
  int stream = 0;
  std::int64_t pts = 0;
  std::int64_t duration = 0;
  bool key = false;
  bool operator==(const Packet&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Packet& p) {
  return os << "{" << p.stream << " pts " << p.pts << " dur " << p.duration << (p.key ? " K" : "") << "}";
}

std::vector<Packet> probe_packets(const std::filesystem::path& f) {
  const auto r = run("ffprobe -v error -show_entries packet=stream_index,pts,duration,flags -of csv=p=0 " + quote(f));
  std::vector<Packet> out;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    Packet p;
    char duration[24] = {};
    char flags[8] = {};
    if (std::sscanf(line.c_str(), "%d,%ld,%23[^,],%7s", &p.stream, &p.pts, duration, flags) != 4) continue;
    p.duration = std::string_view(duration) == "N/A" ? -1 : std::stol(duration);
    p.key = flags[0] == 'K';
    out.push_back(p);
  }
  return out;
}

// Decoding the whole file prints nothing on error level.
std::string decode_errors(const std::filesystem::path& f) {
  const auto r = run("ffmpeg -nostdin -v error -i " + quote(f) + " -enc_time_base -1 -f null - 2>&1");
  return r.status == 0 ? r.output : "exit status " + std::to_string(r.status) + ": " + r.output;
}

// Where the last sample of any stream ends, in seconds, by ffprobe's scan of every packet.
double probed_end_seconds(const std::filesystem::path& f) {
  const auto r = run("ffprobe -v error -show_entries packet=pts_time,duration_time -of csv=p=0 " + quote(f));
  std::istringstream in(r.output);
  double end = 0.0;
  for (std::string line; std::getline(in, line);) {
    double pts = 0.0, duration = 0.0;
    if (std::sscanf(line.c_str(), "%lf,%lf", &pts, &duration) == 2) end = std::max(end, pts + duration);
  }
  return end;
}

// A player that trusts the header shows the length an independent scan of the packets finds.
void expect_header_length(const std::filesystem::path& f, double frame_seconds) {
  const double scanned = probed_end_seconds(f);
  EXPECT_GT(scanned, 0.0);
  EXPECT_NEAR(gstreamer_seconds(f), scanned, frame_seconds) << f;
}

struct Stream {
  std::vector<Bytes> units;
  Bytes parameter_sets;
};

Stream video_stream(const std::optional<Bytes>& raw, bool hevc) {
  Stream s;
  if (!raw) return s;
  s.units = testing::split_access_units(*raw, hevc);
  if (!s.units.empty()) s.parameter_sets = s.units.front();  // the first access unit carries them
  return s;
}

class RealStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testing::have_ffmpeg()); }
  testing::TempDir dir;
};

struct Pushed {
  std::vector<Packet> packets;  // what each track got, as ffprobe should report it
};

// Pushes video and audio in time order; returns what ffprobe should list per stream.
Pushed push_interleaved(Fmp4Writer& w, const Stream& v, const testing::AacStream& a, std::int64_t t0, int keyint) {
  Pushed out;
  std::size_t vi = 0, ai = 0;
  while (vi < v.units.size() || ai < a.frames.size()) {
    const double vt = vi < v.units.size() ? (t0 + static_cast<double>(vi) * kFrame) / 1e7 : 1e18;
    const double at = ai < a.frames.size() ? static_cast<double>(ai) * 1024 / 48000 : 1e18;
    if (vt <= at) {
      const std::int64_t t = t0 + static_cast<std::int64_t>(vi) * kFrame;
      EXPECT_TRUE(w.push(0, Sample{v.units[vi], t, kFrame, false}).has_value());
      out.packets.push_back({0, t, kFrame, static_cast<int>(vi) % keyint == 0});
      ++vi;
    } else {
      const std::int64_t t = static_cast<std::int64_t>(ai) * 1024;
      EXPECT_TRUE(w.push(1, Sample{a.frames[ai], t, 1024, true}).has_value());
      // FFmpeg's reader gives the first AAC packet of a fragmented file no duration (its own files too).
      out.packets.push_back({1, t, ai == 0 ? -1 : 1024, true});
      ++ai;
    }
  }
  return out;
}

std::vector<Packet> of_stream(const std::vector<Packet>& all, int stream) {
  std::vector<Packet> out;
  for (const auto& p : all)
    if (p.stream == stream) out.push_back(p);
  return out;
}

struct CodecCase {
  const char* name;
  bool hevc;
  int keyint;
};

TEST_F(RealStreamTest, IndependentReaderSeesWhatWasPushed) {
  const CodecCase cases[] = {{"H.264", false, 60}, {"HEVC", true, 30}};
  const auto aac = testing::parse_adts(testing::aac_fixture().value_or(Bytes{}));
  ASSERT_GT(aac.frames.size(), 200u);
  EXPECT_EQ(aac.asc, testing::hex("11 90"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Stream v = video_stream(c.hevc ? testing::hevc_fixture() : testing::h264_fixture(), c.hevc);
    ASSERT_GT(v.units.size(), 60u);
    const auto path = dir / (std::string(c.hevc ? "hevc" : "avc") + ".mp4");
    const std::int64_t t0 = 2'000'000;  // the first frame came 0.2 s into the recording
    Pushed pushed;
    {
      auto w = Fmp4Writer::create(
          path,
          {{VideoTrack{v.parameter_sets, 320, 240, c.hevc ? core::Codec::Hevc : core::Codec::H264}},
           {AudioTrack{aac.asc, "系統音訊", 48000, 2}}},
          1000, false);
      ASSERT_TRUE(w.has_value()) << w.error().to_string();
      pushed = push_interleaved(*w, v, aac, t0, c.keyint);
      auto s = w->finish();
      ASSERT_TRUE(s.has_value());
      EXPECT_EQ(s->samples, (std::vector<std::uint64_t>{v.units.size(), aac.frames.size()}));
      EXPECT_GE(s->segments, 3u);
    }

    const auto streams = run("ffprobe -v error -count_frames -show_streams -show_format -of flat " + quote(path));
    ASSERT_EQ(streams.status, 0);
    const std::string& o = streams.output;
    const std::string vcodec = c.hevc ? "hevc" : "h264";
    for (const std::string& want :
         {"streams.stream.0.codec_name=\"" + vcodec + "\"", std::string("streams.stream.0.codec_type=\"video\""),
          "streams.stream.0.nb_read_frames=\"" + std::to_string(v.units.size()) + "\"",
          std::string("streams.stream.0.tags.handler_name=\"Quorin Video\""),
          std::string("streams.stream.1.codec_name=\"aac\""), std::string("streams.stream.1.codec_type=\"audio\""),
          std::string("streams.stream.1.tags.handler_name=\"系統音訊\""),
          std::string("streams.stream.1.sample_rate=\"48000\""), std::string("streams.stream.1.channels=2"),
          std::string("format.nb_streams=2")})
      EXPECT_NE(o.find(want), std::string::npos) << want << "\n" << o;
    // Video starts at 0.2 s and ends after its frames' length; audio starts at 0.
    const auto vend = t0 + static_cast<std::int64_t>(v.units.size()) * kFrame;
    EXPECT_NE(o.find("streams.stream.0.duration_ts=" + std::to_string(vend)), std::string::npos) << o;
    EXPECT_NE(o.find("streams.stream.1.duration_ts=" + std::to_string(aac.frames.size() * 1024)), std::string::npos);
    EXPECT_NE(o.find("streams.stream.1.start_pts=0"), std::string::npos);
    EXPECT_NE(o.find("streams.stream.0.start_time=\"0.200000\""), std::string::npos) << o;

    const auto got = probe_packets(path);
    EXPECT_EQ(of_stream(got, 0), of_stream(pushed.packets, 0));
    EXPECT_EQ(of_stream(got, 1), of_stream(pushed.packets, 1));
    EXPECT_EQ(decode_errors(path), "");
    expect_header_length(path, 1.0 / 30);

    // Every prefix that ends at a fragment boundary is a whole file with the samples written so far.
    const Bytes file = testing::read_file(path);
    const auto frags = testing::fragments_of(file);
    ASSERT_EQ(frags.back().end, file.size());
    std::size_t counts[2] = {0, 0};
    for (std::size_t k = 0; k < frags.size(); ++k) {
      SCOPED_TRACE("cut after fragment " + std::to_string(k + 1));
      for (const auto& t : frags[k].trafs) counts[t.track_id - 1] += t.entries.size();
      const auto cut = dir / "cut.mp4";
      testing::write_file(cut, std::span(file).first(frags[k].end));
      const auto packets = probe_packets(cut);
      EXPECT_EQ(of_stream(packets, 0).size(), counts[0]);
      EXPECT_EQ(of_stream(packets, 1).size(), counts[1]);
      EXPECT_EQ(decode_errors(cut), "");
    }
  }
}

TEST_F(RealStreamTest, SoundOnlyFile) {
  const auto aac = testing::parse_adts(testing::aac_fixture().value_or(Bytes{}));
  ASSERT_FALSE(aac.frames.empty());
  const auto path = dir / "sound.m4a";
  std::vector<Packet> pushed;
  {
    auto w = Fmp4Writer::create(path, {{AudioTrack{aac.asc, "麥克風", 48000, 2}}}, 1000, true);
    ASSERT_TRUE(w.has_value()) << w.error().to_string();
    for (std::size_t i = 0; i < aac.frames.size(); ++i) {
      const auto t = static_cast<std::int64_t>(i) * 1024;
      ASSERT_TRUE(w->push(0, Sample{aac.frames[i], t, 1024, true}).has_value());
      pushed.push_back({0, t, i == 0 ? -1 : 1024, true});
    }
    ASSERT_TRUE(w->finish().has_value());
  }
  const auto info = run("ffprobe -v error -count_frames -show_streams -show_format -of flat " + quote(path));
  for (const std::string& want : std::vector<std::string>{"format.tags.major_brand=\"M4A \"", "streams.stream.0.codec_name=\"aac\"",
                                 "streams.stream.0.tags.handler_name=\"麥克風\"", "format.nb_streams=1",
                                 "streams.stream.0.nb_read_frames=\"" + std::to_string(aac.frames.size()) + "\""})
    EXPECT_NE(info.output.find(want), std::string::npos) << want << "\n" << info.output;
  EXPECT_EQ(probe_packets(path), pushed);
  EXPECT_EQ(decode_errors(path), "");
  expect_header_length(path, 1024.0 / 48000);
}

// A recording killed at random moments shows its length before any repair, and is repaired to a file
// that decodes cleanly and keeps every fragment its journal committed. Writers with and without fsync
// are separate runs of 12 kills each, so a busy machine runs them side by side.
class KilledRecording : public RealStreamTest, public ::testing::WithParamInterface<bool> {};

TEST_P(KilledRecording, IsRepaired) {
  const Stream v = video_stream(
      testing::make_fixture("crash.h264", "-f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 60 -pix_fmt yuv420p "
                                          "-c:v libx264 -preset veryfast -g 6 -bf 0 -x264-params aud=1:scenecut=0 "
                                          "-f h264"),
      false);
  ASSERT_EQ(v.units.size(), 60u);
  const auto aac = testing::parse_adts(testing::aac_fixture().value_or(Bytes{}));
  ASSERT_FALSE(aac.frames.empty());

  std::random_device rd;
  const unsigned seed = rd();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  int cut_files = 0;
  const bool fsync = GetParam();
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto path = dir / ("crash" + std::to_string(round) + ".mp4");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      auto w = Fmp4Writer::create(path, {{VideoTrack{v.parameter_sets, 320, 240, core::Codec::H264}},
                                         {AudioTrack{aac.asc, "系統音訊", 48000, 2}}},
                                  200, fsync);
      if (!w) ::_exit(2);
      if (::write(ready[1], "r", 1) != 1) ::_exit(5);
      for (std::int64_t i = 0;; ++i) {
        const std::int64_t t = i * kFrame;
        if (!w->push(0, Sample{v.units[static_cast<std::size_t>(i % 60)], t, kFrame, false})) ::_exit(3);
        // Audio frames up to the video time, in order.
        static std::int64_t ai = 0;
        while (ai * 1024 * 10'000'000 / 48000 <= t) {
          if (!w->push(1, Sample{aac.frames[static_cast<std::size_t>(ai) % aac.frames.size()], ai * 1024, 1024, true}))
            ::_exit(4);
          ++ai;
        }
        if (i % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    }
    ::close(ready[1]);
    char byte = 0;
    const bool created = ::read(ready[0], &byte, 1) == 1;  // the writer exists: its journal holds a record
    ::close(ready[0]);
    // The random moment falls after the first committed fragment, however slowly a busy machine runs the
    // writer: a file holding only its initialisation segment has no stream a decoder could check.
    const auto committed_a_fragment = [&] {
      const auto r = journal::read(path);
      return r && *r && (**r).fragments > 0;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (created && !committed_a_fragment() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(1, 600)(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(created);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself with " << WEXITSTATUS(status);

    // Before any repair, a player that trusts the header shows the length up to the last whole fragment,
    // or the one before it when the kill fell between a fragment and the header naming it; never 0.
    const auto ends = testing::fragment_ends_seconds(testing::read_file(path));
    ASSERT_FALSE(ends.empty());
    const double shown = gstreamer_seconds(path);
    EXPECT_GT(shown, 0.0);
    EXPECT_LE(shown, ends.back() + 0.0011);
    EXPECT_GE(shown, ends[ends.size() >= 2 ? ends.size() - 2 : 0] - 0.0011);

    auto rec = journal::read(path);
    ASSERT_TRUE(rec.has_value());
    ASSERT_TRUE(rec->has_value()) << "no committed record";
    const auto before = std::filesystem::file_size(path);
    auto dropped = fmp4::recover(path);
    ASSERT_TRUE(dropped.has_value()) << dropped.error().to_string();
    EXPECT_EQ(*dropped, before - (*rec)->committed_len);
    cut_files += *dropped > 0;
    EXPECT_FALSE(std::filesystem::exists(journal::journal_path(path)));

    const Bytes file = testing::read_file(path);
    EXPECT_EQ(file.size(), (*rec)->committed_len);
    const auto frags = testing::fragments_of(file);
    EXPECT_EQ(frags.size(), (*rec)->fragments);
    if (!frags.empty()) {
      EXPECT_EQ(frags.back().end, file.size());
    }
    EXPECT_EQ(decode_errors(path), "");
    if (!frags.empty()) expect_header_length(path, 1.0 / 30);
  }
  std::printf("repaired %d of 12 killed recordings by cutting a partial fragment\n", cut_files);
}

INSTANTIATE_TEST_SUITE_P(Writers, KilledRecording, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "WithFsync" : "WithoutFsync"); });

}  // namespace
}  // namespace qor::mux
