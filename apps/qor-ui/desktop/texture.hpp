#pragma once
// A picture uploaded to the GL context the program's windows share, for ImGui to draw.

#include <cstdint>
#include <optional>
#include <span>

namespace qor::ui::window {

// A GL texture in the objects all windows share; made and released on the UI thread only.
class Texture {
 public:
  Texture() = default;
  Texture(Texture&& other) noexcept;
  Texture& operator=(Texture&& other) noexcept;
  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;
  ~Texture();

  // Uploads width × height straight-alpha RGBA pixels; none when the pixels are too short or GL fails.
  static std::optional<Texture> from_rgba(std::uint32_t width, std::uint32_t height,
                                          std::span<const std::uint8_t> rgba);

  // The id ImGui draws it by (ImTextureID); 0 when empty.
  std::uintptr_t id() const { return id_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

 private:
  std::uintptr_t id_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;

  void release();
};

}  // namespace qor::ui::window
