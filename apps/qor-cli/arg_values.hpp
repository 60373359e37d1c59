#pragma once
// Argument text to typed values, with the exact refusals the usage errors quote; and default values
// back to the text the help shows.

#include <expected>
#include <string>

#include "qor-cli/arg_table.hpp"

namespace qor::cli {

// The value of an argument of `a`'s kind written as `text`; the reason when it is not one.
std::expected<Value, std::string> convert(const Arg& a, const std::string& text);

// "10", "1", "h264"; empty for kinds the help shows no default of.
std::string default_text(const Value& v);

}  // namespace qor::cli
