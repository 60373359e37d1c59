#pragma once
// The desktop program's two interface languages: the fixed text table, the first-start language and
// the size text of its messages.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qor::ui::i18n {

enum class Lang : std::uint8_t { ZhHant = 0, En = 1 };

using TextId = std::uint8_t;
inline constexpr std::size_t kTextCount = 129;

// The text of `id` in `lang` (ZhHant selects Chinese, anything else English); empty for an id
// beyond the table.
std::string_view tr(Lang lang, TextId id);

// ZhHant for a locale name whose first two bytes are "zh", En for every other name.
Lang lang_for_locale(std::string_view locale_name);
// The language of a first start, from the first non-empty of LC_ALL, LC_MESSAGES and LANG (none: the
// C locale, English).
Lang default_lang();

// "1023 B", "1.0 KB", "1.5 MB", … up to TB, with one decimal from 1024 bytes on.
std::string size_text(std::uint64_t bytes);

}  // namespace qor::ui::i18n
