/*
 * Holds the expected help pages of the command line program as plain constants, one per page. Each
 * is a raw string literal, so spaces, blank lines and the final newline belong to the text exactly
 * as typed. The text starts right after the opening parenthesis, without a leading newline. The
 * constants are inline, so several test sources can include them without clashing definitions.
 */
#pragma once
// The help pages of quorin_cli as a user sees them, shared by the in-process and the end-to-end tests.

namespace qor::cli::test_texts {

// The only page that lists the subcommands and the version option. Its one-line descriptions open
// the subcommands' own pages too, so a reworded description has to change in both places.
inline constexpr const char* kRootHelp = R"(Quorin 錄影與截圖（命令列）

Usage: quorin_cli <COMMAND>

Commands:
  list    列出擷取來源、音訊裝置與可用的編碼器。
  record  錄一段影片。
  meter   量一量某個音訊裝置現在送進來多大聲。
  levels  把一個錄好的檔案裡每一條音軌解碼回 PCM，量它的實際音量。
  audio   只錄聲音，不錄畫面。
  frame   從錄好的影片裡取出一格存成 PNG。
  shot    截一張圖。
  help    Print this message or the help of the given subcommand(s)

Options:
  -h, --help     Print help
  -V, --version  Print version
)";

inline constexpr const char* kListHelp = R"(列出擷取來源、音訊裝置與可用的編碼器。

Usage: quorin_cli list

Options:
  -h, --help  Print help
)";

// The longest option, the watermark one, sets the column where descriptions start. An option
// without a description, such as the fps one, still shows its default in that column.
inline constexpr const char* kRecordHelp = R"(錄一段影片。

Usage: quorin_cli record [OPTIONS]

Options:
  -d, --duration <DURATION>    錄幾秒。 [default: 10]
  -o, --output <OUTPUT>        輸出檔案。
  -w, --window <WINDOW>        只錄標題含這段文字的視窗，不給就錄主螢幕。
      --capture <CAPTURE>      擷取方式：auto 依工作階段決定，portal 用桌面的螢幕分享（Wayland），x11 用 X 伺服器。 [default: auto] [possible values: auto, portal, x11]
      --test-pattern           改用內建測試圖樣。用來區分問題出在擷取還是編碼。
      --software               強制使用軟體編碼。
      --codec <CODEC>          編碼格式。 [default: h264] [possible values: h264, hevc]
      --watermark <WATERMARK>  疊一張浮水印（圖檔路徑），放在右下角。
      --camera                 疊上網路攝影機，放在左下角、寬度佔畫面 30%。
      --effects                開啟滑鼠點擊效果與游標光暈。
      --no-audio               不錄系統音效。
      --mic                    一併錄麥克風。
      --gain <GAIN>            音量倍率，1.0 等於原音量。 [default: 1]
      --fps <FPS>              [default: 60]
  -h, --help                   Print help
)";

// The page with the summary only. Its last line points to the longer page, while the longer one
// points back here, so the two differ in that hint as well as in the extra paragraph.
inline constexpr const char* kMeterShortHelp = R"(量一量某個音訊裝置現在送進來多大聲。

Usage: quorin_cli meter [OPTIONS]

Options:
  -s, --seconds <SECONDS>  量幾秒。 [default: 5]
      --loopback           改量系統音效（loopback）而不是麥克風。
  -h, --help               Print help (see more with '--help')
)";

inline constexpr const char* kMeterLongHelp = R"(量一量某個音訊裝置現在送進來多大聲。

「麥克風沒聲音」的原因十次有九次不在錄影程式裡：裝置選錯了、系統把 輸入音量調成 0、那支麥克風根本沒接上、或者它被系統靜音了。這個指令 把擷取、編碼、封裝全部跳過，直接印出裝置此刻送出來的值。

Usage: quorin_cli meter [OPTIONS]

Options:
  -s, --seconds <SECONDS>  量幾秒。 [default: 5]
      --loopback           改量系統音效（loopback）而不是麥克風。
  -h, --help               Print help (see a summary with '-h')
)";

// The file is a required argument, so the usage line has no options placeholder.
inline constexpr const char* kLevelsLongHelp = R"(把一個錄好的檔案裡每一條音軌解碼回 PCM，量它的實際音量。

「打開檔案聽不到麥克風」有兩種可能：沒錄到，或者錄到了但播放器只播 第一條音軌。從檔案大小看不出來 —— 位元率是定值，靜音跟人聲每一格 都一樣大。這個指令直接解碼。

Usage: quorin_cli levels <FILE>

Arguments:
  <FILE>      要量的檔案。

Options:
  -h, --help  Print help (see a summary with '-h')
)";

inline constexpr const char* kAudioLongHelp = R"(只錄聲音，不錄畫面。

產出 `.m4a`：裡面是跟錄影時一樣的音軌（混合 + 系統音效 + 麥克風）， 只是沒有視訊軌。不會開擷取，也不會碰顯卡。

Usage: quorin_cli audio [OPTIONS]

Options:
  -d, --duration <DURATION>  錄幾秒。 [default: 10]
  -o, --output <OUTPUT>      輸出檔案。
      --no-system            不錄系統音效。
      --no-mic               不錄麥克風。
      --gain <GAIN>          音量倍率，1.0 等於原音量。 [default: 1]
  -h, --help                 Print help (see a summary with '-h')
)";

// Arguments and options share one description column, set here by the output option, which has no
// description itself.
inline constexpr const char* kFrameLongHelp = R"(從錄好的影片裡取出一格存成 PNG。

疊加層（浮水印、攝影機、滑鼠效果）只存在於錄出來的檔案裡，螢幕上看 不到，所以要確認它們畫對了只能從成品取格。

Usage: quorin_cli frame [OPTIONS] <FILE>

Arguments:
  <FILE>                 影片檔。

Options:
      --at <AT>          取第幾秒的畫面。 [default: 1]
  -o, --output <OUTPUT>
  -h, --help             Print help (see a summary with '-h')
)";

inline constexpr const char* kShotHelp = R"(截一張圖。

Usage: quorin_cli shot [OPTIONS]

Options:
  -o, --output <OUTPUT>
  -w, --window <WINDOW>    只截標題含這段文字的視窗，不給就截主螢幕。
      --capture <CAPTURE>  擷取方式：auto 依工作階段決定，portal 用桌面的螢幕分享（Wayland），x11 用 X 伺服器。 [default: auto] [possible values: auto, portal, x11]
  -h, --help               Print help
)";

}  // namespace qor::cli::test_texts
