#pragma once
// Reads back the boxes of a recording this writer made: where its length is kept, and how long its
// fragments run. Used to fill in the length when a recording finishes or is repaired.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>

#include "qor-core/errors.hpp"

#include <vector>

namespace qor::mux::scan {

struct MovieLayout {
  std::uint64_t mehd_value_offset = 0;  // file offset of the 64-bit length field
  std::uint32_t movie_timescale = 0;
  std::map<std::uint32_t, std::uint32_t> track_timescales;  // track_ID → its mdhd timescale
  std::map<std::uint32_t, std::uint64_t> track_skips;       // track_ID → media its edit list starts past
  std::map<std::uint32_t, std::uint64_t> edit_length_offsets;  // track_ID → file offset of its edit's 64-bit length
};

// The layout named by an initialisation segment (ftyp + moov, from offset 0 of the file); nullopt when
// it holds no 64-bit mehd or no movie timescale.
std::optional<MovieLayout> read_layout(std::span<const std::uint8_t> init);

// `track_time` in the movie timescale, rounded to nearest.
std::uint64_t to_movie_units(std::uint64_t track_time, std::uint32_t track_timescale, std::uint32_t movie_timescale);

// Reads the first `length` bytes of file `fd`: its layout and the movie length its fragments cover
// (the latest end of any track), in movie units. nullopt when the file has no place for the length; an
// error when a fragment claims more samples than the file can hold.
struct Scanned {
  MovieLayout layout;
  std::uint64_t length = 0;
};
core::Result<std::optional<Scanned>> scan_file(int fd, std::uint64_t length);

// The header of the top-level box at `at` in the first `length` bytes of file `fd`; nullopt when no
// whole box starts there (a header or a body cut off, or a size that cannot be).
struct BoxHeader {
  std::uint64_t size = 0;   // of the whole box; a box sized 0 runs to `length`
  std::size_t header = 0;   // 8, or 16 with a 64-bit size
  std::array<char, 4> type{};
};
core::Result<std::optional<BoxHeader>> read_box_header(int fd, std::uint64_t at, std::uint64_t length);

// How many of the first `length` bytes of file `fd` are whole top-level boxes; less than `length` when
// the file was cut inside a box.
core::Result<std::uint64_t> complete_length(int fd, std::uint64_t length);

// How many of the first `length` bytes of file `fd` are its header: the whole boxes from an ftyp at
// offset 0 up to and including the moov; 0 when the file does not start with an ftyp.
core::Result<std::uint64_t> init_length(int fd, std::uint64_t length);

// How much of the first `length` bytes of file `fd` a player can use, with no journal to say: the header
// and every whole fragment (a moof with the whole mdat after it) from its start on, up to the first box
// that is cut off or out of place; and how many fragments that is.
struct WholeFragments {
  std::uint64_t length = 0;
  std::uint32_t fragments = 0;
};
core::Result<WholeFragments> whole_fragments(int fd, std::uint64_t length);

// The value of the length field.
core::Result<std::uint64_t> read_length(int fd, const MovieLayout& layout);

// Writes `movie_units` into the length field and into every edit's length, in place.
core::Status write_length(int fd, const MovieLayout& layout, std::uint64_t movie_units);
// Writes `movie_units` into the edit length of track `track_id`, in place; nothing when it has none.
core::Status write_edit_length(int fd, const MovieLayout& layout, std::uint32_t track_id, std::uint64_t movie_units);

}  // namespace qor::mux::scan
