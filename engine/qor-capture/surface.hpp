#pragma once
// The capture pipeline's "device": here plain CPU memory. A device names its adapter (the software
// adapter "CPU" or a DRM render node, whose VAAPI display a hardware encoder opens); textures are
// top-down buffers with 64-byte aligned rows.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "qor-core/errors.hpp"
#include "qor-core/frame.hpp"

namespace qor::capture::surface {

// A zero-filled byte block whose start is 64-byte aligned.
class AlignedBytes {
 public:
  explicit AlignedBytes(std::size_t size);
  // Memory that `owner` holds (a shared-memory segment): kept alive as long as this block, never freed by it.
  AlignedBytes(std::uint8_t* data, std::size_t size, std::shared_ptr<void> owner);
  ~AlignedBytes();
  AlignedBytes(const AlignedBytes&) = delete;
  AlignedBytes& operator=(const AlignedBytes&) = delete;
  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::shared_ptr<void> owner_;
};

// Row pitch for `width_bytes` rounded up to 64.
constexpr std::size_t aligned_pitch(std::size_t width_bytes) { return (width_bytes + 63) / 64 * 64; }

struct RenderDevice {
  std::string adapter_name;
  core::Luid luid;
  // Path of the DRM render node ("/dev/dri/renderD128"); empty for the software adapter.
  std::string render_node;
};
using DevicePtr = std::shared_ptr<const RenderDevice>;

// A BGRA picture: width × height pixels, B, G, R, A bytes, rows `pitch` bytes apart.
struct BgraTexture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t pitch = 0;
  std::shared_ptr<AlignedBytes> bytes;

  std::uint8_t* row(std::uint32_t y) { return bytes->data() + y * pitch; }
  const std::uint8_t* row(std::uint32_t y) const { return bytes->data() + y * pitch; }
};

// An NV12 picture: a Y plane of width × height and an interleaved CbCr plane of width × height/2.
struct Nv12Texture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t y_pitch = 0;
  std::size_t uv_pitch = 0;
  std::shared_ptr<AlignedBytes> bytes;  // Y plane, then the CbCr plane at `uv_offset()`

  std::size_t uv_offset() const { return y_pitch * height; }
  std::uint8_t* y_plane() { return bytes->data(); }
  const std::uint8_t* y_plane() const { return bytes->data(); }
  std::uint8_t* uv_plane() { return bytes->data() + uv_offset(); }
  const std::uint8_t* uv_plane() const { return bytes->data() + uv_offset(); }
};

// An empty (zeroed) BGRA texture; no size checks (internal use by sources and the compositor).
BgraTexture allocate_bgra(std::uint32_t width, std::uint32_t height);
// An NV12 texture; width and height must be even.
Nv12Texture allocate_nv12(std::uint32_t width, std::uint32_t height);

// Opens the pipeline's device on the adapter with this LUID; SourceNotFound when no adapter has it.
core::Result<DevicePtr> create_device(core::Luid luid);
// A texture holding the first width × height × 4 bytes of `pixels` (top-down BGRA, no row gaps).
core::Result<BgraTexture> create_bgra_texture(const RenderDevice& device, std::uint32_t width, std::uint32_t height,
                                              std::span<const std::uint8_t> pixels);
// An empty texture meant to be rewritten every frame through `upload_bgra`.
core::Result<BgraTexture> create_dynamic_bgra_texture(const RenderDevice& device, std::uint32_t width,
                                                      std::uint32_t height);
// Replaces the whole content of `texture`; on failure the texture is untouched.
core::Status upload_bgra(BgraTexture& texture, const RenderDevice& device, std::span<const std::uint8_t> pixels);

}  // namespace qor::capture::surface
