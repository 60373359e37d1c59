/*
 * Builds nested MP4 boxes in one growing buffer without knowing their sizes in advance. begin()
 * puts the box's start on a stack and writes a zero size, the field writers append, and end() pops
 * the start and patches in the real size. Calls must therefore balance before take() gives the
 * buffer away.
 */
#include "qor-mux/boxes.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace qor::mux::boxes {

namespace {

[[noreturn]] void misuse(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void BoxWriter::begin(std::string_view type) {
  // The start is noted before the size field is written, so the size counts the eight header bytes
  // too: an empty box gets 8.
  stack_.push_back(buf_.size());
  u32(0);
  // Longer types are cut but shorter ones are not padded, so callers must pass four characters to
  // keep the header at eight bytes.
  text(type.substr(0, 4));
}

void BoxWriter::end() {
  if (stack_.empty()) misuse("end() 比 begin() 多");
  const std::size_t start = stack_.back();
  stack_.pop_back();
  patch_u32(start, static_cast<std::uint32_t>(buf_.size() - start));
}

void BoxWriter::begin_full(std::string_view type, std::uint8_t version, std::uint32_t flags) {
  begin(type);
  u8(version);
  u24(flags);
}

void BoxWriter::u16(std::uint16_t v) {
  buf_.push_back(static_cast<std::uint8_t>(v >> 8));
  buf_.push_back(static_cast<std::uint8_t>(v));
}

// The top eight bits of v are dropped.
void BoxWriter::u24(std::uint32_t v) {
  buf_.push_back(static_cast<std::uint8_t>(v >> 16));
  buf_.push_back(static_cast<std::uint8_t>(v >> 8));
  buf_.push_back(static_cast<std::uint8_t>(v));
}

void BoxWriter::u32(std::uint32_t v) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                             static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  buf_.insert(buf_.end(), b, b + 4);
}

void BoxWriter::u64(std::uint64_t v) {
  u32(static_cast<std::uint32_t>(v >> 32));
  u32(static_cast<std::uint32_t>(v));
}

void BoxWriter::write_matrix() {
  // The identity transform: 0x00010000 is 1.0 in 16.16 fixed point, and the last entry is 1.0 in
  // 2.30.
  for (std::uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) u32(v);
}

void BoxWriter::visual_sample_entry(std::string_view type, std::string_view config_type, std::uint32_t width,
                                    std::uint32_t height, std::string_view compressor,
                                    std::span<const std::uint8_t> config) {
  begin(type);
  zeros(6);
  u16(1);  // data_reference_index
  u16(0);
  u16(0);
  zeros(12);
  u16(static_cast<std::uint16_t>(width));
  u16(static_cast<std::uint16_t>(height));
  // Horizontal and vertical resolution, 72 dpi in 16.16 fixed point.
  u32(0x00480000);
  u32(0x00480000);
  u32(0);
  u16(1);  // frame_count
  // The name field is always 32 bytes: a length, the text and zeros. A 12-character name gets 19
  // zeros, so the configuration box starts at byte 86 whatever the name.
  const std::string_view name = compressor.substr(0, 31);
  u8(static_cast<std::uint8_t>(name.size()));
  text(name);
  zeros(31 - name.size());
  u16(0x0018);
  u16(0xFFFF);
  begin(config_type);
  bytes(config);
  end();
  end();
}

void BoxWriter::patch_u32(std::size_t offset, std::uint32_t v) {
  // The four bytes at offset must already be in the buffer.
  buf_[offset] = static_cast<std::uint8_t>(v >> 24);
  buf_[offset + 1] = static_cast<std::uint8_t>(v >> 16);
  buf_[offset + 2] = static_cast<std::uint8_t>(v >> 8);
  buf_[offset + 3] = static_cast<std::uint8_t>(v);
}

std::vector<std::uint8_t> BoxWriter::take() {
  if (!stack_.empty()) misuse("還有 " + std::to_string(stack_.size()) + " 個 box 沒有 end()");
  return std::move(buf_);
}

}  // namespace qor::mux::boxes
