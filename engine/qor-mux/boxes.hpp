#pragma once
// Big-endian MP4 box writer with 32-bit sizes. Misuse is a programming error and aborts.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qor::mux::boxes {

class BoxWriter {
 public:
  explicit BoxWriter(std::size_t capacity = 1024) { buf_.reserve(capacity); }

  // Opens a box: a size placeholder and the four-character type.
  void begin(std::string_view type);
  // Closes the innermost open box and fills in its size.
  void end();
  // A full box header: begin(type), then version (8 bits) and flags (24 bits).
  void begin_full(std::string_view type, std::uint8_t version, std::uint32_t flags);

  void u8(std::uint8_t v) { buf_.push_back(v); }
  void u16(std::uint16_t v);
  void u24(std::uint32_t v);
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void bytes(std::span<const std::uint8_t> b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  void text(std::string_view s) { buf_.insert(buf_.end(), s.begin(), s.end()); }
  void zeros(std::size_t n) { buf_.insert(buf_.end(), n, 0); }

  void write_matrix();
  // A whole visual sample entry with its configuration box (compressor name cut to 31 bytes).
  void visual_sample_entry(std::string_view type, std::string_view config_type, std::uint32_t width,
                           std::uint32_t height, std::string_view compressor, std::span<const std::uint8_t> config);

  // Overwrites a 32-bit field written earlier at `offset`.
  void patch_u32(std::size_t offset, std::uint32_t v);
  std::size_t size() const { return buf_.size(); }
  std::size_t open_boxes() const { return stack_.size(); }
  // The finished bytes; every box must have been closed.
  std::vector<std::uint8_t> take();

 private:
  std::vector<std::uint8_t> buf_;
  std::vector<std::size_t> stack_;
};

}  // namespace qor::mux::boxes
