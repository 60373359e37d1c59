#pragma once
// The faces every window of the desktop program draws text with: one Dear ImGui font atlas, baked from the
// fonts fontconfig finds (DejaVu Sans and Sans Mono, Noto Sans CJK as the fallback for other scripts) at
// the point sizes the interface uses, and grown with the characters the program meets at run time. Each
// file is mapped once and shared by all its sizes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ImFont;
struct ImFontAtlas;

namespace qor::ui::fonts {

// The atlas all ImGui contexts share and the faces baked into it. While one exists, the free functions
// below read and grow it; at most one exists at a time. UI thread only.
class FontSet {
 public:
  FontSet();
  ~FontSet();
  FontSet(const FontSet&) = delete;
  FontSet& operator=(const FontSet&) = delete;

  // The shared atlas, for making ImGui contexts on it.
  ImFontAtlas* atlas() const;
  // Screen pixels per point the faces are baked at.
  float scale() const { return scale_; }

  // Bakes every face at `scale` pixels per point. Between frames only.
  void bake(float scale);

  // The first bake, on a worker while the window and its GL context are made (each takes a good part of
  // a second with a software renderer). `start_first_bake` looks the font files up, installs the CJK face
  // (as `install_cjk_font` does) and meets `texts`, whose strings must outlive the bake; once
  // `first_bake_scale` tells the pixels per point, it bakes and builds the atlas, so the first frame only
  // hands it to the renderer. From the start until `finish_first_bake` has returned nothing may use the
  // set, and no Dear ImGui context may exist: the toolkit counts every allocation in the current context.
  // Does nothing (and the first bake is `finish_first_bake`'s) when no thread can be started.
  void start_first_bake(std::vector<std::string_view> texts);
  void first_bake_scale(float scale);
  // Waits for the first bake; the faces are then baked at `scale`, built already when the first bake was
  // for that scale. Without a first bake under way, the same as `bake(scale)`.
  void finish_first_bake(float scale);
  // Bakes the atlas again when characters were met or `scale` differs from the one baked, and gives the
  // renderer its new texture; between frames, with the main context current.
  void rebuild_if_needed(float scale);

  // The renderer makes the atlas's texture in the main context's first frame (begun at `frame_start`);
  // every context draws with that one from then on. No effect once the texture is known.
  void adopt_first_texture(std::chrono::steady_clock::time_point frame_start);
  // The GL name of the shared texture; 0 before the first frame.
  std::uint32_t texture() const { return texture_; }
  // Points the atlas at the shared texture again (a context's renderer may have put its own there).
  void bind_texture();

  // True when a frame drew text whose characters the atlas lacks: such a frame is not shown, and the
  // next one, drawn after the atlas took them, follows at once.
  bool lacks_glyphs() const;

  // The baked faces and the glyphs met so far; the free functions below reach them too.
  struct Faces;

 private:
  // Waits for the first bake's worker, telling it no scale when none was told (it then builds nothing).
  void join_first_bake();

  std::unique_ptr<Faces> faces_;
  float scale_ = 1.0f;
  std::uint32_t texture_ = 0;
  struct FirstBake;
  std::unique_ptr<FirstBake> first_bake_;  // while a first bake's worker may run
};

// The monospace font of the shared atlas at 12 points, null before the loop runs.
ImFont* mono_font();

// The face of the shared atlas baked nearest to `points` (sans or monospace family); text drawn with it
// at `points` is sharp. Before the loop runs: the current ImGui font, or null.
ImFont* font_at(float points, bool mono = false);

// Makes the CJK fallback font (fontconfig's NotoSansCJK-Regular.ttc, face 3) available to the shared atlas,
// merged into the sans faces, and meets the characters of `texts`. Its file is mapped, and its glyphs
// baked, only once a character of the CJK blocks has been met. Returns the file's name; none when no file
// counts.
std::optional<std::string> install_cjk_font(const std::vector<std::string_view>& texts);

// Makes sure the faces can draw every character of `texts` (names met at run time); the atlas is
// rebuilt before the next frame when characters were missing.
// A frame that met new characters is not shown: the next one, drawn with them, follows at once.
void add_glyph_texts(const std::vector<std::string_view>& texts);
void add_glyph_text(std::string_view text);

}  // namespace qor::ui::fonts
