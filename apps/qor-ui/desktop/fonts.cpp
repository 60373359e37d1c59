#include "qor-ui/desktop/fonts.hpp"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <future>
#include <utility>

#include <imgui.h>
#include <imgui_freetype.h>
#include <imgui_internal.h>
#include <backends/imgui_impl_opengl3.h>

#include "qor-core/log.hpp"
#include "qor-core/thread.hpp"
#include "qor-ui/desktop/font_file.hpp"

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

// The characters met beyond the Latin ranges, which the atlas grows with.
struct Glyphs {
  ImFontGlyphRangesBuilder used;
  std::unique_ptr<ImVector<ImWchar>> ranges;  // what the atlas was given
  bool dirty = false;                         // `used` holds characters the atlas lacks
  bool cjk = false;                           // one of them is in the CJK blocks
};

// From here on Unicode holds the CJK blocks (radicals, kana, hangul, ideographs, full-width forms); what
// lies below, the sans face has or no face of ours has.
constexpr unsigned int kFirstCjk = 0x2E80;

// One baked face: a family at one point size.
struct SizedFont {
  float points = 0.0f;
  bool mono = false;
  ImFont* font = nullptr;
};

// The CJK face: where it is, and its bytes once a character needed them.
struct CjkFace {
  font_file::FoundFace found;
  std::optional<font_file::MappedFile> data;
};

ImTextureID as_tex_id(std::uint32_t name) { return reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(name)); }

}  // namespace

struct FontSet::Faces {
  std::unique_ptr<ImFontAtlas> atlas;
  Glyphs glyphs;
  // The files of the two families, mapped at the first bake and shared by every size from then on.
  std::optional<font_file::MappedFile> sans;
  std::optional<font_file::MappedFile> mono_file;
  bool files_looked_up = false;
  std::optional<CjkFace> cjk;  // installed
  ImFont* mono = nullptr;
  std::vector<SizedFont> sized;
  bool stale = false;  // the atlas must be baked again before the next frame
};

namespace {
FontSet::Faces* g_faces = nullptr;  // those of the set that exists

std::optional<font_file::MappedFile> map_family(const char* pattern, std::string_view file_part) {
  const auto found = font_file::find(pattern, file_part);
  return found ? font_file::MappedFile::open(found->path) : std::nullopt;
}

// The two families' files, looked up and mapped on first need.
void look_up_files(FontSet::Faces& f) {
  if (f.files_looked_up) return;
  f.files_looked_up = true;
  f.sans = map_family("DejaVu Sans:style=Book", "DejaVuSans.ttf");
  f.mono_file = map_family("DejaVu Sans Mono:style=Book", "DejaVuSansMono.ttf");
}

// Characters met since the last bake go into the ranges the next bake gives the atlas.
void take_met_glyphs(FontSet::Faces& f) {
  Glyphs& glyphs = f.glyphs;
  if (!glyphs.dirty) return;
  glyphs.dirty = false;
  auto ranges = std::make_unique<ImVector<ImWchar>>();
  glyphs.used.BuildRanges(ranges.get());
  glyphs.ranges = std::move(ranges);
  f.stale = true;
}

// Adds a face whose bytes stay ours. Dear ImGui 1.86 copies bytes it is told it does not own, once per
// size; handed over as its own and taken back at once, they are shared instead of copied. This leans on
// that version's insides (the copy is made at the call, the flag is read again only when the atlas frees
// its fonts): another version may copy later or free what it believes it owns.
static_assert(IMGUI_VERSION_NUM == 18600, "add_shared relies on how Dear ImGui 1.86 owns font bytes; check it anew");
ImFont* add_shared(ImFontAtlas& atlas, const font_file::MappedFile& file, float pixels, ImFontConfig cfg,
                   const ImWchar* ranges) {
  cfg.FontDataOwnedByAtlas = true;
  ImFont* font = atlas.AddFontFromMemoryTTF(file.data(), static_cast<int>(file.size()), pixels, &cfg, ranges);
  atlas.ConfigData.back().FontDataOwnedByAtlas = false;
  return font;
}

// A face of `file` (or the toolkit's own font without one) at `points` × `scale`, sharing the file's bytes.
ImFont* add_face(ImFontAtlas& atlas, const std::optional<font_file::MappedFile>& file, const char* name,
                 float points, float scale, const ImWchar* ranges) {
  ImFontConfig cfg;
  cfg.SizePixels = std::round(points * scale * 2.0f) / 2.0f;
  std::snprintf(cfg.Name, sizeof cfg.Name, "%s %.1f", name, static_cast<double>(points));
  if (!file) return atlas.AddFontDefault(&cfg);
  ImFont* font = add_shared(atlas, *file, cfg.SizePixels, cfg, ranges);
  return font ? font : atlas.AddFontDefault(&cfg);
}

// The CJK face merged into `font` for the characters the sans face lacks; its file is mapped on first use.
void merge_cjk(ImFontAtlas& atlas, CjkFace& cjk, ImFont* font, float points, float scale, const ImWchar* ranges) {
  if (!cjk.data) cjk.data = font_file::MappedFile::open(cjk.found.path);
  if (!cjk.data) return;
  ImFontConfig cfg;
  cfg.MergeMode = true;
  cfg.DstFont = font;
  cfg.FontNo = cjk.found.index;
  std::snprintf(cfg.Name, sizeof cfg.Name, "%s", std::filesystem::path(cjk.found.path).filename().c_str());
  add_shared(atlas, *cjk.data, std::round(points * scale * kCjkSizeRatio), cfg, ranges);
}

}  // namespace

FontSet::FontSet() : faces_(std::make_unique<Faces>()) {
  faces_->atlas = std::make_unique<ImFontAtlas>();
  faces_->atlas->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  faces_->glyphs.used.AddRanges(kLatinRanges);
  faces_->glyphs.ranges = std::make_unique<ImVector<ImWchar>>();
  faces_->glyphs.used.BuildRanges(faces_->glyphs.ranges.get());
  IM_ASSERT(g_faces == nullptr);
  g_faces = faces_.get();
}

FontSet::~FontSet() {
  join_first_bake();
  // The atlas points into the mapped files: it goes first.
  faces_->atlas.reset();
  g_faces = nullptr;
}

ImFontAtlas* FontSet::atlas() const { return faces_->atlas.get(); }

// Every face of the interface: the sans family at each size (with the CJK face merged in once a CJK
// character was met) and the monospace family at its sizes.
void FontSet::bake(float scale) {
  scale_ = scale;
  Faces& f = *faces_;
  ImFontAtlas* atlas = f.atlas.get();
  atlas->Clear();
  f.sized.clear();
  f.mono = nullptr;
  look_up_files(f);
  const ImWchar* ranges = f.glyphs.ranges->Data;
  for (float points : kSansPoints) {
    ImFont* font = add_face(*atlas, f.sans, "DejaVuSans.ttf", points, scale, ranges);
    if (f.cjk && f.glyphs.cjk) merge_cjk(*atlas, *f.cjk, font, points, scale, ranges);
    f.sized.push_back({points, false, font});
  }
  for (float points : kMonoPoints) {
    ImFont* font = add_face(*atlas, f.mono_file, "DejaVuSansMono.ttf", points, scale, atlas->GetGlyphRangesDefault());
    f.sized.push_back({points, true, font});
    if (points == 12.0f) f.mono = font;
  }
  f.stale = false;
}

struct FontSet::FirstBake {
  core::NamedThread worker;
  std::promise<float> scale;  // 0: none, build nothing
  bool scale_told = false;
};

void FontSet::start_first_bake(std::vector<std::string_view> texts) {
  IM_ASSERT(ImGui::GetCurrentContext() == nullptr && !first_bake_);
  auto first = std::make_unique<FirstBake>();
  // Shared: the thread's body must be copyable.
  std::shared_future<float> scale = first->scale.get_future().share();
  auto worker = core::NamedThread::spawn("qor-fonts", [this, texts = std::move(texts), scale] {
    Faces& f = *faces_;
    look_up_files(f);
    static_cast<void>(install_cjk_font(texts));
    take_met_glyphs(f);
    const float pixels_per_point = scale.get();
    if (pixels_per_point <= 0.0f) return;
    bake(pixels_per_point);
    // Rasterised and turned into the renderer's RGBA here: the renderer's first frame only uploads it.
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    f.atlas->GetTexDataAsRGBA32(&pixels, &width, &height);
  });
  if (!worker) {
    log::warn("Quorin::theme", "無法在背景烘焙字型", {log::field("error", worker.error().to_string())});
    return;
  }
  first->worker = std::move(*worker);
  first_bake_ = std::move(first);
}

void FontSet::first_bake_scale(float scale) {
  if (!first_bake_ || first_bake_->scale_told) return;
  first_bake_->scale_told = true;
  first_bake_->scale.set_value(scale);
}

void FontSet::join_first_bake() {
  if (!first_bake_) return;
  first_bake_scale(0.0f);
  first_bake_->worker.join();
  first_bake_.reset();
}

void FontSet::finish_first_bake(float scale) {
  const auto started = std::chrono::steady_clock::now();
  join_first_bake();
  const bool ahead = faces_->atlas->IsBuilt() && scale == scale_;
  if (!ahead) bake(scale);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  log::debug("Quorin::theme", "字型已備妥",
             {log::field("built_ahead", ahead), log::field("waited_ms", static_cast<std::int64_t>(ms.count()))});
}

void FontSet::rebuild_if_needed(float scale) {
  Faces& f = *faces_;
  if (scale != scale_) {
    scale_ = scale;
    f.stale = true;
  }
  take_met_glyphs(f);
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

bool FontSet::lacks_glyphs() const { return faces_->glyphs.dirty; }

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
  if (g_faces->cjk) {
    // Installed already (by the first bake): only the texts are new.
    add_glyph_texts(texts);
    return std::filesystem::path(g_faces->cjk->found.path).filename().string();
  }
  auto found = font_file::find("Noto Sans CJK TC:style=Regular", "NotoSansCJK");
  std::error_code ec;
  if (!found || std::filesystem::file_size(found->path, ec) == 0 || ec) return std::nullopt;
  g_faces->cjk = CjkFace{std::move(*found), std::nullopt};
  add_glyph_texts(texts);
  // Characters met before the font was there may be some it has.
  if (g_faces->glyphs.cjk) g_faces->stale = true;
  return std::filesystem::path(g_faces->cjk->found.path).filename().string();
}

void add_glyph_texts(const std::vector<std::string_view>& texts) {
  for (auto text : texts) add_glyph_text(text);
}

void add_glyph_text(std::string_view text) {
  if (!g_faces) return;
  Glyphs& glyphs = g_faces->glyphs;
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
      glyphs.cjk = glyphs.cjk || c >= kFirstCjk;
    }
  }
}

}  // namespace qor::ui::fonts
