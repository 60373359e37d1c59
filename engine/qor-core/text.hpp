#pragma once
// Small text helpers shared by the engine and both programs.

#include <string>
#include <string_view>

namespace qor::core {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_utf8(std::string_view bytes);
// Replaces every ill-formed sequence with U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace qor::core
