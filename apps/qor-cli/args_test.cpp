/*
 * Checks the command-line grammar by calling parse and inspecting the variant it returns. Most
 * tests are tables of argument vectors: parse_args puts a program path in front, the loop takes
 * the expected alternative out of the variant, and joined prints the arguments of a failing row.
 * Accepted lines are compared as whole Command values, refused ones by exit code, stream and
 * pieces of their text. Help output is compared with the texts in test_texts. The Jaro tests call
 * jaro alone, and a seeded random run at the end checks only the kind of each outcome.
 */
#include "qor-cli/args.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "qor-cli/help_texts_test.hpp"

namespace qor::cli {
namespace {

// The vector is taken by value, so the insert changes a copy and the table rows still read as
// written when joined prints them. The file name of this path, quorin_cli, is what the usage
// strings in the tables expect, so the two have to change together.
std::variant<Cli, Exit> parse_args(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/local/bin/quorin_cli");
  return parse(args);
}

// Brackets keep empty arguments and stray spaces visible: "record", "--fps" and an empty string
// print as [record] [--fps] [].
std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a + "] ";
  return s;
}

// Starts from the defaults of RecordArgs, so a row names just the fields its command line sets.
// The comparison still covers the whole struct, which means a changed default shows up in the rows
// that write out the old value, not in those that leave the field alone.
RecordArgs record_with(auto change) {
  RecordArgs r;
  change(r);
  return r;
}

// Command equality needs the same alternative and then equal fields, so a row also fails when an
// option touches a field it should not. Some rows pin number forms: 010 is decimal 10, and a
// leading plus is allowed on integers and floats.
TEST(CliParse, AcceptsValidCommandLines) {
  struct Case {
    std::vector<std::string> args;
    Command expected;
  };
  // On POSIX a path keeps the bytes of the narrow string unchanged, so the row whose name is not
  // UTF-8 is compared byte for byte with what the parser stored.
  const auto path = [](const char* p) { return std::filesystem::path(p); };
  const Case cases[] = {
      {{"list"}, ListArgs{}},
      {{"record"}, RecordArgs{}},
      {{"record", "--fps", "0"}, record_with([](auto& r) { r.fps = 0; })},
      {{"record", "--fps", "4294967295"}, record_with([](auto& r) { r.fps = 4294967295u; })},
      {{"record", "--fps", "010"}, record_with([](auto& r) { r.fps = 10; })},
      {{"record", "-d", "+5"}, record_with([](auto& r) { r.duration = 5; })},
      {{"record", "--duration", "18446744073709551615"},
       record_with([](auto& r) { r.duration = std::numeric_limits<std::uint64_t>::max(); })},
      {{"record", "--gain=-0.5"}, record_with([](auto& r) { r.gain = -0.5f; })},
      {{"record", "--gain", "2"}, record_with([](auto& r) { r.gain = 2.0f; })},
      {{"record", "--gain", "1e3"}, record_with([](auto& r) { r.gain = 1000.0f; })},
      {{"record", "--gain", "+.5"}, record_with([](auto& r) { r.gain = 0.5f; })},
      {{"record", "--gain", "1e39"},  // beyond a float: infinity, as the decimal float parser gives it
       record_with([](auto& r) { r.gain = std::numeric_limits<float>::infinity(); })},
      {{"record", "--gain", "1e-50"}, record_with([](auto& r) { r.gain = 0.0f; })},
      {{"record", "--codec", "hevc"}, record_with([](auto& r) { r.codec = CodecArg::Hevc; })},
      {{"record", "-w", ""}, record_with([](auto& r) { r.window = ""; })},
      {{"record", "--test-pattern", "--window", "終端機"}, record_with([](auto& r) {
         // Choosing the test pattern does not rule out a window: the parser stores both and
         // reports no conflict.
         r.test_pattern = true;
         r.window = "終端機";
       })},
      {{"record", "-d=7", "-oout.mp4", "--window=a=b"}, record_with([](auto& r) {
         // Three ways to attach a value. After a short option an equals sign is dropped, so -d=7
         // gives 7; without one the rest of the word is the value, so -oout.mp4 gives out.mp4. A
         // long option is split at its first equals sign, so --window=a=b gives a=b.
         r.duration = 7;
         r.output = "out.mp4";
         r.window = "a=b";
       })},
      {{"record", "--mic", "--effects", "--camera", "--no-audio", "--software", "--watermark", "w.png", "-o",
        "x.mp4"},
       record_with([](auto& r) {
         // Flags take no value, so they can follow one another directly. --mic and --no-audio are
         // accepted together because they set separate fields.
         r.mic = r.effects = r.camera = r.no_audio = r.software = true;
         r.watermark = "w.png";
         r.output = "x.mp4";
       })},
      {{"meter"}, MeterArgs{}},
      {{"meter", "-s", "3", "--loopback"}, MeterArgs{.seconds = 3, .loopback = true}},
      {{"levels", "a.mp4"}, LevelsArgs{.file = path("a.mp4")}},
      {{"levels", "\xff\xfe.mp4"}, LevelsArgs{.file = path("\xff\xfe.mp4")}},  // not UTF-8, kept as bytes
      {{"levels", "--", "-x.mp4"}, LevelsArgs{.file = path("-x.mp4")}},
      {{"audio", "--no-system", "--no-mic"}, AudioArgs{.no_system = true, .no_mic = true}},
      {{"audio", "-d", "3", "--gain", "0.25"}, AudioArgs{.duration = 3, .gain = 0.25f}},
      {{"frame", "a.mp4"}, FrameArgs{.file = path("a.mp4")}},
      {{"frame", "a.mp4", "--at", "2.5", "-o", "f.png"},
       FrameArgs{.file = path("a.mp4"), .at = 2.5, .output = path("f.png")}},
      {{"frame", "--at", "2.5", "-o", "f.png", "a.mp4"},
       FrameArgs{.file = path("a.mp4"), .at = 2.5, .output = path("f.png")}},
      // A time before the start takes the first frame.
      {{"frame", "a.mp4", "--at=-1"}, FrameArgs{.file = path("a.mp4"), .at = -1.0}},
      {{"shot"}, ShotArgs{}},
      {{"shot", "-w", "Firefox", "-o", "s.png"}, ShotArgs{.output = path("s.png"), .window = "Firefox"}},
      {{"record", "--capture", "portal"}, record_with([](auto& r) { r.capture = CaptureArg::Portal; })},
      {{"record", "--capture=x11", "-w", "a"}, record_with([](auto& r) {
         r.capture = CaptureArg::X11;
         r.window = "a";
       })},
      {{"record", "--capture", "auto"}, RecordArgs{}},
      {{"shot", "--capture", "portal"}, ShotArgs{.capture = CaptureArg::Portal}},
      {{"shot", "--capture=x11", "-w", ""}, ShotArgs{.window = "", .capture = CaptureArg::X11}},
  };
  for (const auto& c : cases) {
    const auto result = parse_args(c.args);
    const Cli* cli = std::get_if<Cli>(&result);
    // The ASSERT ends the test at the first refused row, since the next line dereferences cli. The
    // std::get in the message is evaluated only when the check has failed, and then the variant
    // does hold an Exit; on a passing row it would throw.
    ASSERT_NE(cli, nullptr) << joined(c.args) << "\n" << std::get<Exit>(result).text;
    EXPECT_EQ(cli->command, c.expected) << joined(c.args);
  }
}

// A dash decides how far a bad value gets. In --fps=-1 the value is attached, reaches the number
// parser and fails on its digit; in --fps -1 the separate word looks like an option, so the error
// is that no value was supplied. The same split makes --gain=-0.5 valid and --gain -0.5 an error.
TEST(CliParse, MalformedCommandLinesAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // a piece of the error text
    // The whole text after "Usage: " on its line. It depends on how far the parse got: an unknown
    // command shows the root usage, while a mistake after a known command shows that command's
    // own.
    std::string usage;
  };
  const std::string record = "quorin_cli record [OPTIONS]";
  const Case cases[] = {
      {{"record", "--fps", "4294967296"},
       "invalid value '4294967296' for '--fps <FPS>': number too large to fit in target type", record},
      {{"record", "--fps=-1"}, "invalid value '-1' for '--fps <FPS>': invalid digit found in string", record},
      {{"record", "--fps", "1.5"}, "invalid digit found in string", record},
      {{"record", "--fps", ""}, "cannot parse integer from empty string", record},
      {{"record", "--fps", "0x10"}, "invalid digit found in string", record},
      {{"record", "--fps", "+"}, "invalid digit found in string", record},
      {{"record", "--fps", " 5"}, "invalid digit found in string", record},
      {{"record", "-d", "18446744073709551616"}, "number too large to fit in target type", record},
      {{"record", "--gain", "abc"}, "invalid value 'abc' for '--gain <GAIN>': invalid float literal", record},
      {{"record", "--gain="}, "cannot parse float from empty string", record},
      {{"record", "--gain", "0x1p3"}, "invalid float literal", record},
      {{"record", "--gain", "1,5"}, "invalid float literal", record},
      {{"record", "--gain", "1e400"}, "number out of range", record},
      {{"record", "--fps", "++5"}, "invalid digit found in string", record},
      {{"record", "--gain", "-0.5"}, "a value is required for '--gain <GAIN>' but none was supplied", record},
      {{"record", "--fps", "-1"}, "a value is required for '--fps <FPS>'", record},
      {{"record", "-o", "-w"}, "a value is required for '--output <OUTPUT>'", record},
      {{"record", "--fps"}, "a value is required for '--fps <FPS>'", record},
      {{"record", "-o", ""}, "invalid value '' for '--output <OUTPUT>'", record},
      {{"record", "-w", "\xff"}, "for '--window <WINDOW>': invalid UTF-8", record},
      {{"record", "--duration", "1", "--duration", "2"},
       "the argument '--duration <DURATION>' cannot be used multiple times", record},
      {{"record", "-d", "1", "--duration", "1"}, "cannot be used multiple times", record},
      {{"record", "--mic", "--mic"}, "the argument '--mic' cannot be used multiple times", record},
      {{"record", "--codec", "HEVC"}, "invalid value 'HEVC' for '--codec <CODEC>'\n  [possible values: h264, hevc]",
       record},
      {{"record", "--capture", "wayland"},
       "invalid value 'wayland' for '--capture <CAPTURE>'\n  [possible values: auto, portal, x11]", record},
      {{"shot", "--capture", "X11"}, "[possible values: auto, portal, x11]", "quorin_cli shot [OPTIONS]"},
      {{"record", "--capture", "x11", "--capture", "portal"},
       "the argument '--capture <CAPTURE>' cannot be used multiple times", record},
      {{"list", "--capture", "x11"}, "unexpected argument '--capture' found", "quorin_cli list"},
      {{"record", "--mic=yes"}, "unexpected value 'yes' for '--mic' found", record},
      {{"record", "-x"}, "unexpected argument '-x' found", record},
      {{"record", "-"}, "unexpected argument '-' found", record},
      {{"record", "--"}, "unexpected argument '--' found", record},
      {{"record", "clip.mp4"}, "unexpected argument 'clip.mp4' found", record},
      {{"list", "extra"}, "unexpected argument 'extra' found", "quorin_cli list"},
      {{"list", "--version"}, "unexpected argument '--version' found", "quorin_cli list"},
      {{"record", "-V"}, "unexpected argument '-V' found", record},
      {{"levels"}, "the following required arguments were not provided:\n  <FILE>", "quorin_cli levels <FILE>"},
      {{"levels", "a.mp4", "b.mp4"}, "unexpected argument 'b.mp4' found", "quorin_cli levels <FILE>"},
      {{"levels", ""}, "invalid value '' for '<FILE>'", "quorin_cli levels <FILE>"},
      {{"frame", "a.mp4", "-o", ""}, "invalid value '' for '--output <OUTPUT>'", "quorin_cli frame [OPTIONS] <FILE>"},
      {{"frame", "a.mp4", "--at", "x"}, "invalid float literal", "quorin_cli frame [OPTIONS] <FILE>"},
      {{"frame", "--at", "1"}, "<FILE>", "quorin_cli frame [OPTIONS] <FILE>"},
      // A value that looks like an option is none at all; a time that is not a place in the recording is
      // refused.
      {{"frame", "a.mp4", "--at", "-1"}, "a value is required for '--at <AT>'", "quorin_cli frame [OPTIONS] <FILE>"},
      {{"frame", "a.mp4", "--at", "nan"}, "invalid value 'nan' for '--at <AT>': a time must be a number of seconds",
       "quorin_cli frame [OPTIONS] <FILE>"},
      {{"frame", "a.mp4", "--at", "inf"}, "a time must be finite", "quorin_cli frame [OPTIONS] <FILE>"},
      {{"frame", "a.mp4", "--at", "1e400"}, "number out of range", "quorin_cli frame [OPTIONS] <FILE>"},
      {{"meter", "-s", "-5"}, "a value is required for '--seconds <SECONDS>'", "quorin_cli meter [OPTIONS]"},
      {{"xyz"}, "unrecognized subcommand 'xyz'", "quorin_cli <COMMAND>"},
      {{""}, "unrecognized subcommand ''", "quorin_cli <COMMAND>"},
      {{"RECORD"}, "unrecognized subcommand 'RECORD'", "quorin_cli <COMMAND>"},
      {{"--bogus"}, "unexpected argument '--bogus' found", "quorin_cli <COMMAND>"},
      {{"help", "nosuch"}, "unrecognized subcommand 'nosuch'", "quorin_cli <COMMAND>"},
      {{"help", "list", "extra"}, "unrecognized subcommand 'extra'", "quorin_cli list"},
  };
  for (const auto& c : cases) {
    const auto result = parse_args(c.args);
    const Exit* exit = std::get_if<Exit>(&result);
    ASSERT_NE(exit, nullptr) << joined(c.args);
    // Code 2 on stderr sets a usage error apart from help or version output that was asked for,
    // which ends with code 0 on stdout.
    EXPECT_EQ(exit->code, 2) << joined(c.args);
    EXPECT_EQ(exit->stream, Exit::Stream::Stderr) << joined(c.args);
    EXPECT_TRUE(exit->text.starts_with("error: ")) << exit->text;
    EXPECT_NE(exit->text.find(c.message), std::string::npos) << joined(c.args) << "\n" << exit->text;
    // The newlines on both sides make this a match of a full line. Without the last one,
    // "quorin_cli list" would also be found in a line that goes on with more words.
    EXPECT_NE(exit->text.find("\nUsage: " + c.usage + "\n"), std::string::npos) << exit->text;
    EXPECT_TRUE(exit->text.ends_with("For more information, try '--help'.\n")) << exit->text;
  }
}

// A tip names the known command or option closest to a misspelt one. With an attached value only
// the name counts, so --duraton=5 gets the same tip as --duraton 5. Names with nothing similar,
// such as xyz or -z, must give an error without a tip.
TEST(CliParse, SuggestsSimilarNames) {
  struct Case {
    std::vector<std::string> args;
    std::string tip;  // empty: no tip at all
  };
  const Case cases[] = {
      {{"recrod"}, "tip: a similar subcommand exists: 'record'"},
      {{"levle"}, "tip: a similar subcommand exists: 'levels'"},
      {{"help", "shto"}, "tip: a similar subcommand exists: 'shot'"},
      {{"record", "--duraton", "5"}, "tip: a similar argument exists: '--duration'"},
      {{"record", "--duraton=5"}, "tip: a similar argument exists: '--duration'"},
      {{"meter", "--loopbak"}, "tip: a similar argument exists: '--loopback'"},
      {{"--verison"}, "tip: a similar argument exists: '--version'"},
      {{"xyz"}, ""},
      {{"record", "--zzz"}, ""},
      {{"record", "-z"}, ""},
  };
  for (const auto& c : cases) {
    const auto result = parse_args(c.args);
    const Exit* exit = std::get_if<Exit>(&result);
    ASSERT_NE(exit, nullptr) << joined(c.args);
    EXPECT_EQ(exit->code, 2);
    // Looks for the bare word, so a tip of either kind, for a subcommand or an argument, fails the
    // row.
    if (c.tip.empty()) {
      EXPECT_EQ(exit->text.find("tip:"), std::string::npos) << exit->text;
    } else {
      // The tip has to stand on a line of its own, indented by two spaces.
      EXPECT_NE(exit->text.find("\n  " + c.tip + "\n"), std::string::npos) << exit->text;
    }
  }
}

// The same root help has two outcomes: with no arguments it goes to stderr with code 2, and when
// asked for it goes to stdout with code 0. For record, -h and --help print one text; for meter, -h
// prints the short text, while --help and "help meter" print the long one.
TEST(CliParse, HelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    // An empty text in the expected Exit means the text is not compared; code and stream still
    // are.
    Exit expected;
  };
  using S = Exit::Stream;
  const Case cases[] = {
      {{}, {S::Stderr, test_texts::kRootHelp, 2}},
      {{"help"}, {S::Stdout, test_texts::kRootHelp, 0}},
      {{"--help"}, {S::Stdout, test_texts::kRootHelp, 0}},
      {{"-h"}, {S::Stdout, test_texts::kRootHelp, 0}},
      {{"--version"}, {S::Stdout, "quorin-cli 0.3.1\n", 0}},
      {{"-V"}, {S::Stdout, "quorin-cli 0.3.1\n", 0}},
      {{"list", "--help"}, {S::Stdout, test_texts::kListHelp, 0}},
      {{"record", "-h"}, {S::Stdout, test_texts::kRecordHelp, 0}},
      {{"record", "--help"}, {S::Stdout, test_texts::kRecordHelp, 0}},
      {{"help", "record"}, {S::Stdout, test_texts::kRecordHelp, 0}},
      {{"meter", "-h"}, {S::Stdout, test_texts::kMeterShortHelp, 0}},
      {{"meter", "--help"}, {S::Stdout, test_texts::kMeterLongHelp, 0}},
      {{"help", "meter"}, {S::Stdout, test_texts::kMeterLongHelp, 0}},
      {{"levels", "--help"}, {S::Stdout, test_texts::kLevelsLongHelp, 0}},
      {{"audio", "--help"}, {S::Stdout, test_texts::kAudioLongHelp, 0}},
      {{"frame", "--help"}, {S::Stdout, test_texts::kFrameLongHelp, 0}},
      {{"shot", "-h"}, {S::Stdout, test_texts::kShotHelp, 0}},
      // Help ends the parse where it stands: a missing FILE or a later mistake is never reported.
      {{"levels", "-h"}, {S::Stdout, "", 0}},
      {{"record", "--fps", "60", "--help", "--bogus"}, {S::Stdout, test_texts::kRecordHelp, 0}},
  };
  for (const auto& c : cases) {
    const auto result = parse_args(c.args);
    const Exit* exit = std::get_if<Exit>(&result);
    ASSERT_NE(exit, nullptr) << joined(c.args);
    EXPECT_EQ(exit->code, c.expected.code) << joined(c.args);
    EXPECT_EQ(exit->stream, c.expected.stream) << joined(c.args);
    if (!c.expected.text.empty()) {
      EXPECT_EQ(exit->text, c.expected.text) << joined(c.args);
    }
  }
  // Arguments are judged from left to right. The bad --fps value comes before --help here, so the
  // error wins; in the last table row --help comes before --bogus, so the help wins.
  const auto late_error = parse_args({"record", "--fps", "x", "--help"});
  EXPECT_EQ(std::get<Exit>(late_error).code, 2);
}

// Calls parse directly, because parse_args would put its own fixed path in front. The directory
// part is dropped: ./build/other-name appears as other-name.
TEST(CliParse, UsageLineNamesTheProgramAsInvoked) {
  const auto result = parse({"./build/other-name", "levels"});
  EXPECT_NE(std::get<Exit>(result).text.find("Usage: other-name levels <FILE>"), std::string::npos);
  // An argv without even a program path must not be indexed at 0. The usage line then falls back
  // to quorin-cli, with a hyphen, unlike the quorin_cli taken from the path in the tables.
  const auto bare = parse({});
  EXPECT_NE(std::get<Exit>(bare).text.find("Usage: quorin-cli <COMMAND>"), std::string::npos);
}

// The parser's enum and the engine's are separate types, so a swapped mapping would still compile;
// only a check like this one notices it.
TEST(CliParse, CodecArgMapsOntoTheEngineCodec) {
  EXPECT_EQ(to_codec(CodecArg::H264), core::Codec::H264);
  EXPECT_EQ(to_codec(CodecArg::Hevc), core::Codec::Hevc);
}

// The score is the mean of three parts: matches over the first length, matches over the second,
// and the share of matches in the same order. Letters match only within a window of half the
// longer length minus one.
TEST(Jaro, KnownValues) {
  // Two empty texts have no matches to divide by, so this result and the 0 for one empty text are
  // special values and do not come from the formula.
  EXPECT_DOUBLE_EQ(jaro("", ""), 1.0);
  EXPECT_DOUBLE_EQ(jaro("abc", ""), 0.0);
  EXPECT_DOUBLE_EQ(jaro("abc", "xyz"), 0.0);
  EXPECT_DOUBLE_EQ(jaro("record", "record"), 1.0);
  // All six letters match and the swapped t and h count as one transposition: (6/6 + 6/6 + 5/6) /
  // 3 = 0.944444.
  EXPECT_NEAR(jaro("martha", "marhta"), 0.944444, 1e-6);
  // d, a, n and e match in order, out of six and five letters: (4/6 + 4/5 + 4/4) / 3 = 0.822222.
  EXPECT_NEAR(jaro("dwayne", "duane"), 0.822222, 1e-6);
  // The window is 8 / 2 - 1 = 3. The two x stand five places apart and do not match, which leaves
  // d, i, o and n: (4/5 + 4/8 + 1) / 3 = 0.766667.
  EXPECT_NEAR(jaro("dixon", "dicksonx"), 0.766667, 1e-6);
  // One of two code points matches on each side: (1/2 + 1/2 + 1) / 3 = 2/3.
  EXPECT_NEAR(jaro("錄影", "錄音"), 2.0 / 3.0, 1e-6);  // compared by code point, not byte
}

// Random argument vectors built from pieces that sit near the grammar's edges: every one must end in a
// parse, in help or version output, or in a usage error with its usage line.
TEST(CliParse, RandomArgumentVectorsNeverBreakTheParser) {
  const std::vector<std::string> pieces = {
      "list", "record", "meter", "levels", "audio", "frame", "shot", "help", "recrod", "", "-", "--", "-h",
      "--help", "-V", "--version", "-d", "--duration", "-o", "--output", "-w", "--window", "--test-pattern",
      "--software", "--codec", "h264", "HEVC", "--watermark", "--camera", "--effects", "--no-audio", "--mic",
      "--gain", "--gain=", "--gain=-0.5", "--fps", "--fps=4294967296", "-s", "--seconds", "--loopback",
      "--no-system", "--no-mic", "--at", "--at=nan", "5", "-1", "+5", "0x10", "1e400", "18446744073709551616",
      "inf", "a.mp4", "\xff\xfe", "-d=", "-o=", "-ofile", "=", "--=", "-hh", "--help=1", "\xe9\x8c\x84"};
  // The fixed seed makes a failure repeat on the next run. The standard fixes the engine's numbers
  // but not how a distribution maps them, so another standard library may draw other vectors.
  std::mt19937 rng(12345);
  // Both bounds are inclusive, hence the minus one; without it a draw could index one past the
  // last piece.
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  // Zero is a wanted length: it gives the run without arguments.
  std::uniform_int_distribution<int> length(0, 6);
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::string> args;
    const int n = length(rng);
    for (int k = 0; k < n; ++k) args.push_back(pieces[pick(rng)]);
    const auto result = parse_args(args);
    // A vector that parses into a Cli passes without further checks, as there is no expected value
    // for random input.
    if (const Exit* exit = std::get_if<Exit>(&result)) {
      const bool help_or_version = exit->code == 0 && exit->stream == Exit::Stream::Stdout;
      // The run without arguments also lands here, since its root help goes to stderr with code 2;
      // that help therefore needs a usage line too.
      const bool usage_error = exit->code == 2 && exit->stream == Exit::Stream::Stderr &&
                               exit->text.find("Usage: ") != std::string::npos;
      ASSERT_TRUE(help_or_version || usage_error) << joined(args) << "\n" << exit->text;
    }
  }
}

}  // namespace
}  // namespace qor::cli
