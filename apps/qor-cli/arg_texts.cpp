/*
 * Renders the text the command line prints and wraps it in an Exit that carries the stream and
 * exit code. Help pages are built from the command table as two-column rows, collected first so
 * that a common width is known before the first one is laid out. Error builders compose a message,
 * an optional spelling tip chosen by Jaro similarity, and a usage line, and they all end in
 * usage_error. Nothing is printed here; the parser returns the Exit to its caller.
 */
#include "qor-cli/arg_texts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "qor-cli/arg_values.hpp"
#include "qor-core/text.hpp"

namespace qor::cli {
namespace {

constexpr std::string_view kRootAbout = "Quorin 錄影與截圖（命令列）";
constexpr std::string_view kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";

struct Row {
  std::string left;
  std::string right;
};

// Rows of one help section, every right column aligned to the widest left column of the page.
void append_rows(std::string& out, std::string_view heading, const std::vector<Row>& rows, std::size_t width) {
  out += fmt::format("\n{}:\n", heading);
  for (const auto& r : rows) {
    // A row without right text, such as the --output of "shot", ends right after its left column,
    // so no padding trails.
    if (r.right.empty()) {
      out += fmt::format("  {}\n", r.left);
    } else {
      // `width` must be at least as long as each left column, since the subtraction is unsigned.
      // With "-V, --version" (13) as the widest, "-h, --help" (10) is followed by 13 - 10 + 2 = 5
      // spaces.
      out += fmt::format("  {}{}{}\n", r.left, std::string(width - r.left.size() + 2, ' '), r.right);
    }
  }
}

// Takes several sections so that command_help can align Arguments and Options to one width, while
// root_help measures each section alone. Lengths are in bytes, which equals columns as long as the
// left texts are ASCII.
std::size_t widest(std::initializer_list<const std::vector<Row>*> sections) {
  std::size_t w = 0;
  for (const auto* rows : sections)
    for (const auto& r : *rows) w = std::max(w, r.left.size());
  return w;
}

// The candidate most similar to `given` when the similarity is above 0.7; the earliest wins a tie.
std::optional<std::string_view> suggest(std::string_view given, std::span<const std::string_view> candidates) {
  std::optional<std::string_view> best;
  // Starting at the threshold lets one comparison do both jobs: a candidate must beat 0.7 and also
  // every earlier candidate.
  double best_score = 0.7;
  for (const auto c : candidates) {
    const double s = jaro(given, c);
    if (s > best_score) {
      best_score = s;
      best = c;
    }
  }
  return best;
}

}  // namespace

std::string lossy(std::string_view s) { return core::to_utf8_lossy(s); }

// The positional test comes first because a positional has no long name to print after "--".
std::string option_display(const Arg& a) {
  if (a.positional()) return fmt::format("<{}>", a.value_name);
  if (a.value_name.empty()) return fmt::format("--{}", a.long_name);
  return fmt::format("--{} <{}>", a.long_name, a.value_name);
}


std::string root_usage(std::string_view bin) { return fmt::format("{} <COMMAND>", bin); }

// Yields for example "quorin-cli frame [OPTIONS] <FILE>".
std::string command_usage(std::string_view bin, const CommandSpec& c) {
  std::string u = fmt::format("{} {}", bin, c.name);
  if (has_options(c)) u += " [OPTIONS]";
  if (const Arg* p = positional_of(c)) u += fmt::format(" <{}>", p->value_name);
  return u;
}

std::string help_usage(std::string_view bin) { return fmt::format("{} help [COMMAND]...", bin); }

std::string root_help(std::string_view bin) {
  std::vector<Row> cmds;
  for (const auto& c : commands()) cmds.push_back({std::string(c.name), std::string(c.about)});
  // "help" has no entry in the table, as parse() handles it separately, so its row is added by
  // hand.
  cmds.push_back({"help", std::string(kHelpCommandAbout)});
  const std::vector<Row> opts = {{"-h, --help", "Print help"}, {"-V, --version", "Print version"}};
  std::string out = fmt::format("{}\n\nUsage: {}\n", kRootAbout, root_usage(bin));
  append_rows(out, "Commands", cmds, widest({&cmds}));
  append_rows(out, "Options", opts, widest({&opts}));
  return out;
}

std::string help_command_help(std::string_view bin) {
  const std::vector<Row> args = {{"[COMMAND]...", "Print help for the subcommand(s)"}};
  std::string out = fmt::format("{}\n\nUsage: {}\n", kHelpCommandAbout, help_usage(bin));
  append_rows(out, "Arguments", args, widest({&args}));
  return out;
}

// Both pages come from the same rows; the long form differs only when the command has a second
// paragraph. Rows are gathered before any output because the width depends on all of them,
// including the help row.
std::string command_help(std::string_view bin, const CommandSpec& c, bool long_form) {
  std::vector<Row> positionals;
  std::vector<Row> options;
  for (const auto& a : c.args) {
    // Joining the pieces that exist avoids stray spaces: --fps has no description and shows just
    // "[default: 60]", while --codec shows its description, then "[default: h264]" and "[possible
    // values: h264, hevc]".
    std::vector<std::string> parts;
    if (!a.help.empty()) parts.emplace_back(a.help);
    if (a.default_value) parts.push_back(fmt::format("[default: {}]", default_text(*a.default_value)));
    if (const auto names = choice_names(a.kind); !names.empty()) {
      parts.push_back(fmt::format("[possible values: {}]", fmt::join(names, ", ")));
    }
    const std::string right = fmt::format("{}", fmt::join(parts, " "));
    if (a.positional()) {
      positionals.push_back({fmt::format("<{}>", a.value_name), right});
      continue;
    }
    // Four spaces take the place of "-d, ", so long names line up whether or not there is a short
    // one.
    std::string left = a.short_name ? fmt::format("-{}, ", a.short_name) : std::string(4, ' ');
    left += fmt::format("--{}", a.long_name);
    if (!a.value_name.empty()) left += fmt::format(" <{}>", a.value_name);
    options.push_back({left, right});
  }
  const bool has_long = !c.paragraph.empty();
  // The help option is not in the table either, so it is appended last. Its wording points to the
  // other page only when the two pages differ.
  options.push_back({"-h, --help", !has_long   ? "Print help"
                                   : long_form ? "Print help (see a summary with '-h')"
                                               : "Print help (see more with '--help')"});
  const std::size_t width = widest({&positionals, &options});

  std::string out = fmt::format("{}\n", c.about);
  if (long_form && has_long) out += fmt::format("\n{}\n", c.paragraph);
  out += fmt::format("\nUsage: {}\n", command_usage(bin, c));
  if (!positionals.empty()) append_rows(out, "Arguments", positionals, width);
  append_rows(out, "Options", options, width);
  return out;
}

// The message comes without a final newline but may span lines, as invalid_value does for choice
// kinds. An empty tip drops the whole tip block.
Exit usage_error(std::string_view message, std::string_view usage, std::string_view tip) {
  std::string text = fmt::format("error: {}\n", message);
  if (!tip.empty()) text += fmt::format("\n  tip: {}\n", tip);
  text += fmt::format("\nUsage: {}\n\nFor more information, try '--help'.\n", usage);
  return Exit{Exit::Stream::Stderr, std::move(text), 2};
}

Exit show(std::string text) { return Exit{Exit::Stream::Stdout, std::move(text), 0}; }


Exit unknown_command(std::string_view bin, std::string_view given) {
  std::vector<std::string_view> names;
  for (const auto& c : commands()) names.push_back(c.name);
  // Added by hand so that a misspelt "help" can be suggested too.
  names.push_back("help");
  std::string tip;
  if (auto s = suggest(given, names)) tip = fmt::format("a similar subcommand exists: '{}'", *s);
  return usage_error(fmt::format("unrecognized subcommand '{}'", lossy(given)), root_usage(bin), tip);
}

Exit unexpected_argument(std::string_view given, std::string_view usage,
                         std::span<const std::string_view> long_names) {
  std::string tip;
  // Only long options get a suggestion; a short option or a stray word leaves the tip empty.
  if (given.starts_with("--")) {
    // Cuts the dashes and any "=value": "--gian=2" gives "gian", which is close enough to suggest
    // "--gain". Without '=' the search returns npos and substr takes the whole rest.
    const std::string_view name = given.substr(2, given.substr(2).find('='));
    if (auto s = suggest(name, long_names)) tip = fmt::format("a similar argument exists: '--{}'", *s);
  }
  return usage_error(fmt::format("unexpected argument '{}' found", lossy(given)), usage, tip);
}

Exit invalid_value(const Arg& a, const std::string& text, const std::string& reason, std::string_view usage) {
  // For choice kinds convert() returns an empty reason, so the accepted names are listed in its
  // place.
  if (const auto names = choice_names(a.kind); !names.empty()) {
    return usage_error(fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", lossy(text),
                                   option_display(a), fmt::join(names, ", ")),
                       usage);
  }
  return usage_error(fmt::format("invalid value '{}' for '{}': {}", lossy(text), option_display(a), reason), usage);
}

}  // namespace qor::cli
