#pragma once
// The desktop program's two interface languages: the fixed text table, the first-start language and
// the size text of its messages.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qor::ui::i18n {

enum class Lang : std::uint8_t { ZhHant = 0, En = 1 };

// Every text of the table by name; the value is the text's row in the table.
enum class Text : std::uint8_t {
  Tagline = 0,
  StateIdle = 1,
  StateStarting = 2,
  StateRecording = 3,
  StateFinishing = 4,
  StateFailed = 5,
  StartVideo = 6,
  StopVideo = 7,
  Screenshot = 8,
  Microphone = 9,
  On = 10,
  Off = 11,
  Muted = 12,
  DeviceUnavailable = 13,
  NoMicTrackNote = 14,
  Audio = 15,
  Volume = 16,
  KeepMicTrack = 17,
  KeepMicTrackHelp = 18,
  MixedTrack = 19,
  MixedTrackHelp = 20,
  MarkScreen = 21,
  MarkScreenHelp = 22,
  ModeVideo = 23,
  ModeAudioOnly = 24,
  StartAudio = 25,
  StopAudio = 26,
  AudioOnlyHelp = 27,
  AudioOnlyNeedsInput = 28,
  AudioOnlyNote = 29,
  Watermark = 30,
  AddWatermark = 31,
  WatermarkImage = 32,
  ChooseImage = 33,
  WatermarkOpacity = 34,
  WatermarkSize = 35,
  OriginalSize = 36,
  WatermarkInShots = 37,
  WatermarkInShotsHelp = 38,
  Position = 39,
  SideMargin = 40,
  TopBottomMargin = 41,
  Webcam = 42,
  OverlayCamera = 43,
  Camera = 44,
  CameraSize = 45,
  NoCamera = 46,
  CameraHelp = 47,
  MouseEffects = 48,
  LeftClick = 49,
  RightClick = 50,
  CursorHighlight = 51,
  Color = 52,
  AnimationLength = 53,
  EffectSize = 54,
  LineWidth = 55,
  EffectOpacity = 56,
  EffectsHelp = 57,
  MarginPercentHelp = 58,
  AdjustableWhileRecording = 59,
  CaptureSource = 60,
  Screen = 61,
  Window = 62,
  TestPattern = 63,
  TestPatternHelp = 64,
  CaptureArea = 65,
  WholeScreen = 66,
  SelectArea = 67,
  RegionHelp = 68,
  RegionScreenOnly = 69,
  Refresh = 70,
  SaveTo = 71,
  Browse = 72,
  OpenFolder = 73,
  Settings = 74,
  Encoding = 75,
  BackendAuto = 76,
  BackendHardware = 77,
  BackendSoftware = 78,
  BackendAutoHelp = 79,
  BackendHardwareHelp = 80,
  BackendSoftwareHelp = 81,
  NoHardwareEncoder = 82,
  NoSoftwareEncoder = 83,
  Codec = 84,
  Quality = 85,
  ResolutionHelp = 86,
  FollowSource = 87,
  UpscaleWarning = 88,
  PageVideo = 89,
  PageRecording = 90,
  SettingsTitle = 91,
  FrameRate = 92,
  FlushInterval = 93,
  FlushIntervalHelp = 94,
  SystemAudio = 95,
  MicDevice = 96,
  SystemDefault = 97,
  IncludeCursor = 98,
  ScreenshotFormat = 99,
  Hotkeys = 100,
  HotkeyStartRecording = 101,
  HotkeyStopRecording = 102,
  HotkeyToggleRecording = 103,
  HotkeyScreenshot = 104,
  HotkeyToggleMic = 105,
  PressAKey = 106,
  ClickToSet = 107,
  Clear = 108,
  NotSet = 109,
  HotkeyUsedByAction = 110,
  HotkeyNeedsModifier = 111,
  HotkeyTakenElsewhere = 112,
  Elapsed = 113,
  Frames = 114,
  Dropped = 115,
  Duplicated = 116,
  OnDisk = 117,
  Segments = 118,
  ActualFps = 119,
  EncoderName = 120,
  EncoderHardware = 121,
  EncoderSoftware = 122,
  Saved = 123,
  RecordingFailed = 124,
  ScreenshotFailed = 125,
  NoCaptureSource = 126,
  RecordingRepaired = 127,
  Language = 128,
  FileDialogFailed = 129,
  OpenFolderFailed = 130,
  HelperNotInstalled = 131,
  HelperExitCode = 132,
  HelperUnusablePath = 133,
  RegionWindowTitle = 134,
  Looking = 135,
  EngineStarting = 136,
  EngineFinishing = 137,
  SharedScreen = 138,
  SharedWindow = 139,
  ChooseAgain = 140,
  WaitingForDesktop = 141,
  SharingCancelled = 142,
  SharingRefused = 143,
  NoSharingService = 144,
  SharingFailed = 145,
  SharingEnded = 146,
  MonitorAt = 147,
  HotkeysFocusOnly = 148,
  ClickRingsUnavailable = 149,
  NotChosenYet = 150,
  CaptureThrough = 151,
  CaptureAuto = 152,
  CapturePortal = 153,
  CapturePlatformHelp = 154,
  DesktopShortcut = 155,
  HotkeysOwnedByDesktop = 156,
  WaitingForPicture = 157,
  NoPicture = 158,
  SystemSoundLate = 159,  // "{}": the seconds, with two decimals
  StoppedBeforeStart = 160,
  WatermarkLeftOut = 161,
  WebcamLeftOut = 162,
  ImageFileMissing = 163,
  ImageFileUnreadable = 164,
  NoCameraFound = 165,
  CameraUnavailable = 166,
  HighlightSize = 167,
  SettingsReset = 168,  // "{}": where the old settings file was kept
  SourcesNotAnswering = 169,  // "{}": the sources, joined
  CannotCreateInFolder = 170,  // "{}": the folder, "{}": the system's error
  CannotMakeFolder = 171,  // "{}": the folder, "{}": the system's error
};
inline constexpr std::size_t kTextCount = 172;

// The text of `id` in `lang` (ZhHant selects Chinese, anything else English); empty for an id
// beyond the table.
std::string_view tr(Lang lang, Text id);

// ZhHant for a locale name whose first two bytes are "zh", En for every other name.
Lang lang_for_locale(std::string_view locale_name);
// The language of a first start, from the first non-empty of LC_ALL, LC_MESSAGES and LANG (none: the
// C locale, English).
Lang default_lang();

// "1023 B", "1.0 KB", "1.5 MB", … up to TB, with one decimal from 1024 bytes on.
std::string size_text(std::uint64_t bytes);

}  // namespace qor::ui::i18n

namespace qor::ui {
// Text names are used throughout the interface.
using i18n::Text;
}  // namespace qor::ui
