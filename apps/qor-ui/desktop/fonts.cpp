#include "qor-ui/desktop/fonts.hpp"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <utility>

#include <fontconfig/fontconfig.h>

#include <imgui.h>
#include <imgui_freetype.h>
#include <imgui_internal.h>
#include <backends/imgui_impl_opengl3.h>

#include "qor-core/log.hpp"

namespace qor::ui::fonts {
namespace {

// Point sizes the interface draws text at. Each is baked at its own pixel size (times the desktop's
// scale), so no text is a resampled copy of another size.
constexpr float kDefaultPoints = 15.0f;  // the toolkit's own widgets
constexpr float kSansPoints[] = {kDefaultPoints, 10.0f, 10.5f, 11.0f, 12.0f, 13.0f, 20.0f};
constexpr float kMonoPoints[] = {12.0f, 34.0f};
// What is always baked: Latin-1 and general punctuation. Any other character is baked once it is met,
// from the sans face when it has it, else from the CJK face; baking whole blocks up front would cost
// start-up time for characters that are never shown.
constexpr ImWchar kLatinRanges[] = {0x0020, 0x00FF, 0x2000, 0x206F, 0};

bool in_latin_ranges(unsigned int c) {
  for (const ImWchar* r = kLatinRanges; r[0] != 0; r += 2) {
    if (c >= r[0] && c <= r[1]) return true;
  }
  return false;
}
// The CJK face spends more of its requested pixel height on line gap than DejaVu Sans does; at this ratio
// an ideograph stands as tall as a Latin ascender of the same point size.
constexpr float kCjkSizeRatio = 1.15f;

// The glyph set of the sans face and its CJK fallback, which grows with the texts the program meets.
struct CjkGlyphs {
  ImFontGlyphRangesBuilder used;
  std::unique_ptr<ImVector<ImWchar>> ranges;  // what the atlas was given
  bool dirty = false;                         // `used` holds characters the atlas lacks
};

// One baked face: a family at one point size.
struct SizedFont {
  float points = 0.0f;
  bool mono = false;
  ImFont* font = nullptr;
};

std::optional<std::string> fontconfig_file(const char* pattern_text, int* face = nullptr) {
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (!config) return std::nullopt;
  std::optional<std::string> found;
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(pattern_text));
  if (pattern) {
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    if (FcPattern* match = FcFontMatch(config, pattern, &result)) {
      FcChar8* file = nullptr;
      if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file) {
        found = reinterpret_cast<const char*>(file);
        int index = 0;
        if (face && FcPatternGetInteger(match, FC_INDEX, 0, &index) == FcResultMatch) *face = index;
      }
      FcPatternDestroy(match);
    }
    FcPatternDestroy(pattern);
  }
  FcConfigDestroy(config);
  return found;
}

// The file of a font family, only when fontconfig really has that family (not a substitute).
std::optional<std::string> family_file(const char* family, const char* wanted_file_part) {
  auto file = fontconfig_file(family);
  if (!file || file->find(wanted_file_part) == std::string::npos) return std::nullopt;
  return file;
}

ImTextureID as_tex_id(std::uint32_t name) { return reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(name)); }

}  // namespace

struct FontSet::Faces {
  std::unique_ptr<ImFontAtlas> atlas;
  std::optional<CjkGlyphs> cjk;
  std::optional<std::string> cjk_file;
  int cjk_face = 0;
  ImFont* mono = nullptr;
  std::vector<SizedFont> sized;
  bool stale = false;  // the atlas must be baked again before the next frame
};

namespace {
FontSet::Faces* g_faces = nullptr;  // those of the set that exists
}  // namespace

FontSet::FontSet() : faces_(std::make_unique<Faces>()) {
  faces_->atlas = std::make_unique<ImFontAtlas>();
  faces_->atlas->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  IM_ASSERT(g_faces == nullptr);
  g_faces = faces_.get();
}

FontSet::~FontSet() { g_faces = nullptr; }

ImFontAtlas* FontSet::atlas() const { return faces_->atlas.get(); }

// Every face of the interface: the sans family at each size (with the CJK face merged in for the
// characters met so far) and the monospace family at its sizes.
void FontSet::bake(float scale) {
  scale_ = scale;
  Faces& f = *faces_;
  ImFontAtlas* atlas = f.atlas.get();
  atlas->Clear();
  f.sized.clear();
  f.mono = nullptr;
  static const std::optional<std::string> sans = family_file("DejaVu Sans:style=Book", "DejaVuSans.ttf");
  static const std::optional<std::string> mono = family_file("DejaVu Sans Mono:style=Book", "DejaVuSansMono.ttf");
  auto add = [&](const std::optional<std::string>& file, const char* name, float points,
                 const ImWchar* ranges) -> ImFont* {
    ImFontConfig cfg;
    cfg.SizePixels = std::round(points * scale * 2.0f) / 2.0f;
    std::snprintf(cfg.Name, sizeof cfg.Name, "%s %.1f", name, static_cast<double>(points));
    ImFont* font = file ? atlas->AddFontFromFileTTF(file->c_str(), cfg.SizePixels, &cfg, ranges) : nullptr;
    return font ? font : atlas->AddFontDefault(&cfg);
  };
  for (float points : kSansPoints) {
    ImFont* font = add(sans, "DejaVuSans.ttf", points, f.cjk ? f.cjk->ranges->Data : kLatinRanges);
    if (f.cjk && f.cjk_file) {
      ImFontConfig cfg;
      cfg.MergeMode = true;
      cfg.DstFont = font;
      cfg.FontNo = f.cjk_face;
      std::snprintf(cfg.Name, sizeof cfg.Name, "%s", std::filesystem::path(*f.cjk_file).filename().c_str());
      atlas->AddFontFromFileTTF(f.cjk_file->c_str(), std::round(points * scale * kCjkSizeRatio), &cfg,
                                f.cjk->ranges->Data);
    }
    f.sized.push_back({points, false, font});
  }
  for (float points : kMonoPoints) {
    ImFont* font = add(mono, "DejaVuSansMono.ttf", points, atlas->GetGlyphRangesDefault());
    f.sized.push_back({points, true, font});
    if (points == 12.0f) f.mono = font;
  }
  f.stale = false;
}

void FontSet::rebuild_if_needed(float scale) {
  Faces& f = *faces_;
  if (scale != scale_) {
    scale_ = scale;
    f.stale = true;
  }
  if (f.cjk && f.cjk->dirty) {
    CjkGlyphs& glyphs = *f.cjk;
    glyphs.dirty = false;
    auto ranges = std::make_unique<ImVector<ImWchar>>();
    glyphs.used.BuildRanges(ranges.get());
    glyphs.ranges = std::move(ranges);
    f.stale = true;
  }
  if (!f.stale) return;
  const auto started = std::chrono::steady_clock::now();
  bake(scale_);
  if (texture_ == 0) return;  // not built yet: the first frame builds it
  ImGui_ImplOpenGL3_DestroyFontsTexture();
  ImGui_ImplOpenGL3_CreateFontsTexture();
  texture_ = static_cast<std::uint32_t>(reinterpret_cast<std::intptr_t>(f.atlas->TexID));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  log::debug("Quorin::theme", "字型重新烘焙",
             {log::field("ms", static_cast<std::int64_t>(ms.count())), log::field("atlas_width", f.atlas->TexWidth),
              log::field("atlas_height", f.atlas->TexHeight)});
}

void FontSet::adopt_first_texture(std::chrono::steady_clock::time_point frame_start) {
  if (texture_ != 0) return;
  texture_ = static_cast<std::uint32_t>(reinterpret_cast<std::intptr_t>(faces_->atlas->TexID));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - frame_start);
  log::debug("Quorin::theme", "字型首次烘焙", {log::field("ms", static_cast<std::int64_t>(ms.count()))});
}

void FontSet::bind_texture() { faces_->atlas->SetTexID(as_tex_id(texture_)); }

bool FontSet::lacks_glyphs() const { return faces_->cjk && faces_->cjk->dirty; }

ImFont* mono_font() { return g_faces ? g_faces->mono : nullptr; }

ImFont* font_at(float points, bool mono) {
  if (!g_faces || g_faces->sized.empty()) {
    if (!ImGui::GetCurrentContext()) return nullptr;
    return ImGui::GetFont() ? ImGui::GetFont() : ImGui::GetDefaultFont();  // outside a frame too
  }
  ImFont* best = nullptr;
  float best_gap = FLT_MAX;
  for (const SizedFont& f : g_faces->sized) {
    const float gap = std::fabs(f.points - points);
    if (f.mono == mono && gap < best_gap) {
      best = f.font;
      best_gap = gap;
    }
  }
  return best;
}

std::optional<std::string> install_cjk_font(const std::vector<std::string_view>& texts) {
  if (!g_faces) return std::nullopt;
  int face = 0;
  auto file = fontconfig_file("Noto Sans CJK TC:style=Regular", &face);
  if (!file || file->find("NotoSansCJK") == std::string::npos) return std::nullopt;
  std::error_code ec;
  if (std::filesystem::file_size(*file, ec) == 0 || ec) return std::nullopt;

  CjkGlyphs& glyphs = g_faces->cjk.emplace();
  glyphs.used.AddRanges(kLatinRanges);
  for (auto text : texts) glyphs.used.AddText(text.data(), text.data() + text.size());
  glyphs.ranges = std::make_unique<ImVector<ImWchar>>();
  glyphs.used.BuildRanges(glyphs.ranges.get());
  g_faces->cjk_file = *file;
  g_faces->cjk_face = face;
  g_faces->stale = true;
  return std::filesystem::path(*file).filename().string();
}

void add_glyph_texts(const std::vector<std::string_view>& texts) {
  for (auto text : texts) add_glyph_text(text);
}

void add_glyph_text(std::string_view text) {
  if (!g_faces || !g_faces->cjk) return;
  CjkGlyphs& glyphs = *g_faces->cjk;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    unsigned int c = 0;
    const int n = ImTextCharFromUtf8(&c, p, end);
    if (n <= 0) break;
    p += n;
    if (c >= 0x80 && c <= IM_UNICODE_CODEPOINT_MAX && !in_latin_ranges(c) && !glyphs.used.GetBit(c)) {
      glyphs.used.AddChar(static_cast<ImWchar>(c));
      glyphs.dirty = true;
    }
  }
}

}  // namespace qor::ui::fonts
