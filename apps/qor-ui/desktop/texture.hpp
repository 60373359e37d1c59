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

  // A width × height texture of straight-alpha RGBA whose pixels are still to come (`upload_rows`: a big
  // picture goes up a band per frame); none when GL fails.
  static std::optional<Texture> blank(std::uint32_t width, std::uint32_t height);
  // Replaces `rows` rows from `first_row` on with the RGBA pixels of those rows; false when they do not
  // fit the texture, the pixels are too short or GL fails.
  bool upload_rows(std::uint32_t first_row, std::uint32_t rows, std::span<const std::uint8_t> rgba);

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
