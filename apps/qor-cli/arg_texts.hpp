#pragma once
// What quorin_cli prints about its command line: help pages, usage lines and usage errors, each worded
// and laid out as users of the program have always seen them.

#include <span>
#include <string>
#include <string_view>

#include "qor-cli/arg_table.hpp"
#include "qor-cli/args.hpp"

namespace qor::cli {

// The text as UTF-8, ill-formed bytes replaced.
std::string lossy(std::string_view s);
// "--gain <GAIN>", "--mic", "<FILE>".
std::string option_display(const Arg& a);

std::string root_usage(std::string_view bin);
std::string command_usage(std::string_view bin, const CommandSpec& c);
std::string help_usage(std::string_view bin);

std::string root_help(std::string_view bin);
std::string help_command_help(std::string_view bin);
// The short page (-h) or, with a second paragraph when the command has one, the long page (--help).
std::string command_help(std::string_view bin, const CommandSpec& c, bool long_form);

// "error: …", an optional tip, the usage line; exit code 2 on stderr.
Exit usage_error(std::string_view message, std::string_view usage, std::string_view tip = {});
// A text printed on stdout, exit code 0.
Exit show(std::string text);
Exit unknown_command(std::string_view bin, std::string_view given);
// `given` is the whole argument as typed; the suggestion compares its long name only.
Exit unexpected_argument(std::string_view given, std::string_view usage, std::span<const std::string_view> long_names);
Exit invalid_value(const Arg& a, const std::string& text, const std::string& reason, std::string_view usage);

}  // namespace qor::cli
