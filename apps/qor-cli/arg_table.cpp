/*
 * Holds the command-line grammar as data: one static table of commands, each with its texts and
 * argument list, and small lookups over it. The parser walks a command's arguments to recognise,
 * convert and default them, and the help pages walk the same entries, so an edit here changes
 * both. The ids and value types are a contract with build() in args.cpp, which fetches values by
 * id and aborts on a missing or differently typed one. The lookups return pointers into the static
 * table, so callers may keep them without copying.
 */
#include "qor-cli/arg_table.hpp"

#include <algorithm>

namespace qor::cli {

namespace {
constexpr std::string_view kCaptureHelp = "擷取方式：auto 依工作階段決定，portal 用桌面的螢幕分享（Wayland），x11 用 X 伺服器。";
}  // namespace

// An empty result doubles as the test for "not a choice kind": command_help and invalid_value both
// branch on it. The views point at string literals, so they outlive the returned vector.
std::vector<std::string_view> choice_names(Kind kind) {
  std::vector<std::string_view> names;
  if (kind == Kind::Codec)
    for (const auto& n : kCodecNames) names.push_back(n.name);
  if (kind == Kind::Capture)
    for (const auto& n : kCaptureNames) names.push_back(n.name);
  return names;
}

const std::vector<CommandSpec>& commands() {
  // Built on the first call. Entries are positional initialisers, so field order matters, and an
  // empty long name makes the argument positional. A default must hold the exact type convert()
  // yields for its kind, as in std::uint32_t{60} for U32, because Matches::get checks the held
  // type.
  static const std::vector<CommandSpec> specs = {
      {"list", "列出擷取來源、音訊裝置與可用的編碼器。", "", {}},
      {"record",
       "錄一段影片。",
       "",
       {
           {"duration", 'd', "duration", "DURATION", Kind::U64, "錄幾秒。", Value{std::uint64_t{10}}},
           {"output", 'o', "output", "OUTPUT", Kind::Path, "輸出檔案。", {}},
           {"window", 'w', "window", "WINDOW", Kind::Text, "只錄標題含這段文字的視窗，不給就錄主螢幕。", {}},
           {"capture", '\0', "capture", "CAPTURE", Kind::Capture, kCaptureHelp, Value{CaptureArg::Auto}},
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
           {"at", '\0', "at", "AT", Kind::Seconds, "取第幾秒的畫面。", Value{1.0}},
           {"output", 'o', "output", "OUTPUT", Kind::Path, "", {}},
       }},
      {"shot",
       "截一張圖。",
       "",
       {
           {"output", 'o', "output", "OUTPUT", Kind::Path, "", {}},
           {"window", 'w', "window", "WINDOW", Kind::Text, "只截標題含這段文字的視窗，不給就截主螢幕。", {}},
           {"capture", '\0', "capture", "CAPTURE", Kind::Capture, kCaptureHelp, Value{CaptureArg::Auto}},
       }},
  };
  return specs;
}

// Exact, case-sensitive match. The loop binds by reference, so the address returned is that of the
// table entry and not of a local copy.
const CommandSpec* find_command(std::string_view name) {
  for (const auto& c : commands())
    if (c.name == name) return &c;
  return nullptr;
}

// False for "list", which has no arguments, and for "levels", which has only a positional; their
// usage lines therefore omit [OPTIONS].
bool has_options(const CommandSpec& c) {
  return std::any_of(c.args.begin(), c.args.end(), [](const Arg& a) { return !a.positional(); });
}

// Returns the first positional, the one parse_command fills, so a command can declare at most one.
const Arg* positional_of(const CommandSpec& c) {
  for (const auto& a : c.args)
    if (a.positional()) return &a;
  return nullptr;
}

}  // namespace qor::cli
