/*
 * Owns one GL texture name: blank allocates its storage, upload_rows fills it band by band, and
 * the destructor deletes it. Both put back the 2D binding they found, on failure too. Id zero
 * marks the empty state that a move or a release leaves behind.
 */
#include "qor-ui/desktop/texture.hpp"

#include <utility>

#include <GL/gl.h>

#include "qor-ui/desktop/window.hpp"

namespace qor::ui::window {

Texture::Texture(Texture&& other) noexcept
    : id_(std::exchange(other.id_, 0)), width_(std::exchange(other.width_, 0)),
      height_(std::exchange(other.height_, 0)) {}

Texture& Texture::operator=(Texture&& other) noexcept {
  if (this != &other) {
    // Deletes the texture held so far, whose id would otherwise be overwritten and leaked.
    release();
    id_ = std::exchange(other.id_, 0);
    width_ = std::exchange(other.width_, 0);
    height_ = std::exchange(other.height_, 0);
  }
  return *this;
}

Texture::~Texture() { release(); }

// Once the loop has ended, GLFW took the GL objects with it.
void Texture::release() {
  if (id_ != 0 && loop_running()) {
    const GLuint name = static_cast<GLuint>(id_);
    glDeleteTextures(1, &name);
  }
  id_ = 0;
}

std::optional<Texture> Texture::blank(std::uint32_t width, std::uint32_t height) {
  if (!loop_running() || width == 0 || height == 0) return std::nullopt;
  GLint previous = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
  GLuint name = 0;
  glGenTextures(1, &name);
  if (name == 0) return std::nullopt;
  glBindTexture(GL_TEXTURE_2D, name);
  // Only level 0 is made; GL's default minifying filter expects mipmaps and would leave the
  // texture incomplete.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(width), static_cast<GLsizei>(height), 0, GL_RGBA,
               GL_UNSIGNED_BYTE, nullptr);
  const bool failed = glGetError() != GL_NO_ERROR;
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
  if (failed) {
    glDeleteTextures(1, &name);
    return std::nullopt;
  }
  Texture t;
  t.id_ = name;
  t.width_ = width;
  t.height_ = height;
  return t;
}

bool Texture::upload_rows(std::uint32_t first_row, std::uint32_t rows, std::span<const std::uint8_t> rgba) {
  // Subtracting after the first test cannot wrap, where first_row + rows could: at height 100 and
  // first_row 90, up to 10 rows pass.
  if (id_ == 0 || !loop_running() || first_row > height_ || rows > height_ - first_row) return false;
  // Dividing avoids an overflowing product, and width_ is nonzero whenever id_ is. At width 3, 30
  // bytes hold 7 pixels, so 2 whole rows.
  if (rgba.size() / 4 / width_ < rows) return false;
  GLint previous = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(id_));
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, static_cast<GLint>(first_row), static_cast<GLsizei>(width_),
                  static_cast<GLsizei>(rows), GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  const bool failed = glGetError() != GL_NO_ERROR;
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
  return !failed;
}

}  // namespace qor::ui::window
