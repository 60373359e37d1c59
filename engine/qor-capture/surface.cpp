/*
 * Allocates zeroed memory for BGRA and NV12 pictures, copies packed pixels into it, and turns an
 * adapter's LUID into a device. The fallible BGRA functions check the size first and the byte
 * count second, and allocate or write only afterwards, so a refused upload leaves the texture as
 * it was. Copying a texture struct shares its block through the shared_ptr; the pixels are not
 * duplicated.
 */
#include "qor-capture/surface.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "qor-capture/enumerate.hpp"
#include "qor-core/log.hpp"

namespace qor::capture::surface {
namespace {

constexpr std::string_view kLog = "qor_capture::surface";
constexpr std::size_t kHugePage = std::size_t{2} << 20;

core::Status check_size(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return core::fail(core::EngineError::bad_config("材質尺寸不能為零"));
  return {};
}

// Widening the first factor makes the product 64-bit: 40000 × 40000 × 4 is 6,400,000,000, which
// would wrap in 32 bits. Extra input bytes are accepted.
core::Status check_length(std::uint32_t width, std::uint32_t height, std::size_t given) {
  const std::uint64_t needed = std::uint64_t{width} * height * 4;
  if (given < needed) {
    return core::fail(core::EngineError::bad_config(
        fmt::format("{} 的 BGRA 需要 {} 位元組，只給了 {}", core::Size{width, height}, needed, given)));
  }
  return {};
}

// Source rows are packed but texture rows lie a pitch apart, so they are copied one by one: at
// width 3 the source advances 12 bytes and the texture 64. Callers must have checked the length
// first.
void copy_rows(BgraTexture& texture, std::span<const std::uint8_t> pixels) {
  const std::size_t row_bytes = std::size_t{texture.width} * 4;
  for (std::uint32_t y = 0; y < texture.height; ++y) {
    std::memcpy(texture.row(y), pixels.data() + y * row_bytes, row_bytes);
  }
}

}  // namespace

AlignedBytes::AlignedBytes(std::size_t size) : size_(size) {
  // Pictures take megabytes: on huge pages their first touch costs a few faults instead of one per 4 KiB,
  // which is most of what a recording's first frame waits for.
  const bool huge = size >= kHugePage;
  const std::size_t align = huge ? kHugePage : 64;
  // std::aligned_alloc is given a multiple of the alignment: 100 bytes become 128, 3 MiB become 4
  // MiB. A size of zero still takes one unit, while size_ keeps the requested number.
  const std::size_t rounded = size == 0 ? align : (size + align - 1) / align * align;
  data_ = static_cast<std::uint8_t*>(std::aligned_alloc(align, rounded));
  if (!data_) throw std::bad_alloc();
  // The advice must precede the memset, whose writes are the first touch of the pages. Its result
  // is ignored because ordinary pages hold the data just as well.
  if (huge) madvise(data_, rounded, MADV_HUGEPAGE);
  std::memset(data_, 0, rounded);
}

AlignedBytes::AlignedBytes(std::uint8_t* data, std::size_t size, std::shared_ptr<void> owner)
    : data_(data), size_(size), owner_(std::move(owner)) {}

AlignedBytes::~AlignedBytes() {
  if (!owner_) std::free(data_);
}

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
  // Chroma has half the rows at the same pitch, since one Cb and one Cr byte serve two pixels
  // across: 64 × 4 takes 256 + 128 bytes.
  t.bytes = std::make_shared<AlignedBytes>(t.y_pitch * height + t.uv_pitch * (height / 2));
  return t;
}

core::Result<DevicePtr> create_device(core::Luid luid) {
  for (auto& adapter : enumerate::list_adapter_nodes()) {
    if (adapter.info.luid != luid) continue;
    auto device = std::make_shared<RenderDevice>();
    device->adapter_name = std::move(adapter.info.name);
    device->luid = luid;
    device->render_node = std::move(adapter.render_node);
    log::info(kLog, "繪圖裝置建立完成",
              {log::field("adapter", device->adapter_name), log::field("luid", core::debug_string(luid))});
    return DevicePtr(std::move(device));
  }
  return core::fail(core::EngineError::source_not_found(
      fmt::format("找不到 LUID {} 對應的顯卡", core::debug_string(luid))));
}

core::Result<BgraTexture> create_bgra_texture(const RenderDevice& device, std::uint32_t width, std::uint32_t height,
                                              std::span<const std::uint8_t> pixels) {
  if (auto ok = check_size(width, height); !ok) return core::fail(ok.error());
  if (auto ok = check_length(width, height, pixels.size()); !ok) return core::fail(ok.error());
  auto texture = create_dynamic_bgra_texture(device, width, height);
  if (texture) copy_rows(*texture, pixels);
  return texture;
}

core::Result<BgraTexture> create_dynamic_bgra_texture(const RenderDevice&, std::uint32_t width, std::uint32_t height) {
  if (auto ok = check_size(width, height); !ok) return core::fail(ok.error());
  return allocate_bgra(width, height);
}

core::Status upload_bgra(BgraTexture& texture, const RenderDevice&, std::span<const std::uint8_t> pixels) {
  // A default-constructed texture has size zero and a null block, so this check also keeps row()
  // from dereferencing null.
  if (auto ok = check_size(texture.width, texture.height); !ok) return ok;
  if (auto ok = check_length(texture.width, texture.height, pixels.size()); !ok) return ok;
  copy_rows(texture, pixels);
  return {};
}

}  // namespace qor::capture::surface
