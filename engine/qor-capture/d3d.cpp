/*
 * Allocates zeroed, 64-byte-aligned memory and lays out BGRA and NV12 pictures in it.
 */
#include "qor-capture/d3d.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

namespace qor::capture::d3d {

AlignedBytes::AlignedBytes(std::size_t size) : size_(size) {
  // aligned_alloc wants a multiple of the alignment, so 65 bytes become 128; an empty request
  // still gets 64.
  const std::size_t rounded = (size + 63) / 64 * 64;
  data_ = static_cast<std::uint8_t*>(std::aligned_alloc(64, rounded == 0 ? 64 : rounded));
  if (!data_) throw std::bad_alloc();
  std::memset(data_, 0, rounded == 0 ? 64 : rounded);
}

AlignedBytes::~AlignedBytes() { std::free(data_); }

BgraTexture allocate_bgra(std::uint32_t width, std::uint32_t height) {
  BgraTexture t;
  t.width = width;
  t.height = height;
  t.pitch = aligned_pitch(std::size_t{width} * 4);
  t.bytes = std::make_shared<AlignedBytes>(t.pitch * height);
  return t;
}

Nv12Texture allocate_nv12(std::uint32_t width, std::uint32_t height) {
  Nv12Texture t;
  t.width = width;
  t.height = height;
  t.y_pitch = aligned_pitch(width);
  t.uv_pitch = t.y_pitch;
  // CbCr rows hold width / 2 byte pairs, so they share the Y pitch but need half the rows.
  t.bytes = std::make_shared<AlignedBytes>(t.y_pitch * height + t.uv_pitch * (height / 2));
  return t;
}

}  // namespace qor::capture::d3d
