#include "qor-ui/model/text_wrap.hpp"

#include <gtest/gtest.h>

namespace qor::ui::text_wrap {
namespace {

// A monospaced measure: one unit per character, two per CJK character, as the program's fonts roughly are.
float cells(std::string_view s) {
  float w = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) w += 1;
    else if (b >= 0xE0) w += 2;  // three- and four-byte sequences here are all CJK
  }
  return w;
}

TEST(TextWrap, BreaksOnlyAtSpacesAndBetweenCjkCharacters) {
  struct Case {
    const char* text;
    float width;
    const char* lines;
  };
  const Case cases[] = {
      {"Fits on one line", 40, "Fits on one line"},
      {"Encoder H.264 could not start", 10, "Encoder\nH.264\ncould not\nstart"},
      {"Encoder H.264 could not start", 16, "Encoder H.264\ncould not start"},
      {"無法開啟編碼器", 6, "無法開\n啟編碼\n器"},
      // A full-width colon never begins a line; the Latin name inside stays whole.
      {"寫入檔案：H.264 失敗", 10, "寫入檔案：\nH.264 失敗"},
      {"寫入檔案：H.264 失敗", 9, "寫入檔\n案：H.264\n失敗"},
      {"錄製失敗：libx264 不存在", 12, "錄製失敗：\nlibx264 不存\n在"},
      // Only a word wider than the whole line is cut, where it overflows.
      {"Saved /home/user/Videos/Quorin/a.mp4", 12, "Saved\n/home/user/V\nideos/Quorin\n/a.mp4"},
      {"one\ntwo three", 5, "one\ntwo\nthree"},
      {"", 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(wrap(c.text, c.width, cells), c.lines) << c.text << " @" << c.width;
}

TEST(TextWrap, NoLineIsWiderThanTheBoxUnlessItIsOneCharacter) {
  const std::string text = "系統 API 失敗: X11 BadWindow (invalid Window parameter) 0x00000003 ——錄製已停止";
  for (float width = 2; width <= 40; width += 1) {
    const std::string out = wrap(text, width, cells);
    std::size_t from = 0;
    while (from <= out.size()) {
      const std::size_t nl = out.find('\n', from);
      const std::string line = out.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
      EXPECT_TRUE(cells(line) <= width || cells(line) <= 2) << "\"" << line << "\" @" << width;
      if (nl == std::string::npos) break;
      from = nl + 1;
    }
  }
}

}  // namespace
}  // namespace qor::ui::text_wrap
