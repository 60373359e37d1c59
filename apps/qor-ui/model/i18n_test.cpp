/*
 * Checks the text table, the choice of language from a locale and the wording of byte sizes. The
 * table tests walk ids from 0 up to kTextCount or compare chosen rows with literal texts, so new
 * wording in the table may need the same change here. The locale tests set the environment through
 * ScopedEnv objects and call default_lang while those objects are still in scope, one block for
 * each case.
 */
#include "qor-ui/model/i18n.hpp"

#include <gtest/gtest.h>

#include <set>

#include "qor-ui/testing/test_env.hpp"

namespace qor::ui::i18n {
namespace {

using testing::ScopedEnv;

// Casting a running number to Text reaches each row without naming it, which makes the loop depend
// on kTextCount growing together with the enum. Id 172 is the first beyond the table and 255 the
// largest the one-byte type holds; both must give an empty text, not a read past the last row.
TEST(TextTable, EveryIdHasBothTextsAndNothingBeyond) {
  for (std::size_t id = 0; id < kTextCount; ++id) {
    EXPECT_FALSE(tr(Lang::ZhHant, static_cast<Text>(id)).empty()) << id;
    EXPECT_FALSE(tr(Lang::En, static_cast<Text>(id)).empty()) << id;
  }
  EXPECT_TRUE(tr(Lang::En, static_cast<Text>(kTextCount)).empty());
  EXPECT_TRUE(tr(Lang::ZhHant, static_cast<Text>(255)).empty());
  // Any value other than ZhHant reads English.
  EXPECT_EQ(tr(static_cast<Lang>(7), Text::StateIdle), "Idle");
}

TEST(TextTable, TextsAreExactInBothLanguages) {
  struct Case {
    Text id;
    std::string_view zh;
    std::string_view en;
  };
  const Case cases[] = {
      {Text::Tagline, "錄影與截圖，只做這兩件事", "Recording and screenshots. Nothing else."},
      {Text::NoMicTrackNote,
       "這場錄製沒有建立麥克風軌。請先在設定裡開啟「保留麥克風軌」，下次錄製就能在錄製中隨時打開麥克風",
       "This recording has no microphone track. Turn on \"Keep microphone track\" in settings and the next "
       "recording will let you open the mic at any time"},
      {Text::RegionHelp, "拖曳控制點調整範圍，Enter 確定、Esc 取消", "Drag the handles to adjust. Enter to confirm, Esc to cancel"},
      {Text::BackendSoftwareHelp, "交給 CPU。不需要顯卡，但 4K60 會吃光 CPU —— 只在硬體編碼出問題時使用",
       "Encode on the CPU. Needs no GPU, but 4K60 will saturate the CPU — use only "
       "when hardware encoding misbehaves"},
      {Text::SettingsTitle, "Quorin 設定", "Quorin Settings"},
      {Text::HotkeyToggleRecording, "開始／停止", "Start / stop"},
      {Text::PressAKey, "請按下按鍵…", "Press a key…"},
      {Text::HotkeyNeedsModifier, "這個鍵要搭配 Ctrl / Alt / Shift；F1–F12 可以單獨使用", "This key needs Ctrl / Alt / Shift. F1-F12 work on their own"},
      {Text::RecordingRepaired, "偵測到上次未正常結束的錄影，已修復", "A recording that ended unexpectedly was repaired"},
      {Text::Language, "語言", "Language"},
      {Text::RegionWindowTitle, "Quorin 區域", "Quorin Area"},
      {Text::Looking, "尋找中…", "Looking…"},
      {Text::EngineStarting, "啟動中…", "Starting…"},
      {Text::EngineFinishing, "收尾中…", "Finishing…"},
  };
  for (const auto& c : cases) {
    // The row number is printed because the two texts alone would not tell which id failed.
    EXPECT_EQ(tr(Lang::ZhHant, c.id), c.zh) << static_cast<int>(c.id);
    EXPECT_EQ(tr(Lang::En, c.id), c.en) << static_cast<int>(c.id);
  }
}

TEST(TextTable, IdsWithEqualTextsStaySeparate) {
  EXPECT_EQ(tr(Lang::En, Text::WatermarkSize), tr(Lang::En, Text::EffectSize));
  EXPECT_EQ(tr(Lang::ZhHant, Text::Screenshot), tr(Lang::ZhHant, Text::HotkeyScreenshot));
  EXPECT_EQ(tr(Lang::En, Text::ModeVideo), tr(Lang::En, Text::PageVideo));
  // These two ids share their English text but not their Chinese one, so merging them would lose a
  // translation.
  EXPECT_NE(tr(Lang::ZhHant, Text::ModeVideo), tr(Lang::ZhHant, Text::PageVideo));
  EXPECT_EQ(tr(Lang::ZhHant, Text::StartVideo), tr(Lang::ZhHant, Text::HotkeyStartRecording));
  EXPECT_EQ(tr(Lang::En, Text::StartVideo), "Start");
  EXPECT_EQ(tr(Lang::En, Text::HotkeyStartRecording), "Start recording");
  // Here the two texts differ only in the case of the first letter, so neither row can stand in
  // for the other.
  EXPECT_EQ(tr(Lang::En, Text::BackendHardware), "Hardware");
  EXPECT_EQ(tr(Lang::En, Text::EncoderHardware), "hardware");
  // Both languages differ for most ids: a shifted row would show here.
  std::set<std::string_view> english;
  // The set holds views, not copies, so it relies on the table's texts outliving each call of tr.
  // Equal texts collapse into one entry, which is why the bound lies below the 172 rows.
  for (std::size_t id = 0; id < kTextCount; ++id) english.insert(tr(Lang::En, static_cast<Text>(id)));
  EXPECT_GT(english.size(), 110u);
}

TEST(Locale, LanguageFromLocaleName) {
  struct Case {
    std::string_view name;
    Lang lang;
  };
  // "ZH_TW" gives English because the comparison is case-sensitive, and "z" and "" are shorter
  // than the two bytes compared.
  for (const auto& c : {Case{"zh_TW.UTF-8", Lang::ZhHant}, Case{"zh_HK", Lang::ZhHant}, Case{"zh_CN.GB18030", Lang::ZhHant},
                        Case{"zh", Lang::ZhHant}, Case{"ZH_TW", Lang::En}, Case{"en_US.UTF-8", Lang::En},
                        Case{"C", Lang::En}, Case{"z", Lang::En}, Case{"", Lang::En}, Case{"de_DE", Lang::En}})
    EXPECT_EQ(lang_for_locale(c.name), c.lang) << c.name;
}

TEST(Locale, FirstNonEmptyVariableDecides) {
  {
    ScopedEnv all("LC_ALL", "zh_TW.UTF-8"), messages("LC_MESSAGES", "en_US"), lang("LANG", "en_US");
    EXPECT_EQ(default_lang(), Lang::ZhHant);
  }
  {
    // LC_ALL is set but empty, so it is skipped; LC_MESSAGES then decides, and the Chinese LANG is
    // never reached.
    ScopedEnv all("LC_ALL", ""), messages("LC_MESSAGES", "en_GB"), lang("LANG", "zh_TW");
    EXPECT_EQ(default_lang(), Lang::En);
  }
  {
    ScopedEnv all("LC_ALL", std::nullopt), messages("LC_MESSAGES", std::nullopt), lang("LANG", "zh_HK.UTF-8");
    EXPECT_EQ(default_lang(), Lang::ZhHant);
  }
  {
    // No locale at all is the C locale.
    ScopedEnv all("LC_ALL", std::nullopt), messages("LC_MESSAGES", std::nullopt), lang("LANG", std::nullopt);
    EXPECT_EQ(default_lang(), Lang::En);
  }
}

TEST(SizeText, UnitsAndOneDecimal) {
  struct Case {
    std::uint64_t bytes;
    std::string_view text;
  };
  // 1023 is the last size shown in plain bytes. 1,000,000 / 1024 is 976.56, shown as 976.6 KB. TB
  // is the largest unit, so 2000 TB is not carried further. The ull suffix keeps the shifts in 64
  // bits.
  for (const auto& c : {Case{0, "0 B"}, Case{1023, "1023 B"}, Case{1024, "1.0 KB"}, Case{1536, "1.5 KB"},
                        Case{1'000'000, "976.6 KB"}, Case{1'572'864, "1.5 MB"}, Case{5ull << 30, "5.0 GB"},
                        Case{3ull << 40, "3.0 TB"}, Case{2000ull << 40, "2000.0 TB"}})
    EXPECT_EQ(size_text(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace qor::ui::i18n
