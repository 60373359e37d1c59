#pragma once
// Helpers shared by the qor-mux tests: temporary folders, files, external readers, box walking and
// fixture streams made by the ffmpeg command-line program.

#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qor::mux::testing {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

inline Bytes hex(std::string_view s) {
  Bytes out;
  int hi = -1;
  for (char c : s) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qor-mux-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const fs::path& p, std::span<const std::uint8_t> b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

struct CommandResult {
  int status = -1;
  std::string output;
};

// Runs a shell command line built from test-controlled paths only; captures standard output.
inline CommandResult run(const std::string& command) {
  CommandResult r;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
  r.status = ::pclose(p);
  return r;
}

inline std::string quote(const fs::path& p) { return fmt::format("'{}'", p.string()); }

// A file name of `bytes` bytes ending in `extension`: three-byte characters, then ASCII to fill.
inline std::string name_of(std::size_t bytes, std::string_view extension) {
  std::string name;
  while (name.size() + 3 + extension.size() <= bytes) name += "錄";
  while (name.size() + extension.size() < bytes) name += "x";
  return name + std::string(extension);
}

inline std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}
inline std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
inline std::uint64_t be64(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint64_t{be32(b, at)} << 32) | be32(b, at + 4);
}

struct Box {
  std::string type;
  std::size_t offset = 0;  // of the header
  std::size_t size = 0;
  std::span<const std::uint8_t> body;  // after the 8-byte header
};

// The boxes laid end to end in `b` (stops at a box that does not fit).
inline std::vector<Box> boxes_in(std::span<const std::uint8_t> b, std::size_t base = 0) {
  std::vector<Box> out;
  std::size_t p = 0;
  while (p + 8 <= b.size()) {
    const std::size_t size = be32(b, p);
    if (size < 8 || p + size > b.size()) break;
    out.push_back({std::string(reinterpret_cast<const char*>(b.data() + p + 4), 4), base + p, size,
                   b.subspan(p + 8, size - 8)});
    p += size;
  }
  return out;
}

inline std::optional<Box> child(std::span<const std::uint8_t> body, std::string_view type, int nth = 0) {
  for (const auto& b : boxes_in(body))
    if (b.type == type && nth-- == 0) return b;
  return std::nullopt;
}

// Follows a path like "trak/mdia/hdlr" through container boxes, taking the first match at each level.
inline std::optional<Box> find_path(std::span<const std::uint8_t> body, std::string_view path) {
  std::optional<Box> cur;
  std::span<const std::uint8_t> within = body;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto name = path.substr(0, slash);
    cur = child(within, name);
    if (!cur) return std::nullopt;
    within = cur->body;
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
  }
  return cur;
}

// The bytes following the first occurrence of the four-character type inside `file` (a box's body).
inline std::optional<Bytes> box_body_anywhere(std::span<const std::uint8_t> file, std::string_view type) {
  for (std::size_t i = 4; i + 4 <= file.size(); ++i) {
    if (std::string_view(reinterpret_cast<const char*>(file.data() + i), 4) != type) continue;
    const std::size_t size = be32(file, i - 4);
    if (size < 8 || i - 4 + size > file.size()) continue;
    return Bytes(file.begin() + static_cast<std::ptrdiff_t>(i + 4),
                 file.begin() + static_cast<std::ptrdiff_t>(i - 4 + size));
  }
  return std::nullopt;
}

struct TrunEntry {
  std::uint32_t duration = 0;
  std::uint32_t size = 0;
  std::uint32_t flags = 0;
};

struct Traf {
  std::uint32_t track_id = 0;
  std::uint32_t tfhd_flags = 0;
  std::uint64_t decode_time = 0;
  std::uint32_t data_offset = 0;
  std::vector<TrunEntry> entries;
};

struct Fragment {
  std::size_t offset = 0;  // of the moof
  std::size_t end = 0;     // after its mdat
  std::uint32_t sequence = 0;
  std::vector<Traf> trafs;
  std::span<const std::uint8_t> mdat;
};

// The moof+mdat pairs of a file, in order.
inline std::vector<Fragment> fragments_of(std::span<const std::uint8_t> file) {
  std::vector<Fragment> out;
  const auto top = boxes_in(file);
  for (std::size_t i = 0; i + 1 < top.size(); ++i) {
    if (top[i].type != "moof" || top[i + 1].type != "mdat") continue;
    Fragment f;
    f.offset = top[i].offset;
    f.end = top[i + 1].offset + top[i + 1].size;
    f.mdat = top[i + 1].body;
    for (const auto& b : boxes_in(top[i].body)) {
      if (b.type == "mfhd") f.sequence = be32(b.body, 4);
      if (b.type != "traf") continue;
      Traf t;
      for (const auto& c : boxes_in(b.body)) {
        if (c.type == "tfhd") {
          t.tfhd_flags = be32(c.body, 0) & 0xFFFFFF;
          t.track_id = be32(c.body, 4);
        } else if (c.type == "tfdt") {
          t.decode_time = be64(c.body, 4);
        } else if (c.type == "trun") {
          const std::uint32_t n = be32(c.body, 4);
          t.data_offset = be32(c.body, 8);
          for (std::uint32_t k = 0; k < n; ++k)
            t.entries.push_back({be32(c.body, 12 + 12 * k), be32(c.body, 16 + 12 * k), be32(c.body, 20 + 12 * k)});
        }
      }
      f.trafs.push_back(std::move(t));
    }
    out.push_back(std::move(f));
  }
  return out;
}

// Track_ID → the body of its trak, for each trak in the file's moov (version-0 tkhd).
inline std::map<std::uint32_t, std::span<const std::uint8_t>> traks_by_id(std::span<const std::uint8_t> file) {
  std::map<std::uint32_t, std::span<const std::uint8_t>> out;
  const auto moov = child(file, "moov");
  if (!moov) return out;
  for (int i = 0;; ++i) {
    const auto trak = child(moov->body, "trak", i);
    if (!trak) break;
    if (const auto tkhd = find_path(trak->body, "tkhd")) out[be32(tkhd->body, 12)] = trak->body;
  }
  return out;
}

// Track_ID → timescale, from the mdhd of each trak in the file's moov.
inline std::map<std::uint32_t, std::uint32_t> track_timescales(std::span<const std::uint8_t> file) {
  std::map<std::uint32_t, std::uint32_t> out;
  for (const auto& [id, trak] : traks_by_id(file)) {
    if (const auto mdhd = find_path(trak, "mdia/mdhd")) out[id] = be32(mdhd->body, 12);  // version-0 boxes
  }
  return out;
}

// The length named in the header's mehd, in seconds (the movie timescale); nullopt without one.
inline std::optional<double> header_seconds(std::span<const std::uint8_t> file) {
  const auto moov = child(file, "moov");
  if (!moov) return std::nullopt;
  const auto mvhd = child(moov->body, "mvhd");
  const auto mehd = find_path(moov->body, "mvex/mehd");
  if (!mvhd || !mehd || mehd->body.size() < 12) return std::nullopt;
  return static_cast<double>(be64(mehd->body, 4)) / be32(mvhd->body, 12);
}

// Track id → where its edit list starts it in its media (its timescale): past an encoder's delay, say.
// 0 for a track without one.
inline std::map<std::uint32_t, std::uint64_t> track_edit_starts(std::span<const std::uint8_t> file) {
  std::map<std::uint32_t, std::uint64_t> out;
  for (const auto& [id, trak] : traks_by_id(file)) {
    const auto elst = find_path(trak, "edts/elst");
    if (!elst || elst->body.size() < 8 || be32(elst->body, 4) == 0) continue;
    const bool wide = elst->body[0] == 1;
    if (elst->body.size() < (wide ? 24u : 16u)) continue;
    const std::int64_t start = wide ? static_cast<std::int64_t>(be64(elst->body, 16))
                                    : static_cast<std::int32_t>(be32(elst->body, 12));
    out[id] = start > 0 ? static_cast<std::uint64_t>(start) : 0;
  }
  return out;
}

// Seconds at which the file's media ends after each of its whole fragments: the latest end of any track.
// With `from_edit_start` each track counts from where its edit list starts it (past its encoder's
// delay), as the header's length does; GStreamer shows a file whose first track has such an edit in
// that track's media time, without it.
inline std::vector<double> fragment_ends_seconds(std::span<const std::uint8_t> file, bool from_edit_start = false) {
  const auto timescales = track_timescales(file);
  const auto starts = from_edit_start ? track_edit_starts(file) : std::map<std::uint32_t, std::uint64_t>{};
  std::vector<double> out;
  double end = 0.0;
  for (const auto& f : fragments_of(file)) {
    for (const auto& t : f.trafs) {
      const auto ts = timescales.find(t.track_id);
      if (ts == timescales.end() || ts->second == 0) continue;
      std::uint64_t d = t.decode_time;
      for (const auto& e : t.entries) d += e.duration;
      const auto start = starts.find(t.track_id);
      if (start != starts.end()) d = d > start->second ? d - start->second : 0;
      end = std::max(end, static_cast<double>(d) / ts->second);
    }
    out.push_back(end);
  }
  return out;
}

// The length GStreamer's MP4 reader (qtdemux, which its players and gst-discoverer use) takes from the
// header alone: the end of the segment it starts playback with. Negative when it knows none.
// gst-discoverer itself prints no length without decoders for the streams, which this machine may lack.
inline double gstreamer_seconds(const fs::path& f) {
  const auto r = run("timeout 60 gst-launch-1.0 -v filesrc location=" + quote(f) +
                     " ! qtdemux ! fakesink silent=false 2>&1");
  const auto segment = r.output.find("GstEventSegment");
  const auto at = r.output.find("stop=(guint64)", segment);
  if (segment == std::string::npos || at == std::string::npos) return -1.0;
  const auto ns = std::strtoull(r.output.c_str() + at + 14, nullptr, 10);
  if (ns == UINT64_MAX) return -1.0;
  return static_cast<double>(ns) / 1e9;
}

// Where GStreamer's MP4 reader ends sound track `index` (0-based), in playback time: the end of its
// last buffer, within the segment it plays (the edit list's), less the segment's start. Negative when
// it gives none.
inline double gstreamer_sound_end(const fs::path& f, int index) {
  const auto r = run("timeout 60 gst-launch-1.0 -v filesrc location=" + quote(f) + " ! qtdemux name=d d.audio_" +
                     std::to_string(index) + " ! fakesink silent=false 2>&1");
  const auto& out = r.output;
  const auto clock = [&](std::size_t at) {
    int h = 0, m = 0;
    double s = 0;
    return std::sscanf(out.c_str() + at, "%d:%d:%lf", &h, &m, &s) == 3 ? h * 3600 + m * 60 + s : -1.0;
  };
  const auto field = [&](std::size_t from, std::string_view name) -> std::optional<double> {
    const auto at = out.find(name, from);
    if (at == std::string::npos) return std::nullopt;
    const auto ns = std::strtoull(out.c_str() + at + name.size(), nullptr, 10);
    if (ns == UINT64_MAX) return std::nullopt;
    return static_cast<double>(ns) / 1e9;
  };
  const auto segment = out.find("GstEventSegment");
  if (segment == std::string::npos) return -1.0;
  const double start = field(segment, "start=(guint64)").value_or(0.0);
  const auto stop = field(segment, "stop=(guint64)");
  double end = -1.0;
  for (std::size_t at = out.find("pts: "); at != std::string::npos; at = out.find("pts: ", at + 1)) {
    const auto duration = out.find("duration: ", at);
    if (duration == std::string::npos) break;
    end = std::max(end, clock(at + 5) + clock(duration + 10));
  }
  if (end < 0) return -1.0;
  return (stop ? std::min(end, *stop) : end) - start;
}

inline bool have_ffmpeg() { return run("ffmpeg -version >/dev/null 2>&1 && ffprobe -version >/dev/null 2>&1").status == 0; }

// Access units of an Annex B stream made with access unit delimiters: each starts at a delimiter.
inline std::vector<Bytes> split_access_units(const Bytes& stream, bool hevc) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 4 < stream.size(); ++i) {
    if (!(stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 0 && stream[i + 3] == 1)) continue;
    const std::uint8_t h = stream[i + 4];
    const bool aud = hevc ? ((h >> 1) & 0x3F) == 35 : (h & 0x1F) == 9;
    if (aud) starts.push_back(i);
  }
  std::vector<Bytes> out;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : stream.size();
    out.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(starts[k]),
                     stream.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return out;
}

struct AacStream {
  Bytes asc;
  std::vector<Bytes> frames;
};

// Raw AAC frames and the AudioSpecificConfig of an ADTS stream.
inline AacStream parse_adts(const Bytes& s) {
  AacStream out;
  std::size_t p = 0;
  while (p + 7 <= s.size() && s[p] == 0xFF && (s[p + 1] & 0xF0) == 0xF0) {
    const bool crc = (s[p + 1] & 1) == 0;
    const unsigned profile = s[p + 2] >> 6;
    const unsigned rate_index = (s[p + 2] >> 2) & 0xF;
    const unsigned channels = ((s[p + 2] & 1) << 2) | (s[p + 3] >> 6);
    const std::size_t len = ((s[p + 3] & 3u) << 11) | (s[p + 4] << 3) | (s[p + 5] >> 5);
    const std::size_t header = crc ? 9 : 7;
    if (len < header || p + len > s.size()) break;
    if (out.asc.empty()) {
      const unsigned v = ((profile + 1) << 11) | (rate_index << 7) | (channels << 3);
      out.asc = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    }
    out.frames.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(p + header),
                            s.begin() + static_cast<std::ptrdiff_t>(p + len));
    p += len;
  }
  return out;
}

// Fixture streams, made once per test program run.
inline const fs::path& fixture_dir() {
  static TempDir dir;
  return dir.path();
}

inline std::optional<Bytes> make_fixture(const std::string& name, const std::string& ffmpeg_args) {
  const fs::path out = fixture_dir() / name;
  if (!fs::exists(out)) {
    const auto r = run("ffmpeg -nostdin -v error -y " + ffmpeg_args + " " + quote(out) + " 2>&1");
    if (r.status != 0) {
      ADD_FAILURE() << "ffmpeg failed: " << r.output;
      return std::nullopt;
    }
  }
  return read_file(out);
}

// 320x240 H.264 at 30 fps, keyframe every 60 frames, delimiters, SPS/PPS repeated in band.
inline std::optional<Bytes> h264_fixture(int frames = 150) {
  return make_fixture(fmt::format("v{}.h264", frames),
                      fmt::format("-f lavfi -i testsrc2=size=320x240:rate=30 -frames:v {} -pix_fmt yuv420p -c:v libx264 "
                                  "-preset veryfast -g 60 -bf 0 -x264-params aud=1:scenecut=0 -f h264",
                                  frames));
}

inline std::optional<Bytes> hevc_fixture(int frames = 90) {
  return make_fixture(fmt::format("v{}.hevc", frames),
                      fmt::format("-f lavfi -i testsrc2=size=320x240:rate=30 -frames:v {} -pix_fmt yuv420p -c:v libx265 "
                                  "-preset ultrafast -x265-params "
                                  "aud=1:keyint=30:min-keyint=30:scenecut=0:open-gop=0:bframes=0:log-level=none -f hevc",
                                  frames));
}

inline std::optional<Bytes> aac_fixture(double seconds = 5.0) {
  return make_fixture("a.aac", "-f lavfi -i sine=frequency=440:sample_rate=48000 -t " + std::to_string(seconds) +
                                   " -ac 2 -c:a aac -b:a 128k -f adts");
}

// The body of the `box` configuration record that ffmpeg writes when it copies the fixture stream
// `stream_name` into an MP4 file.
inline std::optional<Bytes> ffmpeg_record(const std::string& stream_name, std::string_view box,
                                          const std::string& extra_args = "") {
  const fs::path copy = fixture_dir() / (stream_name + ".copy.mp4");
  const auto r = run("ffmpeg -nostdin -v error -y -i " + quote(fixture_dir() / stream_name) + " -c copy " + extra_args +
                     " " + quote(copy) + " 2>&1");
  if (r.status != 0) {
    ADD_FAILURE() << "ffmpeg failed: " << r.output;
    return std::nullopt;
  }
  return box_body_anywhere(read_file(copy), box);
}

}  // namespace qor::mux::testing
