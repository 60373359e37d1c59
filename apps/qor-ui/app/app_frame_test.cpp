// The application's frames in the real window loop: what a user sees frame by frame.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "qor-ui/app/app.hpp"
#include "qor-ui/desktop/fonts.hpp"
#include "qor-ui/desktop/gui_loop_test.hpp"
#include "qor-ui/testing/test_env.hpp"

// Last: Xlib's macros clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace qor::ui::app {
namespace {

namespace fs = std::filesystem;

// The application driven by the loop, with a test's step before each of its frames.
class Driven final : public window::Application {
 public:
  Driven(std::unique_ptr<App> app, std::function<bool(App&, int)> step) : app_(std::move(app)), step_(std::move(step)) {}
  void update() override {
    if (step_(*app_, frames_++)) glfwSetWindowShouldClose(glfwGetCurrentContext(), GLFW_TRUE);
    app_->update();
  }
  void on_exit() override { app_->on_exit(); }

 private:
  std::unique_ptr<App> app_;
  std::function<bool(App&, int)> step_;
  int frames_ = 0;
};

// The title an X window shows (_NET_WM_NAME).
std::string x_title(unsigned long w) {
  auto* dpy = static_cast<Display*>(window::x11_display());
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(dpy, "UTF8_STRING", False), &type, &format, &count, &after, &data) == Success &&
      data) {
    title.assign(reinterpret_cast<const char*>(data), count);
  }
  if (data) XFree(data);
  return title;
}

// Every character of `lang`'s texts that a sans face lacks.
std::vector<std::string> missing_glyphs(i18n::Lang lang) {
  std::vector<std::string> missing;
  for (std::size_t id = 0; id < i18n::kTextCount; ++id) {
    const std::string_view text = i18n::tr(lang, static_cast<Text>(id));
    for (const float points : {10.0f, 12.0f, 15.0f}) {
      const ImFont* face = fonts::font_at(points);
      for (const char* p = text.data(); p < text.data() + text.size();) {
        unsigned int c = 0;
        p += ImTextCharFromUtf8(&c, p, text.data() + text.size());
        if (c > ' ' && !face->FindGlyphNoFallback(static_cast<ImWchar>(c))) missing.push_back(std::string(text));
      }
    }
  }
  return missing;
}

// A switch of language with the settings window open shows in the next frame or two, in both windows
// at once: the frame that met the new characters is held back, the next is drawn with all of them, and
// the settings window's title changes with that frame, not before its rows.
TEST(LanguageSwitch, ShowsWhollyInTheNextFrames) {
  REQUIRE_DISPLAY();
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs the test environment's sound server";
  const fs::path dir = fs::temp_directory_path() / ("quorin-language-switch-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  testing::ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());
  auto s = settings::Settings::defaults();
  s.lang = i18n::Lang::En;
  s.show_settings = true;
  s.output_dir = dir / "out";

  constexpr int kSwitchAt = 3;
  std::vector<std::uint64_t> shown;   // frames shown before each frame
  std::vector<std::string> titles;    // the settings window's title before each frame
  std::vector<std::string> missing;
  auto error = window::run(testing::small_window(), [&](window::GuiHandle gui) -> std::unique_ptr<window::Application> {
    theme::apply_style();
    fonts::install_cjk_font({});
    meet_interface_texts(i18n::Lang::En);
    return std::make_unique<Driven>(App::create_for_test(s, gui), [&, gui](App& app, int frame) {
      gui.request_repaint();
      const auto windows = window::native_x11_windows();
      shown.push_back(window::frames_shown());
      titles.push_back(windows.size() > 1 ? x_title(windows[1]) : "");
      if (frame == kSwitchAt) app.toggle_language();
      if (frame < kSwitchAt + 3) return false;
      missing = missing_glyphs(i18n::Lang::ZhHant);
      return true;
    });
  });
  fs::remove_all(dir);
  ASSERT_FALSE(error) << *error;
  ASSERT_EQ(shown.size(), static_cast<std::size_t>(kSwitchAt + 4));
  EXPECT_EQ(titles[kSwitchAt], "Quorin Settings");
  // The switching frame drew characters the atlas lacked: it was held back, title and all.
  EXPECT_EQ(shown[kSwitchAt + 1], shown[kSwitchAt]);
  EXPECT_EQ(titles[kSwitchAt + 1], "Quorin Settings");
  // Within the next two frames one is shown, with the new title.
  EXPECT_GT(shown[kSwitchAt + 3], shown[kSwitchAt + 1]);
  EXPECT_EQ(titles[kSwitchAt + 3], "Quorin 設定");
  // Every text of the language can be drawn from then on: no later frame waits again.
  EXPECT_TRUE(missing.empty()) << missing.size() << " missing, first in \"" << missing.front() << "\"";
}

}  // namespace
}  // namespace qor::ui::app
