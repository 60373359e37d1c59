#pragma once
// Line breaking for messages shown in a box of fixed width. Lines break at spaces and between CJK
// characters, never inside a Latin word, a number or a name such as "H.264"; only a single word wider
// than the whole box is cut where it overflows.

#include <functional>
#include <string>
#include <string_view>

namespace qor::ui::text_wrap {

// Width of a piece of text in the units of `width`.
using Measure = std::function<float(std::string_view)>;

// `text` with a '\n' at each line end (the spaces at a break are dropped); UTF-8 in and out.
std::string wrap(std::string_view text, float width, const Measure& measure);

}  // namespace qor::ui::text_wrap
