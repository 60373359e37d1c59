/*
 * Walks the boxes of a fragmented MP4 to find how long the recording is and how much of it is
 * whole, and rewrites its length fields in place. The file is stepped through with
 * `read_box_header`, so media data is passed over by size alone; metadata boxes read into memory
 * are walked by `for_each_box`. `read_layout` turns the moov into timescales, skips and file
 * offsets, which the read and write functions at the end use on the same file. Those offsets hold
 * only while the bytes before them stay where they are. Access is by pread and pwrite, so the
 * descriptor's own position does not move.
 */
#include "qor-mux/scan.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace qor::mux::scan {

namespace {

// Holds the product of a 64-bit time and a 32-bit timescale, which can need 96 bits.
__extension__ typedef unsigned __int128 u128;

// Reads `n` bytes (at most 8) as a big-endian number. It checks no bounds: callers make sure that
// `at + n` lies within `b`.
std::uint64_t be(std::span<const std::uint8_t> b, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | b[at + i];
  return v;
}

// A view into the buffer being walked, so it must not outlive that buffer.
struct Box {
  std::string_view type;
  std::span<const std::uint8_t> body;  // after the header
  std::size_t body_offset = 0;         // within the span the box was found in
};

// Calls `fn` for every well-formed box in `data`; stops at the first box that does not fit.
template <class Fn>
void for_each_box(std::span<const std::uint8_t> data, Fn&& fn) {
  // `at` never passes the end, since a box is accepted only when it fits in what remains; the
  // unsigned subtractions below therefore cannot wrap.
  std::size_t at = 0;
  while (data.size() - at >= 8) {
    std::uint64_t size = be(data, at, 4);
    std::size_t header = 8;
    // A size of 1 means that the real size follows the type as 64 bits; a size of 0 means that the
    // box runs to the end of `data`.
    if (size == 1) {
      if (data.size() - at < 16) return;
      size = be(data, at + 8, 8);
      header = 16;
    } else if (size == 0) {
      size = data.size() - at;
    }
    // A size smaller than its own header would stall the walk or wrap the body's length. With 100
    // bytes left, a claimed size of 4 or of 101 ends the walk.
    if (size < header || size > data.size() - at) return;
    const auto type = std::string_view(reinterpret_cast<const char*>(data.data() + at + 4), 4);
    fn(Box{type, data.subspan(at + header, size - header), at + header});
    at += size;
  }
}

// The timescale of an mvhd or mdhd body (version 0 or 1).
std::optional<std::uint32_t> header_timescale(std::span<const std::uint8_t> body) {
  // After 4 bytes of version and flags come two times, 8 bytes each in version 1 and 4 each in
  // version 0, so the timescale is at 20 or 12. An empty body takes the second branch and fails
  // the length check.
  const std::size_t at = body.size() >= 1 && body[0] == 1 ? 4 + 16 : 4 + 8;
  if (body.size() < at + 4) return std::nullopt;
  return static_cast<std::uint32_t>(be(body, at, 4));
}

// The track ID follows the same two times as the timescale does in `header_timescale`, hence the
// same offsets.
std::optional<std::uint32_t> tkhd_track_id(std::span<const std::uint8_t> body) {
  const std::size_t at = body.size() >= 1 && body[0] == 1 ? 4 + 16 : 4 + 8;
  if (body.size() < at + 4) return std::nullopt;
  return static_cast<std::uint32_t>(be(body, at, 4));
}

// A one-edit list: the media time at which it starts the presentation (0 without one) and the file
// offset of its 64-bit length.
struct Edit {
  std::uint64_t start = 0;
  std::optional<std::uint64_t> length_offset;
};

// `file_start` must point at the copy of the file's first byte in the same buffer as `edts`: the
// distance between them is what becomes a file offset. A list of any other count than one leaves
// the defaults.
Edit read_edit(std::span<const std::uint8_t> edts, const std::uint8_t* file_start) {
  Edit edit;
  for_each_box(edts, [&](const Box& e) {
    if (e.type != "elst" || e.body.size() < 8 || be(e.body, 4, 4) != 1) return;
    const bool wide = e.body[0] == 1;
    // Only version 1 has a 64-bit length. Version 0 gets no offset, because writing 8 bytes there
    // would run over the media time behind its 4-byte length.
    if (wide && e.body.size() >= 16) edit.length_offset = static_cast<std::uint64_t>(e.body.data() + 8 - file_start);
    const std::size_t at = 8 + (wide ? 8 : 4);
    if (e.body.size() < at + (wide ? 8 : 4)) return;
    const std::uint64_t media_time = be(e.body, at, wide ? 8 : 4);
    // -1 (all ones) marks an empty edit: nothing is skipped.
    const std::uint64_t empty = wide ? UINT64_MAX : 0xFFFFFFFFu;
    if (media_time != empty) edit.start = media_time;
  });
  return edit;
}

void read_trak(std::span<const std::uint8_t> trak, const std::uint8_t* file_start, MovieLayout& layout) {
  std::optional<std::uint32_t> id, timescale;
  Edit edit;
  for_each_box(trak, [&](const Box& b) {
    if (b.type == "tkhd") id = tkhd_track_id(b.body);
    if (b.type == "edts") edit = read_edit(b.body, file_start);
    if (b.type != "mdia") return;
    for_each_box(b.body, [&](const Box& m) {
      if (m.type == "mdhd") timescale = header_timescale(m.body);
    });
  });
  // Stored after the walk, so the order of the boxes inside the trak does not matter. A track
  // without an ID or with a timescale of 0 is left out, as its times could not be converted.
  if (id && timescale && *timescale > 0) {
    layout.track_timescales[*id] = *timescale;
    layout.track_skips[*id] = edit.start;
    if (edit.length_offset) layout.edit_length_offsets[*id] = *edit.length_offset;
  }
}

// The duration of a trun's samples, or nullopt when it counts more samples than the file can hold: every
// sample takes at least one byte of the file, and its own fields room in the box. Such a count is
// damage, and walking it would spin for billions of rounds.
std::optional<std::uint64_t> trun_duration(std::span<const std::uint8_t> body, std::uint32_t flags,
                                           std::uint32_t default_duration, std::uint64_t file_bytes) {
  // The caller has checked that the body has at least 8 bytes, enough for version, flags and
  // count.
  const std::uint64_t count = be(body, 4, 4);
  std::size_t at = 8 + (flags & 0x1 ? 4 : 0) + (flags & 0x4 ? 4 : 0);
  // Each of the four per-sample fields present takes 4 bytes. With flags 0x301, `at` is 12 and
  // `per` is 8, so a body of 52 bytes has room for 5 samples, and a count of 6 is refused.
  const std::size_t per = 4 * (((flags >> 8) & 1) + ((flags >> 9) & 1) + ((flags >> 10) & 1) + ((flags >> 11) & 1));
  const std::uint64_t room = at > body.size() ? 0 : body.size() - at;
  if (count > file_bytes || (per > 0 && count > room / per)) return std::nullopt;
  if (!(flags & 0x100)) {
    const u128 total = static_cast<u128>(count) * default_duration;
    return total > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(total);
  }
  std::uint64_t total = 0;
  // The duration comes first among a sample's fields, so it is read at the start of each step of
  // `per` bytes.
  for (std::uint64_t i = 0; i < count; ++i, at += per) total += be(body, at, 4);
  return total;
}

// One fragment's end time per track (track timescale), folded into `ends`; false when a trun in it
// cannot be what it claims.
bool read_moof(std::span<const std::uint8_t> moof, std::map<std::uint32_t, std::uint64_t>& ends,
               std::uint64_t file_bytes) {
  // A bad trun clears this but does not stop the walk, so `ends` may already have changed when
  // false is returned.
  bool whole = true;
  for_each_box(moof, [&](const Box& traf) {
    if (traf.type != "traf") return;
    std::optional<std::uint32_t> id;
    // Used as each trun is met, so it counts only for truns after the tfhd that sets it.
    std::uint32_t default_duration = 0;
    std::uint64_t base = 0;
    std::uint64_t total = 0;
    for_each_box(traf.body, [&](const Box& b) {
      const auto body = b.body;
      if (body.size() < 4) return;
      const auto flags = static_cast<std::uint32_t>(be(body, 1, 3));
      if (b.type == "tfhd" && body.size() >= 8) {
        id = static_cast<std::uint32_t>(be(body, 4, 4));
        // The optional 8-byte and 4-byte fields come before the default duration: with flags 0x9
        // it is at 16, with 0x8 alone at 8.
        std::size_t at = 8 + (flags & 0x1 ? 8 : 0) + (flags & 0x2 ? 4 : 0);
        if (flags & 0x8 && body.size() >= at + 4) default_duration = static_cast<std::uint32_t>(be(body, at, 4));
      } else if (b.type == "tfdt") {
        const std::size_t n = body[0] == 1 ? 8 : 4;
        if (body.size() >= 4 + n) base = be(body, 4, n);
      } else if (b.type == "trun" && body.size() >= 8) {
        const auto duration = trun_duration(body, flags, default_duration, file_bytes);
        if (!duration) whole = false;
        total += duration.value_or(0);
      }
    });
    // Without a tfhd the time belongs to no track. Otherwise the latest end wins: a base of 9000
    // and truns of 3000 in total give 12000, and a later traf that ends earlier does not lower it.
    if (!id) return;
    auto& end = ends[*id];
    end = std::max(end, base + total);
  });
  return whole;
}

// Fills `out` or fails. Short reads are continued, and an end of file before `out` is full is
// reported as EIO.
core::Status read_exact(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::fail(core::EngineError::io_errno(errno));
    if (n == 0) return core::fail(core::EngineError::io_errno(EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Box headers above this size are not ours to read into memory (only mdat may be larger, and it is skipped).
constexpr std::uint64_t kMaxMetadataBox = 64u << 20;

}  // namespace

// `init` must start at the file's first byte, or the offsets in the layout would point elsewhere.
// Gives nothing without a movie timescale or a 64-bit mehd.
std::optional<MovieLayout> read_layout(std::span<const std::uint8_t> init) {
  MovieLayout layout;
  bool has_mehd = false;
  for_each_box(init, [&](const Box& moov) {
    if (moov.type != "moov") return;
    for_each_box(moov.body, [&](const Box& b) {
      if (b.type == "mvhd") layout.movie_timescale = header_timescale(b.body).value_or(0);
      if (b.type == "trak") read_trak(b.body, init.data(), layout);
      if (b.type != "mvex") return;
      for_each_box(b.body, [&](const Box& m) {
        // Only version 1 holds an 8-byte value, which `write_length` can overwrite without moving
        // anything; it lies behind 4 bytes of version and flags, hence the minimum of 12.
        if (m.type != "mehd" || m.body.size() < 12 || m.body[0] != 1) return;
        has_mehd = true;
        const auto body_at = static_cast<std::size_t>(m.body.data() - init.data());
        layout.mehd_value_offset = body_at + 4;
      });
    });
  });
  if (!has_mehd || layout.movie_timescale == 0) return std::nullopt;
  return layout;
}

// Rounds to the nearest unit: 2002 at 30000 becomes 67 at 1000, where plain division would give
// 66. Results beyond 64 bits are capped.
std::uint64_t to_movie_units(std::uint64_t track_time, std::uint32_t track_timescale, std::uint32_t movie_timescale) {
  if (track_timescale == 0) return 0;
  const u128 v = (static_cast<u128>(track_time) * movie_timescale + track_timescale / 2) / track_timescale;
  return v > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(v);
}

// An empty optional means that no whole box starts at `at`, through a clean end or a cut; an error
// means that the read failed. A box given back fits within `length` and has at least 8 bytes, so
// callers that add its size move forward and stay within `length`.
core::Result<std::optional<BoxHeader>> read_box_header(int fd, std::uint64_t at, std::uint64_t length) {
  if (at > length || length - at < 8) return std::optional<BoxHeader>{};
  std::uint8_t head[16];
  const std::size_t head_len = length - at >= 16 ? 16 : 8;
  if (auto s = read_exact(fd, at, {head, head_len}); !s) return core::fail(s.error());
  BoxHeader box;
  box.size = be(head, 0, 4);
  box.header = 8;
  if (box.size == 1) {
    if (head_len < 16) return std::optional<BoxHeader>{};
    box.size = be(head, 8, 8);
    box.header = 16;
  } else if (box.size == 0) {
    box.size = length - at;
  }
  if (box.size < box.header || box.size > length - at) return std::optional<BoxHeader>{};
  std::memcpy(box.type.data(), head + 4, 4);
  return std::optional<BoxHeader>{box};
}

// The end of the last whole box: after boxes of 32 and 800 bytes, one that claims more than is
// left gives 832.
core::Result<std::uint64_t> complete_length(int fd, std::uint64_t length) {
  std::uint64_t at = 0;
  for (;;) {
    auto box = read_box_header(fd, at, length);
    if (!box) return core::fail(box.error());
    if (!*box) return at;
    at += (*box)->size;
  }
}

// Ends are gathered in track units and converted after the loop, once the moov's timescales are
// known. A file with no usable layout gives an empty optional, not an error.
core::Result<std::optional<Scanned>> scan_file(int fd, std::uint64_t length) {
  std::optional<MovieLayout> layout;
  std::map<std::uint32_t, std::uint64_t> ends;
  std::vector<std::uint8_t> buf;
  std::uint64_t at = 0;
  for (;;) {
    auto box = read_box_header(fd, at, length);
    if (!box) return core::fail(box.error());
    if (!*box) break;
    const auto [size, header, type_chars] = **box;
    const std::string_view type(type_chars.data(), type_chars.size());
    if ((type == "moov" || type == "moof") && size <= kMaxMetadataBox) {
      // The moov is read together with everything before it, so that offsets found in it are file offsets.
      const std::uint64_t from = type == "moov" ? 0 : at;
      buf.resize(static_cast<std::size_t>(at + size - from));
      if (auto s = read_exact(fd, from, buf); !s) return core::fail(s.error());
      if (type == "moov") {
        layout = read_layout(buf);
      } else {
        if (!read_moof(std::span(buf).subspan(header), ends, length))
          return core::fail(core::EngineError::io(
              fmt::format("位置 {} 的分段所記的樣本數超過檔案能容納的數量，檔案已損毀", at)));
      }
    }
    at += size;
  }
  if (!layout) return std::optional<Scanned>{};
  Scanned scanned{*layout, 0};
  for (const auto& [id, end] : ends) {
    const auto ts = layout->track_timescales.find(id);
    if (ts == layout->track_timescales.end()) continue;
    // `read_trak` sets a skip wherever it sets a timescale, so this lookup finds an entry.
    const std::uint64_t skip = layout->track_skips[id];
    // The longest track sets the length. At timescale 48000, an end of 97024 less a skip of 1024
    // is 96000, or 2000 in a movie timescale of 1000. A skip past the end counts as 0.
    scanned.length = std::max(scanned.length, to_movie_units(end > skip ? end - skip : 0, ts->second,
                                                             layout->movie_timescale));
  }
  return std::optional<Scanned>{scanned};
}

// Where the fragments start. Gives 0 unless the first box is an ftyp; when the moov is cut off,
// gives the end of the last whole box before it.
core::Result<std::uint64_t> init_length(int fd, std::uint64_t length) {
  std::uint64_t at = 0;
  std::uint64_t header = 0;
  for (bool first = true;; first = false) {
    auto box = read_box_header(fd, at, length);
    if (!box) return core::fail(box.error());
    if (!*box) return header;
    const std::string_view type((*box)->type.data(), 4);
    if (first && type != "ftyp") return 0;
    if (type == "moof" || type == "mdat") return header;
    at += (*box)->size;
    header = at;
    if (type == "moov") return header;
  }
}

// Counts moof and mdat pairs that follow the header without a gap. `length` moves only once both
// are whole: a header of 928, a moof of 200 and an mdat of 5000 give 6128, and a moof with a cut
// mdat after it adds nothing.
core::Result<WholeFragments> whole_fragments(int fd, std::uint64_t length) {
  WholeFragments whole;
  const auto header = init_length(fd, length);
  if (!header) return core::fail(header.error());
  if (*header == 0) return whole;
  whole.length = *header;
  std::uint64_t at = *header;
  for (;;) {
    auto moof = read_box_header(fd, at, length);
    if (!moof) return core::fail(moof.error());
    if (!*moof || std::string_view((*moof)->type.data(), 4) != "moof") return whole;
    auto mdat = read_box_header(fd, at + (*moof)->size, length);
    if (!mdat) return core::fail(mdat.error());
    if (!*mdat || std::string_view((*mdat)->type.data(), 4) != "mdat") return whole;
    at += (*moof)->size + (*mdat)->size;
    whole.length = at;
    ++whole.fragments;
  }
}

// The stored value as it stands, in movie timescale units.
core::Result<std::uint64_t> read_length(int fd, const MovieLayout& layout) {
  std::uint8_t field[8];
  if (auto s = read_exact(fd, layout.mehd_value_offset, field); !s) return core::fail(s.error());
  return be(field, 0, 8);
}

namespace {
// Writes big-endian, the form `be` reads. A failure partway can leave the field half written.
core::Status write_u64_at(int fd, std::uint64_t offset, std::uint64_t value) {
  std::uint8_t field[8];
  for (int i = 0; i < 8; ++i) field[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
  std::size_t done = 0;
  while (done < sizeof field) {
    const ssize_t n = ::pwrite(fd, field + done, sizeof field - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return core::fail(core::EngineError::io_errno(n < 0 ? errno : EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}
}  // namespace

// Stops at the first failure, and fields written before it keep the new value.
core::Status write_length(int fd, const MovieLayout& layout, std::uint64_t movie_units) {
  if (auto s = write_u64_at(fd, layout.mehd_value_offset, movie_units); !s) return s;
  // An edit's length of 0 means "the rest of the media" to some players and "unknown" to others
  // (GStreamer then shows no end): each edit names the recording's length too.
  for (const auto& [track_id, at] : layout.edit_length_offsets) {
    if (auto s = write_u64_at(fd, at, movie_units); !s) return s;
  }
  return {};
}

// A track without a 64-bit edit length has nothing to write, and that counts as success.
core::Status write_edit_length(int fd, const MovieLayout& layout, std::uint32_t track_id, std::uint64_t movie_units) {
  const auto at = layout.edit_length_offsets.find(track_id);
  if (at == layout.edit_length_offsets.end()) return {};
  return write_u64_at(fd, at->second, movie_units);
}

}  // namespace qor::mux::scan
