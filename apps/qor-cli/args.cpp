/*
 * Turns argv into either a filled command structure or an Exit with the text, stream and code to
 * finish with. parse() settles the root options and "help", then hands the remaining words to
 * parse_command together with the command's table entry. That scans left to right into a Matches
 * map, checks the required positional, fills in defaults and lets build() copy the values into the
 * command's struct. The first Exit met on the way is returned at once, so an earlier error hides
 * later ones. The Jaro similarity behind the spelling tips is here as well.
 */
#include "qor-cli/args.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <expected>
#include <map>
#include <span>

#include "qor-cli/arg_table.hpp"
#include "qor-cli/arg_texts.hpp"
#include "qor-cli/arg_values.hpp"
#include "qor-core/text.hpp"

namespace qor::cli {

// Every value other than Hevc maps to H264, so a further codec would need its own case.
core::Codec to_codec(CodecArg c) { return c == CodecArg::Hevc ? core::Codec::Hevc : core::Codec::H264; }

namespace {

constexpr std::string_view kRootName = "quorin-cli";
constexpr std::string_view kVersion = QOR_VERSION;

// Values by argument id. During the scan, presence means "given by the user", which is how repeats
// are detected; after fill_defaults it means "has a value". The keys are views of the ids in the
// static table, so the map owns no key text.
class Matches {
 public:
  bool has(std::string_view id) const { return values_.contains(id); }
  void set(std::string_view id, Value v) { values_.insert_or_assign(id, std::move(v)); }

  // Every id read here is declared with this type; anything else is a programming error.
  template <class T>
  T get(std::string_view id) const {
    const auto it = values_.find(id);
    if (it == values_.end() || !std::holds_alternative<T>(it->second)) std::abort();
    return std::get<T>(it->second);
  }
  // For options without a default. Absence gives nullopt, but a value of the wrong type still
  // aborts through get().
  template <class T>
  std::optional<T> get_optional(std::string_view id) const {
    if (!has(id)) return std::nullopt;
    return get<T>(id);
  }

 private:
  std::map<std::string_view, Value, std::less<>> values_;
};

// Needs one branch per command in the table; a name without one aborts at the end. get() is for
// flags, defaulted options and the required positional, which are present by now, and
// get_optional() for options that may be absent.
Command build(const CommandSpec& c, const Matches& m) {
  using std::filesystem::path;
  if (c.name == "list") return ListArgs{};
  if (c.name == "record") {
    return RecordArgs{
        .duration = m.get<std::uint64_t>("duration"),
        .output = m.get_optional<path>("output"),
        .window = m.get_optional<std::string>("window"),
        .test_pattern = m.get<bool>("test_pattern"),
        .software = m.get<bool>("software"),
        .codec = m.get<CodecArg>("codec"),
        .watermark = m.get_optional<path>("watermark"),
        .camera = m.get<bool>("camera"),
        .effects = m.get<bool>("effects"),
        .no_audio = m.get<bool>("no_audio"),
        .mic = m.get<bool>("mic"),
        .gain = m.get<float>("gain"),
        .fps = m.get<std::uint32_t>("fps"),
        .capture = m.get<CaptureArg>("capture"),
    };
  }
  if (c.name == "meter") {
    return MeterArgs{.seconds = m.get<std::uint64_t>("seconds"), .loopback = m.get<bool>("loopback")};
  }
  if (c.name == "levels") return LevelsArgs{.file = m.get<path>("file")};
  if (c.name == "audio") {
    return AudioArgs{
        .duration = m.get<std::uint64_t>("duration"),
        .output = m.get_optional<path>("output"),
        .no_system = m.get<bool>("no_system"),
        .no_mic = m.get<bool>("no_mic"),
        .gain = m.get<float>("gain"),
    };
  }
  if (c.name == "frame") {
    return FrameArgs{.file = m.get<path>("file"), .at = m.get<double>("at"), .output = m.get_optional<path>("output")};
  }
  if (c.name == "shot") {
    return ShotArgs{.output = m.get_optional<path>("output"),
                    .window = m.get_optional<std::string>("window"),
                    .capture = m.get<CaptureArg>("capture")};
  }
  std::abort();
}

// The option an argument names, with the value written into it ("--gain=2", "-d5").
struct NamedOption {
  const Arg* spec = nullptr;  // none when the command has no option of that name
  std::optional<std::string> attached;
};

// Asking for help ends the parse with the help page.
std::variant<NamedOption, Exit> name_option(std::string_view bin, const CommandSpec& c, const std::string& arg) {
  NamedOption o;
  if (arg.starts_with("--")) {
    const std::size_t eq = arg.find('=');
    // The length excludes the two dashes: in "--gain=2" the '=' is at 6, so 4 characters give
    // "gain". The view points into `arg`, so nothing is copied.
    const std::string_view name = std::string_view(arg).substr(2, eq == std::string::npos ? eq : eq - 2);
    if (eq != std::string::npos) o.attached = arg.substr(eq + 1);
    // "--help=x" does not ask for help; it matches no option either and ends as an unexpected
    // argument.
    if (name == "help" && !o.attached) return show(command_help(bin, c, true));
    for (const auto& a : c.args)
      if (!a.positional() && a.long_name == name) o.spec = &a;
  } else if (arg.size() >= 2) {
    const char letter = arg[1];
    // All that follows the letter is its value, so short options cannot be bundled. "-d5" and
    // "-d=5" both attach "5". A lone "-" fails the length test, leaves `spec` null and is refused
    // by the caller.
    const std::string rest = arg.substr(2);
    if (letter == 'h' && rest.empty()) return show(command_help(bin, c, false));
    if (!rest.empty()) o.attached = rest.starts_with('=') ? rest.substr(1) : rest;
    for (const auto& a : c.args)
      if (a.short_name != '\0' && a.short_name == letter) o.spec = &a;
  }
  return o;
}

// The value of the option at `i`: the one written into it, else the next argument (then `i` moves past
// it) unless that one starts with '-'.
std::variant<std::string, Exit> option_value(const NamedOption& o, std::span<const std::string> args, std::size_t& i,
                                             std::string_view usage) {
  // An attached value is taken even when empty or starting with '-', so "--gain=-2" reaches the
  // converter while "--gain -2" does not.
  if (o.attached) return *o.attached;
  // `i` belongs to the caller's loop; advancing it keeps the value from being read again as an
  // argument of its own.
  if (i + 1 < args.size() && !args[i + 1].starts_with('-')) return args[++i];
  std::string tip;
  // The next word was refused because of its dash, so the tip shows the '=' spelling, using the
  // long name even if the short one was typed.
  if (i + 1 < args.size()) {
    const std::string next = lossy(args[i + 1]);
    tip = fmt::format("to pass '{}' as a value, use '--{}={}'", next, o.spec->long_name, next);
  }
  return usage_error(fmt::format("a value is required for '{}' but none was supplied", option_display(*o.spec)),
                     usage, tip);
}

// Options not given take their default; flags not given are off.
void fill_defaults(const CommandSpec& c, Matches& m) {
  for (const auto& a : c.args) {
    if (m.has(a.id)) continue;
    // An option with neither a default nor Kind::Flag stays absent, which build() turns into an
    // empty optional.
    if (a.default_value) m.set(a.id, *a.default_value);
    else if (a.kind == Kind::Flag) m.set(a.id, Value{false});
  }
}

std::variant<Cli, Exit> parse_command(std::string_view bin, const CommandSpec& c, std::span<const std::string> args) {
  const std::string usage = command_usage(bin, c);
  std::vector<std::string_view> long_names;
  for (const auto& a : c.args)
    if (!a.positional()) long_names.push_back(a.long_name);
  // --help is not in the table, so it is added as a candidate for suggestions.
  long_names.push_back("help");
  const Arg* const positional = positional_of(c);

  Matches m;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // "--" is a separator only for commands with a positional; elsewhere it falls through and is
    // refused as an unknown option. After it, words starting with '-' can be the positional,
    // including a second "--".
    if (!options_ended && positional && arg == "--") {
      options_ended = true;
      continue;
    }
    if (options_ended || !arg.starts_with('-')) {
      // Refuses a word when the command takes no positional or already has one.
      if (!positional || m.has(positional->id)) return unexpected_argument(arg, usage, long_names);
      auto v = convert(*positional, arg);
      if (!v) return invalid_value(*positional, arg, v.error(), usage);
      m.set(positional->id, std::move(*v));
      continue;
    }

    auto named = name_option(bin, c, arg);
    // A help request ends the parse here, before the check for the required positional, so "frame
    // --help" works without a file.
    if (auto* exit = std::get_if<Exit>(&named)) return std::move(*exit);
    const NamedOption& option = std::get<NamedOption>(named);
    const Arg* spec = option.spec;
    if (!spec) return unexpected_argument(arg, usage, long_names);

    // Short and long spellings share an id, so "-d 5 --duration 6" is a repeat. The check comes
    // before the value is read, so the repeat is reported even if its value is bad or missing.
    if (m.has(spec->id)) {
      return usage_error(fmt::format("the argument '{}' cannot be used multiple times", option_display(*spec)),
                         usage);
    }
    // Flags are handled before option_value, so they never swallow the following word.
    if (spec->kind == Kind::Flag) {
      if (option.attached) {
        return usage_error(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                       lossy(*option.attached), option_display(*spec)),
                           usage);
      }
      m.set(spec->id, Value{true});
      continue;
    }
    auto text = option_value(option, args, i, usage);
    if (auto* exit = std::get_if<Exit>(&text)) return std::move(*exit);
    auto v = convert(*spec, std::get<std::string>(text));
    if (!v) return invalid_value(*spec, std::get<std::string>(text), v.error(), usage);
    m.set(spec->id, std::move(*v));
  }

  // Checked only after the scan, since the positional may stand before, between or after the
  // options.
  if (positional && !m.has(positional->id)) {
    return usage_error(
        fmt::format("the following required arguments were not provided:\n  {}", option_display(*positional)), usage);
  }
  // Must follow the scan: defaults set earlier would make every defaulted option look already
  // given. It must also precede build(), whose get() calls abort on absent ids.
  fill_defaults(c, m);
  return Cli{build(c, m)};
}

// Handles the words after "help": none shows the root page, a command name its long page.
std::variant<Cli, Exit> parse_help_command(std::string_view bin, std::span<const std::string> args) {
  if (args.empty()) return show(root_help(bin));
  const std::string& first = args[0];
  if (first == "-h" || first == "--help" || first == "help") return show(help_command_help(bin));
  if (first.starts_with('-')) {
    const std::string_view names[] = {"help"};
    return unexpected_argument(first, help_usage(bin), names);
  }
  const CommandSpec* c = find_command(first);
  if (!c) return unknown_command(bin, first);
  // Commands have no subcommands of their own, so a second word is an error, reported with the
  // usage of the command already found.
  if (args.size() > 1) {
    return usage_error(fmt::format("unrecognized subcommand '{}'", lossy(args[1])), command_usage(bin, *c));
  }
  return show(command_help(bin, *c, true));
}

// Takes what follows the last '/', as in "/usr/bin/quorin-cli". A missing or empty argv[0], or one
// ending in '/', falls back to the fixed name.
std::string program_name(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return std::string(kRootName);
  const std::string& p = argv[0];
  const std::size_t slash = p.find_last_of('/');
  const std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
  return base.empty() ? std::string(kRootName) : lossy(base);
}

// Code points of the text; ill-formed bytes count as U+FFFD.
std::vector<char32_t> code_points(std::string_view s) {
  // The decoding below checks nothing and relies on this step: in well-formed text the lead byte
  // gives the true length, so text[i + k] stays in range.
  const std::string text = core::to_utf8_lossy(s);
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // Keeps the payload bits of the lead byte; each further byte adds six. C3 A9 gives 3, then (3
    // << 6) | 0x29 = 0xE9.
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

}  // namespace

// Similarity from 0 to 1, computed on code points so that a multi-byte character counts once.
double jaro(std::string_view a_text, std::string_view b_text) {
  const auto a = code_points(a_text);
  const auto b = code_points(b_text);
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  const std::size_t range = std::max(a.size(), b.size()) / 2;
  // Equal characters match only this far apart. Six against six gives 6 / 2 - 1 = 2; the guard
  // keeps two single characters from wrapping below zero.
  const std::size_t window = range > 0 ? range - 1 : 0;
  std::vector<bool> b_used(b.size(), false);
  std::vector<char32_t> a_matches;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t lo = i > window ? i - window : 0;
    const std::size_t hi = std::min(b.size(), i + window + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      // Each position of `b` can be matched once, so repeated letters are not counted twice.
      if (!b_used[j] && a[i] == b[j]) {
        b_used[j] = true;
        a_matches.push_back(a[i]);
        break;
      }
    }
  }
  // Also keeps the final formula from dividing by zero.
  if (a_matches.empty()) return 0.0;
  std::size_t transposed = 0;
  std::size_t k = 0;
  // Compares the matched characters of both texts in their own order. `b` has as many used
  // positions as `a_matches` has entries, so `k` stays in range. "recrod" against "record" matches
  // 6 with 2 out of order, so t is 1 and the score (1 + 1 + 5/6) / 3, about 0.94.
  for (std::size_t j = 0; j < b.size(); ++j) {
    if (!b_used[j]) continue;
    if (b[j] != a_matches[k]) ++transposed;
    ++k;
  }
  const double m = static_cast<double>(a_matches.size());
  const double t = static_cast<double>(transposed) / 2.0;
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) + (m - t) / m) / 3.0;
}

std::variant<Cli, Exit> parse(const std::vector<std::string>& argv) {
  const std::string bin = program_name(argv);
  // No command is a usage error: the same page as --help, but on stderr with code 2. Returning
  // here also guarantees the two elements that argv[1] and begin() + 2 need.
  if (argv.size() <= 1) return Exit{Exit::Stream::Stderr, root_help(bin), 2};
  const std::string& first = argv[1];
  const std::span<const std::string> rest(argv.begin() + 2, argv.end());
  if (first == "-h" || first == "--help") return show(root_help(bin));
  // Prints the fixed name, not the one the program was started under.
  if (first == "-V" || first == "--version") return show(fmt::format("{} {}\n", kRootName, kVersion));
  // Options of a command must follow its name, so any other dash word in first place is refused,
  // with only the root options as suggestions.
  if (first.starts_with('-')) {
    const std::string_view names[] = {"help", "version"};
    return unexpected_argument(first, root_usage(bin), names);
  }
  if (first == "help") return parse_help_command(bin, rest);
  const CommandSpec* c = find_command(first);
  if (!c) return unknown_command(bin, first);
  return parse_command(bin, *c, rest);
}

}  // namespace qor::cli
