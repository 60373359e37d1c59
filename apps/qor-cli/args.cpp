#include "qor-cli/args.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <expected>
#include <limits>
#include <map>
#include <span>

#include "qor-core/text.hpp"

namespace qor::cli {

core::Codec to_codec(CodecArg c) { return c == CodecArg::Hevc ? core::Codec::Hevc : core::Codec::H264; }

namespace {

constexpr std::string_view kRootName = "quorin-cli";
constexpr std::string_view kVersion = QOR_VERSION;
constexpr std::string_view kRootAbout = "Quorin 錄影與截圖（命令列）";
constexpr std::string_view kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";

enum class Kind : std::uint8_t { Flag, U64, U32, F32, F64, Path, Text, Codec };

using Value = std::variant<bool, std::uint64_t, std::uint32_t, float, double, std::filesystem::path, std::string,
                           CodecArg>;

struct CodecName {
  std::string_view name;
  CodecArg value;
};
constexpr CodecName kCodecNames[] = {{"h264", CodecArg::H264}, {"hevc", CodecArg::Hevc}};

struct Arg {
  std::string_view id;
  char short_name = '\0';
  std::string_view long_name;  // empty for the positional argument
  std::string_view value_name;  // empty for flags
  Kind kind = Kind::Flag;
  std::string_view help;
  std::optional<Value> default_value;

  bool positional() const { return long_name.empty(); }
};

struct CommandSpec {
  std::string_view name;
  std::string_view about;
  std::string_view paragraph;  // second paragraph of the long about; empty when there is none
  std::vector<Arg> args;
};

const std::vector<CommandSpec>& commands() {
  static const std::vector<CommandSpec> specs = {
      {"list", "列出擷取來源、音訊裝置與可用的編碼器。", "", {}},
      {"record",
       "錄一段影片。",
       "",
       {
           {"duration", 'd', "duration", "DURATION", Kind::U64, "錄幾秒。", Value{std::uint64_t{10}}},
           {"output", 'o', "output", "OUTPUT", Kind::Path, "輸出檔案。", {}},
           {"window", 'w', "window", "WINDOW", Kind::Text, "只錄標題含這段文字的視窗，不給就錄主螢幕。", {}},
           {"test_pattern", '\0', "test-pattern", "", Kind::Flag,
            "改用內建測試圖樣。用來區分問題出在擷取還是編碼。", {}},
           {"software", '\0', "software", "", Kind::Flag, "強制使用軟體編碼。", {}},
           {"codec", '\0', "codec", "CODEC", Kind::Codec, "編碼格式。", Value{CodecArg::H264}},
           {"watermark", '\0', "watermark", "WATERMARK", Kind::Path, "疊一張浮水印（圖檔路徑），放在右下角。", {}},
           {"camera", '\0', "camera", "", Kind::Flag, "疊上網路攝影機，放在左下角、寬度佔畫面 30%。", {}},
           {"effects", '\0', "effects", "", Kind::Flag, "開啟滑鼠點擊效果與游標光暈。", {}},
           {"no_audio", '\0', "no-audio", "", Kind::Flag, "不錄系統音效。", {}},
           {"mic", '\0', "mic", "", Kind::Flag, "一併錄麥克風。", {}},
           {"gain", '\0', "gain", "GAIN", Kind::F32, "音量倍率，1.0 等於原音量。", Value{1.0f}},
           {"fps", '\0', "fps", "FPS", Kind::U32, "", Value{std::uint32_t{60}}},
       }},
      {"meter",
       "量一量某個音訊裝置現在送進來多大聲。",
       "「麥克風沒聲音」的原因十次有九次不在錄影程式裡：裝置選錯了、系統把 "
       "輸入音量調成 0、那支麥克風根本沒接上、或者它被系統靜音了。這個指令 "
       "把擷取、編碼、封裝全部跳過，直接印出裝置此刻送出來的值。",
       {
           {"seconds", 's', "seconds", "SECONDS", Kind::U64, "量幾秒。", Value{std::uint64_t{5}}},
           {"loopback", '\0', "loopback", "", Kind::Flag, "改量系統音效（loopback）而不是麥克風。", {}},
       }},
      {"levels",
       "把一個錄好的檔案裡每一條音軌解碼回 PCM，量它的實際音量。",
       "「打開檔案聽不到麥克風」有兩種可能：沒錄到，或者錄到了但播放器只播 "
       "第一條音軌。從檔案大小看不出來 —— 位元率是定值，靜音跟人聲每一格 "
       "都一樣大。這個指令直接解碼。",
       {
           {"file", '\0', "", "FILE", Kind::Path, "要量的檔案。", {}},
       }},
      {"audio",
       "只錄聲音，不錄畫面。",
       "產出 `.m4a`：裡面是跟錄影時一樣的音軌（混合 + 系統音效 + 麥克風）， "
       "只是沒有視訊軌。不會開擷取，也不會碰顯卡。",
       {
           {"duration", 'd', "duration", "DURATION", Kind::U64, "錄幾秒。", Value{std::uint64_t{10}}},
           {"output", 'o', "output", "OUTPUT", Kind::Path, "輸出檔案。", {}},
           {"no_system", '\0', "no-system", "", Kind::Flag, "不錄系統音效。", {}},
           {"no_mic", '\0', "no-mic", "", Kind::Flag, "不錄麥克風。", {}},
           {"gain", '\0', "gain", "GAIN", Kind::F32, "音量倍率，1.0 等於原音量。", Value{1.0f}},
       }},
      {"frame",
       "從錄好的影片裡取出一格存成 PNG。",
       "疊加層（浮水印、攝影機、滑鼠效果）只存在於錄出來的檔案裡，螢幕上看 "
       "不到，所以要確認它們畫對了只能從成品取格。",
       {
           {"file", '\0', "", "FILE", Kind::Path, "影片檔。", {}},
           {"at", '\0', "at", "AT", Kind::F64, "取第幾秒的畫面。", Value{1.0}},
           {"output", 'o', "output", "OUTPUT", Kind::Path, "", {}},
       }},
      {"shot",
       "截一張圖。",
       "",
       {
           {"output", 'o', "output", "OUTPUT", Kind::Path, "", {}},
           {"window", 'w', "window", "WINDOW", Kind::Text, "只截標題含這段文字的視窗，不給就截主螢幕。", {}},
       }},
  };
  return specs;
}

const CommandSpec* find_command(std::string_view name) {
  for (const auto& c : commands())
    if (c.name == name) return &c;
  return nullptr;
}

// ---- number and value conversion ----

template <class T>
std::string shortest(T v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string default_text(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, CodecArg>) {
          for (const auto& c : kCodecNames)
            if (c.value == x) return std::string(c.name);
          return {};
        } else if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
          return shortest(x);
        } else {
          return {};
        }
      },
      v);
}

// Decimal digits with an optional leading "+"; no other signs, prefixes or separators.
template <class T>
std::expected<T, std::string> parse_unsigned(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  T value = 0;
  bool overflow = false;
  for (const char ch : digits) {
    if (ch < '0' || ch > '9') return std::unexpected("invalid digit found in string");
    const T d = static_cast<T>(ch - '0');
    if (value > (std::numeric_limits<T>::max() - d) / 10) overflow = true;
    else value = static_cast<T>(value * 10 + d);
  }
  if (overflow) return std::unexpected("number too large to fit in target type");
  return value;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

// Decimal floating point: optional sign, digits with an optional point and exponent, or inf/infinity/nan.
// A value beyond the type's range becomes an infinity; beyond even a double's range it is refused.
template <class T>
std::expected<T, std::string> parse_float(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse float from empty string");
  std::string_view body = text;
  const bool negative = body.front() == '-';
  if (body.front() == '+' || body.front() == '-') body.remove_prefix(1);
  const T sign = negative ? T(-1) : T(1);
  if (iequals(body, "inf") || iequals(body, "infinity")) return sign * std::numeric_limits<T>::infinity();
  if (iequals(body, "nan")) return std::numeric_limits<T>::quiet_NaN();
  const bool plain = !body.empty() && body.front() != '+' && body.front() != '-' &&
                     std::all_of(body.begin(), body.end(), [](char c) {
                       return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
                     });
  if (!plain) return std::unexpected("invalid float literal");
  const char* end = body.data() + body.size();
  T value{};
  auto r = std::from_chars(body.data(), end, value, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range && std::is_same_v<T, float>) {
    double wide = 0;
    r = std::from_chars(body.data(), end, wide, std::chars_format::general);
    if (r.ec == std::errc{} && r.ptr == end) {
      value = std::abs(wide) > double(std::numeric_limits<float>::max()) ? std::numeric_limits<T>::infinity()
                                                                          : static_cast<T>(wide);
    }
  }
  if (r.ec == std::errc::result_out_of_range) return std::unexpected("number out of range");
  if (r.ec != std::errc{} || r.ptr != end) return std::unexpected("invalid float literal");
  return sign * value;
}

// ---- texts ----

std::string lossy(std::string_view s) { return core::to_utf8_lossy(s); }

std::string option_display(const Arg& a) {
  if (a.positional()) return fmt::format("<{}>", a.value_name);
  if (a.value_name.empty()) return fmt::format("--{}", a.long_name);
  return fmt::format("--{} <{}>", a.long_name, a.value_name);
}

bool has_options(const CommandSpec& c) {
  return std::any_of(c.args.begin(), c.args.end(), [](const Arg& a) { return !a.positional(); });
}

const Arg* positional_of(const CommandSpec& c) {
  for (const auto& a : c.args)
    if (a.positional()) return &a;
  return nullptr;
}

std::string root_usage(std::string_view bin) { return fmt::format("{} <COMMAND>", bin); }

std::string command_usage(std::string_view bin, const CommandSpec& c) {
  std::string u = fmt::format("{} {}", bin, c.name);
  if (has_options(c)) u += " [OPTIONS]";
  if (const Arg* p = positional_of(c)) u += fmt::format(" <{}>", p->value_name);
  return u;
}

std::string help_usage(std::string_view bin) { return fmt::format("{} help [COMMAND]...", bin); }

struct Row {
  std::string left;
  std::string right;
};

// Rows of one help section, every right column aligned to the widest left column of the page.
void append_rows(std::string& out, std::string_view heading, const std::vector<Row>& rows, std::size_t width) {
  out += fmt::format("\n{}:\n", heading);
  for (const auto& r : rows) {
    if (r.right.empty()) {
      out += fmt::format("  {}\n", r.left);
    } else {
      out += fmt::format("  {}{}{}\n", r.left, std::string(width - r.left.size() + 2, ' '), r.right);
    }
  }
}

std::size_t widest(std::initializer_list<const std::vector<Row>*> sections) {
  std::size_t w = 0;
  for (const auto* rows : sections)
    for (const auto& r : *rows) w = std::max(w, r.left.size());
  return w;
}

std::string root_help(std::string_view bin) {
  std::vector<Row> cmds;
  for (const auto& c : commands()) cmds.push_back({std::string(c.name), std::string(c.about)});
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

std::string command_help(std::string_view bin, const CommandSpec& c, bool long_form) {
  std::vector<Row> positionals;
  std::vector<Row> options;
  for (const auto& a : c.args) {
    std::vector<std::string> parts;
    if (!a.help.empty()) parts.emplace_back(a.help);
    if (a.default_value) parts.push_back(fmt::format("[default: {}]", default_text(*a.default_value)));
    if (a.kind == Kind::Codec) {
      std::vector<std::string_view> names;
      for (const auto& n : kCodecNames) names.push_back(n.name);
      parts.push_back(fmt::format("[possible values: {}]", fmt::join(names, ", ")));
    }
    const std::string right = fmt::format("{}", fmt::join(parts, " "));
    if (a.positional()) {
      positionals.push_back({fmt::format("<{}>", a.value_name), right});
      continue;
    }
    std::string left = a.short_name ? fmt::format("-{}, ", a.short_name) : std::string(4, ' ');
    left += fmt::format("--{}", a.long_name);
    if (!a.value_name.empty()) left += fmt::format(" <{}>", a.value_name);
    options.push_back({left, right});
  }
  const bool has_long = !c.paragraph.empty();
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

Exit usage_error(std::string_view message, std::string_view usage, std::string_view tip = {}) {
  std::string text = fmt::format("error: {}\n", message);
  if (!tip.empty()) text += fmt::format("\n  tip: {}\n", tip);
  text += fmt::format("\nUsage: {}\n\nFor more information, try '--help'.\n", usage);
  return Exit{Exit::Stream::Stderr, std::move(text), 2};
}

Exit show(std::string text) { return Exit{Exit::Stream::Stdout, std::move(text), 0}; }

// The candidate most similar to `given` when the similarity is above 0.7; the earliest wins a tie.
std::optional<std::string_view> suggest(std::string_view given, std::span<const std::string_view> candidates) {
  std::optional<std::string_view> best;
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

Exit unknown_command(std::string_view bin, std::string_view given) {
  std::vector<std::string_view> names;
  for (const auto& c : commands()) names.push_back(c.name);
  names.push_back("help");
  std::string tip;
  if (auto s = suggest(given, names)) tip = fmt::format("a similar subcommand exists: '{}'", *s);
  return usage_error(fmt::format("unrecognized subcommand '{}'", lossy(given)), root_usage(bin), tip);
}

// `given` is the whole argument as typed; the suggestion compares its long name only.
Exit unexpected_argument(std::string_view given, std::string_view usage,
                         std::span<const std::string_view> long_names) {
  std::string tip;
  if (given.starts_with("--")) {
    const std::string_view name = given.substr(2, given.substr(2).find('='));
    if (auto s = suggest(name, long_names)) tip = fmt::format("a similar argument exists: '--{}'", *s);
  }
  return usage_error(fmt::format("unexpected argument '{}' found", lossy(given)), usage, tip);
}

// ---- the parse ----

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
  template <class T>
  std::optional<T> get_optional(std::string_view id) const {
    if (!has(id)) return std::nullopt;
    return get<T>(id);
  }

 private:
  std::map<std::string_view, Value, std::less<>> values_;
};

std::expected<Value, std::string> convert(const Arg& a, const std::string& text) {
  const auto wrap = [](auto r) -> std::expected<Value, std::string> {
    if (!r) return std::unexpected(r.error());
    return Value{*r};
  };
  switch (a.kind) {
    case Kind::Flag: return Value{true};
    case Kind::U64: return wrap(parse_unsigned<std::uint64_t>(text));
    case Kind::U32: return wrap(parse_unsigned<std::uint32_t>(text));
    case Kind::F32: return wrap(parse_float<float>(text));
    case Kind::F64: return wrap(parse_float<double>(text));
    case Kind::Path:
      if (text.empty()) return std::unexpected("a path must not be empty");
      return Value{std::filesystem::path(text)};
    case Kind::Text:
      if (!core::is_utf8(text)) return std::unexpected("invalid UTF-8 was detected");
      return Value{text};
    case Kind::Codec:
      for (const auto& c : kCodecNames)
        if (c.name == text) return Value{c.value};
      return std::unexpected(std::string{});
  }
  std::abort();
}

Exit invalid_value(const Arg& a, const std::string& text, const std::string& reason, std::string_view usage) {
  if (a.kind == Kind::Codec) {
    std::vector<std::string_view> names;
    for (const auto& n : kCodecNames) names.push_back(n.name);
    return usage_error(fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", lossy(text),
                                   option_display(a), fmt::join(names, ", ")),
                       usage);
  }
  return usage_error(fmt::format("invalid value '{}' for '{}': {}", lossy(text), option_display(a), reason), usage);
}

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
    return ShotArgs{.output = m.get_optional<path>("output"), .window = m.get_optional<std::string>("window")};
  }
  std::abort();
}

std::variant<Cli, Exit> parse_command(std::string_view bin, const CommandSpec& c, std::span<const std::string> args) {
  const std::string usage = command_usage(bin, c);
  std::vector<std::string_view> long_names;
  for (const auto& a : c.args)
    if (!a.positional()) long_names.push_back(a.long_name);
  long_names.push_back("help");
  const Arg* const positional = positional_of(c);

  Matches m;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!options_ended && positional && arg == "--") {
      options_ended = true;
      continue;
    }
    if (options_ended || !arg.starts_with('-')) {
      if (!positional || m.has(positional->id)) return unexpected_argument(arg, usage, long_names);
      auto v = convert(*positional, arg);
      if (!v) return invalid_value(*positional, arg, v.error(), usage);
      m.set(positional->id, std::move(*v));
      continue;
    }

    const Arg* spec = nullptr;
    std::optional<std::string> attached;
    if (arg.starts_with("--")) {
      const std::size_t eq = arg.find('=');
      const std::string_view name = std::string_view(arg).substr(2, eq == std::string::npos ? eq : eq - 2);
      if (eq != std::string::npos) attached = arg.substr(eq + 1);
      if (name == "help" && !attached) return show(command_help(bin, c, true));
      for (const auto& a : c.args)
        if (!a.positional() && a.long_name == name) spec = &a;
    } else if (arg.size() >= 2) {
      const char letter = arg[1];
      const std::string rest = arg.substr(2);
      if (letter == 'h' && rest.empty()) return show(command_help(bin, c, false));
      if (!rest.empty()) attached = rest.starts_with('=') ? rest.substr(1) : rest;
      for (const auto& a : c.args)
        if (a.short_name != '\0' && a.short_name == letter) spec = &a;
    }
    if (!spec) return unexpected_argument(arg, usage, long_names);

    if (m.has(spec->id)) {
      return usage_error(fmt::format("the argument '{}' cannot be used multiple times", option_display(*spec)),
                         usage);
    }
    if (spec->kind == Kind::Flag) {
      if (attached) {
        return usage_error(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                       lossy(*attached), option_display(*spec)),
                           usage);
      }
      m.set(spec->id, Value{true});
      continue;
    }
    std::string text;
    if (attached) {
      text = *attached;
    } else if (i + 1 < args.size() && !args[i + 1].starts_with('-')) {
      text = args[++i];
    } else {
      std::string tip;
      if (i + 1 < args.size()) {
        const std::string next = lossy(args[i + 1]);
        tip = fmt::format("to pass '{}' as a value, use '--{}={}'", next, spec->long_name, next);
      }
      return usage_error(
          fmt::format("a value is required for '{}' but none was supplied", option_display(*spec)), usage, tip);
    }
    auto v = convert(*spec, text);
    if (!v) return invalid_value(*spec, text, v.error(), usage);
    m.set(spec->id, std::move(*v));
  }

  if (positional && !m.has(positional->id)) {
    return usage_error(
        fmt::format("the following required arguments were not provided:\n  {}", option_display(*positional)), usage);
  }
  for (const auto& a : c.args) {
    if (m.has(a.id)) continue;
    if (a.default_value) m.set(a.id, *a.default_value);
    else if (a.kind == Kind::Flag) m.set(a.id, Value{false});
  }
  return Cli{build(c, m)};
}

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
  if (args.size() > 1) {
    return usage_error(fmt::format("unrecognized subcommand '{}'", lossy(args[1])), command_usage(bin, *c));
  }
  return show(command_help(bin, *c, true));
}

std::string program_name(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return std::string(kRootName);
  const std::string& p = argv[0];
  const std::size_t slash = p.find_last_of('/');
  const std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
  return base.empty() ? std::string(kRootName) : lossy(base);
}

// Code points of the text; ill-formed bytes count as U+FFFD.
std::vector<char32_t> code_points(std::string_view s) {
  const std::string text = core::to_utf8_lossy(s);
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

}  // namespace

double jaro(std::string_view a_text, std::string_view b_text) {
  const auto a = code_points(a_text);
  const auto b = code_points(b_text);
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  const std::size_t range = std::max(a.size(), b.size()) / 2;
  const std::size_t window = range > 0 ? range - 1 : 0;
  std::vector<bool> b_used(b.size(), false);
  std::vector<char32_t> a_matches;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t lo = i > window ? i - window : 0;
    const std::size_t hi = std::min(b.size(), i + window + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      if (!b_used[j] && a[i] == b[j]) {
        b_used[j] = true;
        a_matches.push_back(a[i]);
        break;
      }
    }
  }
  if (a_matches.empty()) return 0.0;
  std::size_t transposed = 0;
  std::size_t k = 0;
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
  if (argv.size() <= 1) return Exit{Exit::Stream::Stderr, root_help(bin), 2};
  const std::string& first = argv[1];
  const std::span<const std::string> rest(argv.begin() + 2, argv.end());
  if (first == "-h" || first == "--help") return show(root_help(bin));
  if (first == "-V" || first == "--version") return show(fmt::format("{} {}\n", kRootName, kVersion));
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
