#include "qor-ui/desktop/fonts.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "qor-encode/caps.hpp"
#include "qor-ui/desktop/gui_loop_test.hpp"
#include "qor-ui/desktop/window.hpp"
#include "qor-ui/model/repair.hpp"
#include "qor-ui/widgets/theme.hpp"

namespace qor::ui::fonts {
namespace {

using testing::Scripted;
using testing::small_window;
using window::Application;
using window::GuiHandle;
using window::run;

// The free functions reach a set only while it exists; its faces are baked at points × its scale, and the
// one nearest in size is chosen.
TEST(FontSet, FacesAreReachedOnlyWhileTheSetExists) {
  EXPECT_EQ(mono_font(), nullptr);
  EXPECT_FALSE(install_cjk_font({"錄影"}));
  {
    FontSet set;
    set.bake(2.0f);
    ASSERT_TRUE(set.atlas()->Build());
    EXPECT_FLOAT_EQ(set.scale(), 2.0f);
    ImFont* sans12 = font_at(12.0f);
    ASSERT_NE(sans12, nullptr);
    EXPECT_FLOAT_EQ(sans12->FontSize, 24.0f);
    EXPECT_EQ(font_at(11.9f), sans12);
    EXPECT_NE(font_at(12.0f, true), sans12);
    EXPECT_EQ(font_at(12.0f, true), mono_font());
  }
  EXPECT_EQ(mono_font(), nullptr);
  add_glyph_text("鑫");  // no set: nothing to grow
}

// What an atlas holds once built: its faces (size and characters) and its pixels.
struct AtlasContents {
  int width = 0;
  int height = 0;
  std::vector<std::pair<float, std::vector<unsigned int>>> faces;
  std::vector<unsigned char> pixels;
  bool operator==(const AtlasContents&) const = default;
};

AtlasContents contents_of(ImFontAtlas& atlas) {
  unsigned char* pixels = nullptr;
  AtlasContents out;
  atlas.GetTexDataAsAlpha8(&pixels, &out.width, &out.height);
  out.pixels.assign(pixels, pixels + std::size_t(out.width) * std::size_t(out.height));
  for (const ImFont* font : atlas.Fonts) {
    std::vector<unsigned int> chars;
    for (const ImFontGlyph& g : font->Glyphs) chars.push_back(g.Codepoint);
    out.faces.emplace_back(font->FontSize, std::move(chars));
  }
  return out;
}

// The first bake runs on a worker while the window is made, and holds exactly what the first frame baked
// on the UI thread before: the same faces, characters and pixels. It is built ahead only for the scale the
// window turns out to have; for another scale, or when no scale was ever told (GLFW did not start), the UI
// thread bakes as before. Either way the application's own font install afterwards finds every character
// in place, so the first frame is neither thrown away nor baked again.
TEST(FontSet, FirstBakeOnAWorkerHoldsWhatTheFirstFrameWouldBake) {
  const std::vector<std::string_view> texts = {"Start recording", "開始錄影", "主螢幕 — · × ：（）", "Ünïcode"};
  struct Case {
    const char* name;
    std::optional<float> told;  // the scale the worker is told
    float window;               // the window's own
    bool built_ahead;
  };
  const Case cases[] = {
      {"same scale", 1.5f, 1.5f, true},
      {"window at another scale", 1.0f, 2.0f, false},
      {"no scale told", std::nullopt, 1.5f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AtlasContents before;  // the first frame's bake on the UI thread, step by step as the program did it
    {
      FontSet set;
      set.bake(c.window);
      ASSERT_TRUE(install_cjk_font(texts)) << "NotoSansCJK-Regular.ttc is part of the test machine";
      set.rebuild_if_needed(c.window);
      before = contents_of(*set.atlas());
    }
    FontSet set;
    set.start_first_bake(texts);
    if (c.told) set.first_bake_scale(*c.told);
    set.finish_first_bake(c.window);
    EXPECT_EQ(set.atlas()->IsBuilt(), c.built_ahead);
    EXPECT_FLOAT_EQ(set.scale(), c.window);
    EXPECT_TRUE(install_cjk_font(texts));
    EXPECT_FALSE(set.lacks_glyphs());
    const AtlasContents after = contents_of(*set.atlas());
    EXPECT_EQ(after.faces, before.faces);
    EXPECT_EQ(after.width, before.width);
    EXPECT_EQ(after.height, before.height);
    EXPECT_TRUE(after.pixels == before.pixels) << "the same faces rasterised differently";
  }
}

// A set dropped while its first bake still waits for a scale (the window could not be made) ends the
// worker instead of waiting for it forever.
TEST(FontSet, ASetDroppedBeforeItsScaleEndsTheFirstBake) {
  FontSet set;
  set.start_first_bake({"錄影"});
}

TEST(Fonts, CharactersMetAtRunTimeJoinTheFont) {
  REQUIRE_DISPLAY();
  bool before = true, after = false;
  std::optional<std::string> font;
  auto error = run(small_window(), [&](GuiHandle gui) -> std::unique_ptr<Application> {
    font = install_cjk_font({"錄影"});
    return std::make_unique<Scripted>([&, gui](int frame) {
      gui.request_repaint();
      constexpr ImWchar kRare = 0x946B;  // 鑫, in no interface text
      if (frame == 0) {
        before = ImGui::GetFont()->FindGlyphNoFallback(kRare) != nullptr;
        EXPECT_NE(ImGui::GetFont()->FindGlyphNoFallback(0x9304), nullptr);  // 錄, given at start
        add_glyph_texts({"/home/鑫"});
      }
      if (frame == 1) {
        after = ImGui::GetFont()->FindGlyphNoFallback(kRare) != nullptr;
        ImGui::Begin("text");
        ImGui::TextUnformatted("鑫");
        ImGui::End();
        return true;
      }
      return false;
    });
  });
  ASSERT_FALSE(error) << *error;
  ASSERT_TRUE(font) << "NotoSansCJK-Regular.ttc is part of the test machine";
  EXPECT_FALSE(before);
  EXPECT_TRUE(after);
}

// Texts the program composes at run time (engine errors, the crash-repair toast) carry characters no
// interface text has. Drawing them is enough: by the next frame every character has its glyph in each
// face it was drawn with, and the frame that lacked them is redrawn without waiting for input.
TEST(Fonts, DrawnTextsHaveTheirGlyphsByTheFrameShown) {
  REQUIRE_DISPLAY();
  using core::Codec;
  using core::EncoderBackend;
  const std::vector<std::string> texts = {
      encode::caps::no_encoder_error(Codec::Hevc, EncoderBackend::Software).to_string(),
      encode::caps::no_encoder_error(Codec::Av1, EncoderBackend::Auto).to_string(),
      encode::caps::no_encoder_error(Codec::Hevc, EncoderBackend::Hardware).to_string(),
      repair::toast_text(repair::RepairTotals{2, 1536}, i18n::Lang::ZhHant).value_or("?"),
      "/home/使用者/影片/Quorin_鑫.mp4",
  };
  std::vector<std::string> missing;
  int drawn_at = -1, checked_at = -1;
  std::optional<std::string> font;
  auto error = run(small_window(), [&](GuiHandle) -> std::unique_ptr<Application> {
    font = install_cjk_font({"錄影"});
    return std::make_unique<Scripted>([&](int frame) {
      if (frame == 2) {
        drawn_at = frame;
        ImGui::Begin("texts");
        for (const auto& t : texts) {
          theme::label(t, 12.0f, theme::TEXT);
          theme::label(t, 10.5f, theme::DIM);
        }
        ImGui::End();
        return false;
      }
      if (frame < 3) return false;
      checked_at = frame;
      for (const auto& t : texts) {
        for (const float size : {12.0f, 10.5f}) {
          const ImFont* face = theme::font_for(size);
          for (const char* p = t.data(); p < t.data() + t.size();) {
            unsigned int c = 0;
            p += ImTextCharFromUtf8(&c, p, t.data() + t.size());
            if (c > ' ' && !face->FindGlyphNoFallback(static_cast<ImWchar>(c))) {
              missing.push_back(std::to_string(size) + ": " + std::string(1, '?') + std::to_string(c));
            }
          }
        }
      }
      return true;
    });
  });
  ASSERT_FALSE(error) << *error;
  ASSERT_TRUE(font) << "NotoSansCJK-Regular.ttc is part of the test machine";
  EXPECT_EQ(checked_at, drawn_at + 1);
  EXPECT_TRUE(missing.empty()) << missing.size() << " missing, first " << missing.front();
}

// Chinese and Latin text of one size stand alike: an ideograph is never shorter than a Latin capital, and
// no more than its full body taller (ideographs fill more of the em than capitals do).
TEST(Fonts, ChineseAndLatinOfOneSizeStandAlike) {
  REQUIRE_DISPLAY();
  std::vector<std::pair<float, float>> heights;  // (ideograph, capital) per size
  auto error = run(small_window(), [&](GuiHandle) -> std::unique_ptr<Application> {
    install_cjk_font({"錄影"});
    return std::make_unique<Scripted>([&](int frame) {
      if (frame < 1) return false;
      for (const float size : {10.0f, 12.0f, 20.0f}) {
        const ImFont* face = theme::font_for(size);
        const ImFontGlyph* cjk = face->FindGlyphNoFallback(0x9304);  // 錄
        const ImFontGlyph* latin = face->FindGlyphNoFallback('H');
        if (cjk && latin) heights.emplace_back(cjk->Y1 - cjk->Y0, latin->Y1 - latin->Y0);
      }
      return true;
    });
  });
  ASSERT_FALSE(error) << *error;
  ASSERT_EQ(heights.size(), 3u);
  for (const auto& [ideograph, capital] : heights) {
    EXPECT_GE(ideograph, capital) << ideograph << " vs " << capital;
    EXPECT_LE(ideograph, capital * 1.75f) << ideograph << " vs " << capital;
  }
}

}  // namespace
}  // namespace qor::ui::fonts
