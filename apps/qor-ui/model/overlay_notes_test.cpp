/*
 * Pins the exact wording of the notes in both languages and the way they are joined to a toast's
 * text.
 */
#include "qor-ui/model/overlay_notes.hpp"

#include <gtest/gtest.h>

namespace qor::ui::overlay_notes {
namespace {

using i18n::Lang;

TEST(OverlayNotes, NameTheLayerAndWhyInTheWindowsLanguage) {
  // A file name passed with a camera cause must not appear, and an empty name with an image cause
  // must leave no empty brackets. The colon is the full-width one in English too, while the
  // brackets and the space before them change with the language.
  const struct {
    Lang lang;
    Cause cause;
    std::string_view file;
    std::string_view text;
  } cases[] = {
      {Lang::En, Cause::ImageMissing, "wm.png", "Watermark left out：the image file is missing (wm.png)"},
      {Lang::ZhHant, Cause::ImageMissing, "wm.png", "沒加浮水印：圖檔不見了（wm.png）"},
      {Lang::En, Cause::ImageUnreadable, "wm.png", "Watermark left out：the image file cannot be read (wm.png)"},
      {Lang::ZhHant, Cause::ImageUnreadable, "", "沒加浮水印：圖檔讀不到"},
      {Lang::En, Cause::NoCamera, "ignored.png", "Webcam left out：no camera was found"},
      {Lang::ZhHant, Cause::NoCamera, "", "沒疊攝影機：找不到攝影機"},
      {Lang::En, Cause::CameraUnavailable, "", "Webcam left out：the camera could not be opened"},
      {Lang::ZhHant, Cause::CameraUnavailable, "", "沒疊攝影機：攝影機開不起來"},
  };
  for (const auto& c : cases) EXPECT_EQ(note(c.lang, c.cause, c.file), c.text);
}

TEST(OverlayNotes, FollowTheToastsOwnText) {
  // With no notes the text comes back unchanged, with no trailing separator.
  EXPECT_EQ(with_notes("Saved a.png · 1.0 KB", {}), "Saved a.png · 1.0 KB");
  EXPECT_EQ(with_notes("Saved a.mp4 · 1.0 KB", {"A", "B"}), "Saved a.mp4 · 1.0 KB · A · B");
  EXPECT_EQ(with_notes("", {"A", "B"}), "A · B");
}

}  // namespace
}  // namespace qor::ui::overlay_notes
