/*
 * Turns text ids into interface wording in English or Traditional Chinese, guesses the language
 * from the user's locale, and writes byte counts in readable units. The wording sits in two
 * constant tables with one row per id: a lookup casts the id to a row number, checks its range,
 * and lets the language choose the table. Both tables therefore have to follow the order of the id
 * enum, and a row added, removed or moved in one needs the same change in the other. The tables
 * never change at run time, and no call depends on an earlier one.
 */
#include "qor-ui/model/i18n.hpp"

#include <array>
#include <cstdlib>

#include <fmt/format.h>

namespace qor::ui::i18n {

namespace {

// A row's position is its meaning: row n is the text whose enum value is n. The numbers behind the
// rows are only an aid to the eye, and the compiler does not compare them with the enum. More rows
// than kTextCount fail to compile, but fewer do not: leave out row 40 and each later text moves up
// by one, while the last row becomes an empty view. Equal wording does not make rows
// interchangeable: rows 6 and 101 read the same here, but in English they are "Start" and "Start
// recording".
constexpr std::string_view kZhHant[kTextCount] = {
    "錄影與截圖，只做這兩件事",  // 0
    "待機",  // 1
    "啟動中",  // 2
    "錄製中",  // 3
    "收尾中",  // 4
    "錄製失敗",  // 5
    "開始錄影",  // 6
    "停止錄影",  // 7
    "截圖",  // 8
    "麥克風",  // 9
    "開啟",  // 10
    "關閉",  // 11
    "已靜音",  // 12
    "裝置不可用",  // 13
    "這場錄製沒有建立麥克風軌。請先在設定裡開啟「保留麥克風軌」，下次錄製就能在錄製中隨時打開麥克風",  // 14
    "音訊",  // 15
    "音量",  // 16
    "保留麥克風軌",  // 17
    "一律建立麥克風軌，這樣錄製中才能隨時打開麥克風。關著的時候那一軌寫入靜音，幾乎不佔空間。關掉這個選項的話，錄製中就沒有東西可以打開 —— MP4 的軌道清單寫在檔頭，開錄之後加不了軌",  // 18
    "混合音軌",  // 19
    "除了分開的兩軌之外，再寫一條把系統音效與麥克風疊在一起的軌，而且排在最前面。一般播放器只播第一條音軌 —— 沒有這條的話，錄完直接打開只聽得到系統音效，會以為麥克風沒錄到。剪輯軟體裡兩條分軌仍然在",  // 20
    "標示錄製的螢幕",  // 21
    "剛換過來源時，用紅框圍住選到的螢幕幾秒。錄製中不會框：這個平台沒辦法把紅框擋在錄影之外，所以錄那顆螢幕的時候紅框一律藏起來",  // 22
    "錄影",  // 23
    "錄音",  // 24
    "開始錄音",  // 25
    "停止錄音",  // 26
    "只錄聲音時不擷取畫面、不碰顯卡，輸出 .m4a",  // 27
    "只錄聲音時至少要開啟系統音效或麥克風其中一條",  // 28
    "這次只錄聲音",  // 29
    "浮水印",  // 30
    "加上浮水印",  // 31
    "圖檔",  // 32
    "選擇圖檔",  // 33
    "不透明度",  // 34
    "大小",  // 35
    "原始大小",  // 36
    "截圖也加",  // 37
    "截圖時一併蓋上浮水印，位置與不透明度跟影片一致",  // 38
    "位置",  // 39
    "左右邊距",  // 40
    "上下邊距",  // 41
    "網路攝影機",  // 42
    "疊到畫面上",  // 43
    "攝影機",  // 44
    "畫面大小",  // 45
    "找不到攝影機",  // 46
    "攝影機畫面只會出現在錄影裡，螢幕上看不到",  // 47
    "滑鼠效果",  // 48
    "左鍵點擊",  // 49
    "右鍵點擊",  // 50
    "游標光暈",  // 51
    "色彩",  // 52
    "動畫長度",  // 53
    "大小",  // 54
    "線條寬度",  // 55
    "不透明度",  // 56
    "點擊的圓環與游標光暈只會出現在錄影裡，不影響你眼前的畫面",  // 57
    "以畫面寬度的百分比計算，換解析度錄製時位置會跟著等比例移動",  // 58
    "錄製中也能調整",  // 59
    "擷取來源",  // 60
    "螢幕",  // 61
    "視窗",  // 62
    "測試圖樣",  // 63
    "繞過擷取直接餵編碼器。錄得出來就代表問題在擷取端，錄不出來就是顯卡或驅動",  // 64
    "錄製範圍",  // 65
    "整個螢幕",  // 66
    "選擇區域",  // 67
    "拖曳控制點調整範圍，Enter 確定、Esc 取消",  // 68
    "區域錄製只適用於螢幕來源。視窗來源本來就只錄那個視窗",  // 69
    "重新列舉",  // 70
    "儲存位置",  // 71
    "瀏覽",  // 72
    "開啟資料夾",  // 73
    "設定",  // 74
    "編碼方式",  // 75
    "自動",  // 76
    "硬體",  // 77
    "軟體",  // 78
    "先試顯卡，失敗才用 CPU",  // 79
    "交給顯卡。CPU 幾乎不受影響，高解析度高格率的唯一選擇",  // 80
    "交給 CPU。不需要顯卡，但 4K60 會吃光 CPU —— 只在硬體編碼出問題時使用",  // 81
    "這台電腦沒有硬體編碼器",  // 82
    "這台電腦沒有軟體編碼器",  // 83
    "編碼格式",  // 84
    "畫質",  // 85
    "輸出解析度。寬度照來源的長寬比自動算，不會變形",  // 86
    "跟隨來源",  // 87
    "高於來源解析度。放大不會多出細節，只會讓檔案變大好幾倍",  // 88
    "影像",  // 89
    "錄製",  // 90
    "Quorin 設定",  // 91
    "畫格率",  // 92
    "落盤間隔",  // 93
    "每隔這麼久把內容強制寫進硬碟。當機時最差就是丟掉這段",  // 94
    "系統音效",  // 95
    "麥克風裝置",  // 96
    "系統預設",  // 97
    "錄進滑鼠游標",  // 98
    "截圖格式",  // 99
    "快捷鍵",  // 100
    "開始錄影",  // 101
    "停止錄影",  // 102
    "開始／停止",  // 103
    "截圖",  // 104
    "麥克風開關",  // 105
    "請按下按鍵…",  // 106
    "點擊設定",  // 107
    "清除",  // 108
    "未設定",  // 109
    "這組快捷鍵已被其他功能使用",  // 110
    "這個鍵要搭配 Ctrl / Alt / Shift；F1–F12 可以單獨使用",  // 111
    "這組快捷鍵已被其他程式佔用",  // 112
    "已錄",  // 113
    "畫格",  // 114
    "掉格",  // 115
    "補格",  // 116
    "已落盤",  // 117
    "分段",  // 118
    "實際格率",  // 119
    "編碼器",  // 120
    "硬體",  // 121
    "軟體",  // 122
    "已儲存",  // 123
    "錄製失敗",  // 124
    "截圖失敗",  // 125
    "沒有可用的擷取來源",  // 126
    "偵測到上次未正常結束的錄影，已修復",  // 127
    "語言",  // 128
    "檔案對話框無法使用",  // 129
    "無法開啟資料夾",  // 130
    "未安裝",  // 131
    "結束碼",  // 132
    "無法使用的路徑",  // 133
    "Quorin 區域",  // 134
    "尋找中…",  // 135
    "啟動中…",  // 136
    "收尾中…",  // 137
    "桌面分享的螢幕",  // 138
    "桌面分享的視窗",  // 139
    "重新選擇",  // 140
    "等待桌面…",  // 141
    "螢幕分享已取消，沒有錄製或截圖",  // 142
    "桌面拒絕了螢幕分享",  // 143
    "找不到桌面的螢幕分享服務（xdg-desktop-portal）",  // 144
    "螢幕分享失敗",  // 145
    "桌面結束了螢幕分享，錄影已完整收尾",  // 146
    "螢幕位於",  // 147
    "在這個桌面上，快捷鍵只在 Quorin 的視窗取得焦點時有效",  // 148
    "Wayland 桌面不提供全域的滑鼠按鍵，無法顯示點擊光圈；游標光暈仍可使用",  // 149
    "尚未選擇：開始錄影時會開啟桌面的分享對話框",  // 150
    "擷取方式",  // 151
    "自動",  // 152
    "桌面分享",  // 153
    "自動：Wayland 桌面經由桌面的螢幕分享擷取，其他桌面用 X11",  // 154
    "桌面快捷鍵：",  // 155
    "快捷鍵由桌面管理：在任何視窗都有效；桌面若提供快捷鍵設定，請在那裡變更按鍵",  // 156
    "等待畫面…",  // 157
    "等不到畫面。來源可能沒有在合成 —— 遠端桌面或虛擬顯示器工作階段分離時會出現這種情況，請確認顯示器仍連接；視窗來源則請確認視窗沒有被最小化",  // 158
    "系統音效晚了 {} 秒才開始：音訊伺服器在那之前沒有送來聲音，開頭這段是靜音",  // 159
    "錄製在開始前就停止了，沒有產生檔案",  // 160
    "沒加浮水印",  // 161
    "沒疊攝影機",  // 162
    "圖檔不見了",  // 163
    "圖檔讀不到",  // 164
    "找不到攝影機",  // 165
    "攝影機開不起來",  // 166
    "光暈大小",  // 167
    "設定檔內容有誤，設定已重設為預設值；原來的檔案保留在 {}",  // 168
    "停止時沒有回應：{}，檔案收在它停止回應前的內容",  // 169
    "無法在資料夾 {} 裡建立檔案：{}",  // 170
    "無法建立資料夾 {}：{}",  // 171
};

// Rows pair up with the Chinese table by number, and so do their {} placeholders: one each in rows
// 159, 168 and 169, two each in 170 and 171. A translation has to keep their count and, as they
// are unnumbered, their order, because the same arguments fill either language. Row 155 ends in a
// space on purpose of layout, where the Chinese row ends in a full-width colon. Some wording is
// also fixed by panel_test.cpp, which compares the statistics labels literally and finds the mode
// button by the id "Audio only" (row 24).
constexpr std::string_view kEn[kTextCount] = {
    "Recording and screenshots. Nothing else.",  // 0
    "Idle",  // 1
    "Starting",  // 2
    "Recording",  // 3
    "Finishing",  // 4
    "Failed",  // 5
    "Start",  // 6
    "Stop",  // 7
    "Screenshot",  // 8
    "Microphone",  // 9
    "On",  // 10
    "Off",  // 11
    "Muted",  // 12
    "Device unavailable",  // 13
    "This recording has no microphone track. Turn on \"Keep microphone track\" in settings and the next recording will let you open the mic at any time",  // 14
    "Audio",  // 15
    "Volume",  // 16
    "Keep microphone track",  // 17
    "Always create the microphone track so the mic can be opened mid-recording. While it is off the track holds silence and takes almost no space. With this off there is nothing to open mid-recording — an MP4's track list lives in the header and cannot gain a track once recording starts",  // 18
    "Mixed track",  // 19
    "Also write a track with system audio and the microphone mixed together, placed first in the file. Most players only play the first audio track — without it, opening the recording plays system audio alone and the mic sounds missing. Both separate tracks are still there for editing",  // 20
    "Outline the recorded screen",  // 21
    "For a few seconds after you change the source, draw a red frame around the chosen screen. There is no frame while recording: this platform cannot keep it out of the picture, so it stays hidden while that screen is recorded",  // 22
    "Video",  // 23
    "Audio only",  // 24
    "Start",  // 25
    "Stop",  // 26
    "Audio-only skips capture and the GPU entirely, and writes an .m4a",  // 27
    "Audio-only needs system audio or the microphone turned on",  // 28
    "Recording sound only",  // 29
    "Watermark",  // 30
    "Add watermark",  // 31
    "Image",  // 32
    "Choose image",  // 33
    "Opacity",  // 34
    "Size",  // 35
    "Original size",  // 36
    "Also on screenshots",  // 37
    "Stamp screenshots with the same watermark, at the same position and opacity",  // 38
    "Position",  // 39
    "Side margin",  // 40
    "Top/bottom margin",  // 41
    "Webcam",  // 42
    "Overlay on video",  // 43
    "Camera",  // 44
    "Picture size",  // 45
    "No camera found",  // 46
    "The webcam picture only appears in the recording, not on your screen",  // 47
    "Mouse effects",  // 48
    "Left click",  // 49
    "Right click",  // 50
    "Cursor highlight",  // 51
    "Color",  // 52
    "Animation",  // 53
    "Size",  // 54
    "Line width",  // 55
    "Opacity",  // 56
    "Click rings and the cursor highlight only appear in the recording — your own screen is untouched",  // 57
    "Measured as a percentage of the picture width, so the position scales with the recording resolution",  // 58
    "Adjustable while recording",  // 59
    "Capture source",  // 60
    "Screen",  // 61
    "Window",  // 62
    "Test pattern",  // 63
    "Bypasses capture and feeds the encoder directly. If this records, the problem is in capture; if it doesn't, it's the GPU or driver",  // 64
    "Capture area",  // 65
    "Whole screen",  // 66
    "Select area",  // 67
    "Drag the handles to adjust. Enter to confirm, Esc to cancel",  // 68
    "Area capture applies to screen sources. A window source already records just that window",  // 69
    "Refresh",  // 70
    "Save to",  // 71
    "Browse",  // 72
    "Open folder",  // 73
    "Settings",  // 74
    "Encoding",  // 75
    "Auto",  // 76
    "Hardware",  // 77
    "Software",  // 78
    "Try the GPU first, fall back to the CPU",  // 79
    "Encode on the GPU. Barely touches the CPU — the only workable choice at high resolution and frame rate",  // 80
    "Encode on the CPU. Needs no GPU, but 4K60 will saturate the CPU — use only when hardware encoding misbehaves",  // 81
    "No hardware encoder on this machine",  // 82
    "No software encoder on this machine",  // 83
    "Codec",  // 84
    "Quality",  // 85
    "Output resolution. Width follows the source's aspect ratio, so nothing is stretched",  // 86
    "Follow source",  // 87
    "Higher than the source. Upscaling adds no detail, it only multiplies the file size",  // 88
    "Video",  // 89
    "Recording",  // 90
    "Quorin Settings",  // 91
    "Frame rate",  // 92
    "Flush interval",  // 93
    "How often content is forced onto the disk. A crash loses at most this much",  // 94
    "System audio",  // 95
    "Microphone device",  // 96
    "System default",  // 97
    "Include mouse cursor",  // 98
    "Screenshot format",  // 99
    "Hotkeys",  // 100
    "Start recording",  // 101
    "Stop recording",  // 102
    "Start / stop",  // 103
    "Screenshot",  // 104
    "Toggle microphone",  // 105
    "Press a key…",  // 106
    "Click to set",  // 107
    "Clear",  // 108
    "Not set",  // 109
    "Already used by another action",  // 110
    "This key needs Ctrl / Alt / Shift. F1-F12 work on their own",  // 111
    "Already taken by another application",  // 112
    "Elapsed",  // 113
    "Frames",  // 114
    "Dropped",  // 115
    "Duplicated",  // 116
    "On disk",  // 117
    "Segments",  // 118
    "Actual fps",  // 119
    "Encoder",  // 120
    "hardware",  // 121
    "software",  // 122
    "Saved",  // 123
    "Recording failed",  // 124
    "Screenshot failed",  // 125
    "No capture source available",  // 126
    "A recording that ended unexpectedly was repaired",  // 127
    "Language",  // 128
    "The file dialog failed",  // 129
    "The folder could not be opened",  // 130
    "not installed",  // 131
    "exit code",  // 132
    "unusable path",  // 133
    "Quorin Area",  // 134
    "Looking…",  // 135
    "Starting…",  // 136
    "Finishing…",  // 137
    "Screen shared by the desktop",  // 138
    "Window shared by the desktop",  // 139
    "Choose again",  // 140
    "Waiting for the desktop…",  // 141
    "Screen sharing was cancelled; nothing was recorded or saved",  // 142
    "The desktop refused to share the screen",  // 143
    "The desktop offers no screen sharing (xdg-desktop-portal)",  // 144
    "Screen sharing failed",  // 145
    "The desktop ended the screen sharing; the recording was finished",  // 146
    "monitor at",  // 147
    "On this desktop, hotkeys work only while a Quorin window has the focus",  // 148
    "Click rings are not available on Wayland (no global button events); the cursor halo still works",  // 149
    "Not chosen yet: the desktop's sharing dialog opens at the first recording",  // 150
    "Capture through",  // 151
    "Auto",  // 152
    "Desktop portal",  // 153
    "Auto: the desktop's screen sharing on Wayland, X11 elsewhere",  // 154
    "Desktop shortcut: ",  // 155
    "The desktop owns these keys: they work in every window. Where the desktop has shortcut settings, change them there",  // 156
    "Waiting for the picture…",  // 157
    "No picture came from the source. It may not be drawing: this happens when a remote desktop or virtual display session is detached, so check that the display is still connected; for a window, check that it is not minimized",  // 158
    "System sound began {} s late: the sound server sent nothing before, so the start is silent",  // 159
    "The recording was stopped before it began; no file was made",  // 160
    "Watermark left out",  // 161
    "Webcam left out",  // 162
    "the image file is missing",  // 163
    "the image file cannot be read",  // 164
    "no camera was found",  // 165
    "the camera could not be opened",  // 166
    "Highlight size",  // 167
    "The settings file was damaged, so the settings were reset to their defaults. The old file was kept as {}",  // 168
    "Did not answer the stop: {}; the file ends where it stopped answering",  // 169
    "Could not create a file in the folder {}: {}",  // 170
    "Could not create the folder {}: {}",  // 171
};

}  // namespace

// The returned view points into a string literal, so it stays valid for the whole run and callers
// may keep it, as ActionLabels can with its two captions. Texts with {} come back unfilled;
// putting the values in is left to the caller.
std::string_view tr(Lang lang, Text id) {
  const auto row = static_cast<std::size_t>(id);
  // An id outside the enum's range gives an empty view instead of a read past the table. The cast
  // to an unsigned type makes this one comparison enough, since a negative value would turn into a
  // huge row number. The empty view's data() is null, so use it with its size and not as a C
  // string.
  if (row >= kTextCount) return {};
  // English is the fallback for whatever is not ZhHant, so a further language would need its own
  // table and its own branch here.
  return lang == Lang::ZhHant ? kZhHant[row] : kEn[row];
}

// Looks only at the first two letters, and case matters: "zh", "zh_TW.UTF-8" and "zh_HK" all give
// ZhHant, since the region is not read, while "en_US.UTF-8", "C" and an empty name give English.
Lang lang_for_locale(std::string_view locale_name) {
  return locale_name.starts_with("zh") ? Lang::ZhHant : Lang::En;
}

// Reads the environment directly, so the answer does not depend on setlocale having been called.
// The order is the usual POSIX precedence for messages: LC_ALL overrides LC_MESSAGES, which
// overrides LANG.
Lang default_lang() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset and the search goes on. The first one with a value decides
    // alone, even when it is not Chinese: LC_ALL=C with LANG=zh_TW.UTF-8 gives English.
    if (value != nullptr && *value != '\0') return lang_for_locale(value);
  }
  // Reached when all three variables are unset or empty.
  return Lang::En;
}

// Steps are 1024, not 1000, and the unit names are the same in both languages, which is why no
// language is passed in.
std::string size_text(std::uint64_t bytes) {
  // Small counts stay whole numbers, so 0 gives "0 B" and 1023 gives "1023 B". It also means the
  // value below starts at 1.0 or more.
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr std::array<std::string_view, 4> kUnits = {"KB", "MB", "GB", "TB"};
  // The first division happens here because the unit list starts at KB; unit 0 already stands for
  // bytes / 1024.
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // Goes up one unit per round: 1048576 bytes start as 1024.0 KB, and one round makes that 1.0 MB.
  // The second condition keeps the index inside the list, so sizes beyond the last unit stay in TB
  // with a larger number: 2048 TB is written "2048.0 TB".
  while (value >= 1024.0 && unit + 1 < kUnits.size()) {
    value /= 1024.0;
    ++unit;
  }
  // Rounding to one decimal comes after the unit is chosen, so 1536 bytes give "1.5 KB" and 1023
  // GB give "1023.0 GB". Without the L option fmt ignores the locale, and the decimal sign is a
  // point in either language, as the statistics tests expect.
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

}  // namespace qor::ui::i18n
