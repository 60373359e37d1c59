/*
 * Compares the toast text for one failure of each kind in both languages.
 */
#include "qor-ui/desktop/helper_failure.hpp"

#include <cerrno>
#include <csignal>

#include <gtest/gtest.h>

namespace qor::ui::helper_failure {
namespace {

using i18n::Lang;

// What the toast says names the helper and what happened, in the user's language.
TEST(HelperFailure, NamesTheHelperAndWhatHappenedInEitherLanguage) {
  struct Case {
    HelperFailure failure;
    std::string en;
    std::string zh;
  };
  // Signal names and errno texts come from the C library, not from the translations, so they read
  // the same in both languages. The byte \xff cannot occur in UTF-8; it turns into the replacement
  // character, EF BF BD, and the rest of the path stays as it was.
  const Case cases[] = {
      {{Kind::Missing, "zenity, kdialog", 0, {}}, "zenity, kdialog (not installed)", "zenity, kdialog (未安裝)"},
      {{Kind::Exited, "zenity", 255, {}}, "zenity (exit code 255)", "zenity (結束碼 255)"},
      {{Kind::Signalled, "kdialog", SIGSEGV, {}}, "kdialog (SIGSEGV)", "kdialog (SIGSEGV)"},
      {{Kind::NotStarted, "xdg-open", EACCES, {}}, "xdg-open (Permission denied)", "xdg-open (Permission denied)"},
      {{Kind::UnusablePath, "zenity", 0, "/p/l\xffgo.png"}, "zenity (unusable path: /p/l\xEF\xBF\xBDgo.png)",
       "zenity (無法使用的路徑: /p/l\xEF\xBF\xBDgo.png)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(Lang::En, c.failure), c.en);
    EXPECT_EQ(describe(Lang::ZhHant, c.failure), c.zh);
  }
}

}  // namespace
}  // namespace qor::ui::helper_failure
