/*
 * Runs the main window: it resolves the chosen source, builds and controls recordings, takes
 * screenshots and draws the panels. App::update does one pass per frame in a fixed order, first
 * collecting results and hotkeys, then advancing the recording, meters and timers, then drawing.
 * Screenshots, periodic source scans and file dialogs work outside the frame and are picked up by
 * a later one, so code that starts or awaits something also asks for a repaint. The screenshot
 * worker owns its ShotJob and answers through ShotChannel, without touching App. On the way out
 * on_exit closes the recording, waits for a screenshot and saves the settings.
 */
#include "qor-ui/app.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <imgui.h>

#include "qor-core/log.hpp"
#include "qor-core/text.hpp"
#include "qor-shot/image_codec.hpp"
#include "qor-ui/brand.hpp"
#include "qor-ui/hotkeys.hpp"
#include "qor-ui/repair.hpp"

// Last: Xlib's macros clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace qor::ui::app {

namespace {

constexpr char kTarget[] = "Quorin::app";

using i18n::tr;
using settings::RecordMode;
using settings::Resolution;
using settings::SourceChoice;

// localtime_r fills the caller's struct, where localtime would share one static buffer between
// threads.
std::tm local_now() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

std::string lossy_file_name(const std::filesystem::path& path) {
  return core::to_utf8_lossy(path.filename().native());
}

}  // namespace

// ---- Screenshot channel --------------------------------------------------------------------------------

void ShotChannel::Sender::send(ShotOutcome outcome) const {
  // A sender without state does nothing, and once the receiver is gone outcomes are dropped
  // instead of piling up in a queue nobody reads.
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->receiver_alive) return;
    state_->queue.push_back(std::move(outcome));
  }
  // Notified after the lock is released, so the woken waiter does not run straight into a held
  // mutex.
  state_->arrived.notify_all();
}

ShotChannel::Receiver::~Receiver() {
  if (!state_) return;
  // The flag and the queue change under the lock that send() takes, so a late outcome is either
  // cleared here or refused there. The state itself lives on while a sender still holds it.
  std::lock_guard lock(state_->mu);
  state_->receiver_alive = false;
  state_->queue.clear();
}

std::optional<ShotOutcome> ShotChannel::Receiver::try_recv() {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  if (state_->queue.empty()) return std::nullopt;
  ShotOutcome out = std::move(state_->queue.front());
  state_->queue.pop_front();
  return out;
}

bool ShotChannel::Receiver::wait_for(std::chrono::milliseconds timeout) {
  if (!state_) return false;
  std::unique_lock lock(state_->mu);
  // The predicate makes an outcome queued before the call return at once and ignores spurious
  // wakeups. The outcome stays in the queue; try_recv takes it.
  return state_->arrived.wait_for(lock, timeout, [&] { return !state_->queue.empty(); });
}

std::pair<ShotChannel::Sender, ShotChannel::Receiver> ShotChannel::make() {
  auto state = std::make_shared<State>();
  return {Sender(state), Receiver(state)};
}

// ---- The screenshot worker -------------------------------------------------------------------------

void screenshot_worker(ShotJob job) {
  if (job.settle.count() > 0) std::this_thread::sleep_for(job.settle);
  // Wrapped in a lambda so that each early return still ends in the one send below. A path that
  // sent nothing would leave the application waiting with its busy flag set.
  auto outcome = [&]() -> ShotOutcome {
    auto image = shot::capture(job.request);
    if (!image) return ShotFailed{image.error().to_string()};
    const auto parent = job.output_path.parent_path();
    // A bare file name has no parent, and there is then no folder to create.
    if (!parent.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      // The error code is tested, not the return value: create_directories also returns false when
      // the folder is already there.
      if (ec) return ShotFailed{core::EngineError::io_errno(ec.value()).to_string()};
    }
    if (job.request.watermark) {
      shot::blend_watermark(image->width, image->height, image->pixels, *job.request.watermark);
    }
    // The program has closed without us: nothing may be left behind in the user's folder.
    if (job.given_up && job.given_up->load()) return ShotFailed{"given up"};
    auto bytes = shot::save(*image, job.output_path, job.request.format, job.request.jpeg_quality);
    if (!bytes) return ShotFailed{bytes.error().to_string()};
    return ShotSaved{job.output_path, image->width, image->height, *bytes};
  }();
  job.sender.send(std::move(outcome));
}

// ---- Pure rules -----------------------------------------------------------------------------------------

std::pair<std::uint32_t, std::uint32_t> canvas_size(Resolution resolution, std::uint32_t sw, std::uint32_t sh) {
  // Clearing the lowest bit rounds each side down to an even number: 1921x1081 becomes 1920x1080.
  if (resolution == Resolution::Source) return {sw & ~1u, sh & ~1u};
  const std::uint32_t h = settings::resolution_height(resolution);
  // An empty source has no aspect ratio, and a zero `sh` would divide by zero below.
  if (sw == 0 || sh == 0) return {256, h};
  // The width follows the source's aspect ratio. For 1920x1080 at a height of 480 this gives 853,
  // which the next step lowers to 852. The 64-bit product keeps large sources from wrapping.
  const std::uint64_t w = std::uint64_t{sw} * h / sh;
  // The result is even and at least 2. A width beyond 32 bits is cut to the largest value before
  // the low bit is cleared, so it cannot wrap round to a small one.
  const std::uint32_t width =
      w < 3 ? 2 : static_cast<std::uint32_t>(std::min<std::uint64_t>(w, std::numeric_limits<std::uint32_t>::max()) & ~std::uint64_t{1});
  return {width, h};
}

std::optional<MonitorInfo> source_monitor_in(const SourceChoice& choice, const std::vector<MonitorInfo>& monitors) {
  // A screen chosen by name that is no longer listed gives nothing, rather than quietly switching
  // to another screen.
  if (const auto* screen = std::get_if<SourceChoice::Screen>(&choice.value)) {
    for (const auto& m : monitors) {
      if (m.device_name == screen->device_name) return m;
    }
    return std::nullopt;
  }
  if (std::holds_alternative<SourceChoice::PrimaryScreen>(choice.value)) {
    // When no monitor is marked primary, the first one listed stands in for it.
    for (const auto& m : monitors) {
      if (m.primary) return m;
    }
    if (!monitors.empty()) return monitors.front();
  }
  // Windows and the test pattern have no monitor here. App::region_crop relies on that, so a
  // region applies to screens only.
  return std::nullopt;
}

std::optional<std::pair<core::CaptureTarget, core::Size>> resolve_source_in(const SourceChoice& choice,
                                                                            const std::vector<MonitorInfo>& monitors,
                                                                            const std::vector<WindowInfo>& windows) {
  if (std::holds_alternative<SourceChoice::TestPattern>(choice.value)) {
    return std::pair{core::CaptureTarget{core::TestPatternTarget{1280, 720}}, core::Size{1280, 720}};
  }
  if (const auto* w = std::get_if<SourceChoice::Window>(&choice.value)) {
    // The first pass asks for title and class together, so of two windows with the same title the
    // one of the remembered class wins even if listed later. Only then does the title alone
    // decide, and it must match whole.
    const WindowInfo* found = nullptr;
    for (const auto& info : windows) {
      if (info.title == w->title && info.class_name == w->class_name) {
        found = &info;
        break;
      }
    }
    if (!found) {
      for (const auto& info : windows) {
        if (info.title == w->title) {
          found = &info;
          break;
        }
      }
    }
    if (!found) return std::nullopt;
    return std::pair{core::CaptureTarget{*found}, core::Size{found->width, found->height}};
  }
  auto monitor = source_monitor_in(choice, monitors);
  if (!monitor) return std::nullopt;
  // Read before the monitor is moved into the target.
  const core::Size size{monitor->rect.width, monitor->rect.height};
  return std::pair{core::CaptureTarget{std::move(*monitor)}, size};
}

Rect region_crop_in(const settings::RegionRect& region, const Rect& monitor) {
  // The region and the monitor share desktop coordinates, and the crop is relative to the monitor:
  // a clamped region at x 2000 on a monitor at x 1920 gives 80. Clamping comes first, so the crop
  // cannot reach past the monitor's edge.
  const auto r = region::clamp_region(region, monitor);
  // Inside the monitor, so the offsets fit; 64-bit so extreme monitor positions cannot wrap.
  return Rect{static_cast<std::int32_t>(std::int64_t{r.x} - monitor.x),
              static_cast<std::int32_t>(std::int64_t{r.y} - monitor.y), r.width, r.height};
}

core::Anchor engine_anchor(settings::PlacementAnchor anchor) {
  using A = core::Anchor;
  using P = settings::PlacementAnchor;
  switch (anchor) {
    case P::TopLeft: return A::TopLeft;
    case P::TopCenter: return A::TopCenter;
    case P::TopRight: return A::TopRight;
    case P::CenterLeft: return A::CenterLeft;
    case P::Center: return A::Center;
    case P::CenterRight: return A::CenterRight;
    case P::BottomLeft: return A::BottomLeft;
    case P::BottomCenter: return A::BottomCenter;
    case P::BottomRight: return A::BottomRight;
  }
  // Reached only by a value outside the enumeration.
  return A::BottomRight;
}

core::Placement engine_placement(const settings::PlacementSettings& place) {
  return core::Placement{place.margin_x, place.margin_y, engine_anchor(place.anchor), place.unit};
}

core::WatermarkSize watermark_size(float scale_percent) {
  // Zero, negative and NaN scales all fail this test and keep the image's original size.
  if (scale_percent > 0.0f) return core::WatermarkSizePercent{scale_percent};
  return core::WatermarkSizeOriginal{};
}

std::string recording_file_name(const std::tm& local, RecordMode mode) {
  return fmt::format("{}.{}", shot::timestamped_stem("Quorin", local), mode == RecordMode::Audio ? "m4a" : "mp4");
}

core::RecordConfig base_record_config(const settings::Settings& s) {
  // Holds what follows from the settings alone. The output path, crop, canvas size and target are
  // left for start_recording to fill in.
  core::RecordConfig c;
  c.audio_sample_rate = 48000;
  c.audio_bitrate_kbps = s.audio_bitrate_kbps;
  c.audio_channels = 2;
  c.mixed_track = s.mixed_track;
  c.capture_system = s.capture_system;
  c.capture_mic = s.capture_mic;
  c.segment_millis = s.segment_millis;
  c.fsync = true;
  auto& v = c.video_config;
  v.rate_control = core::RateCqp{s.qp};
  v.fps_num = s.fps;
  v.fps_den = 1;
  const float segment_s = static_cast<float>(s.segment_millis) / 1000.0f;
  // The keyframe interval never exceeds a segment's length: 5 s with 2000 ms segments becomes 2 s,
  // while 1 s stays. NaN is tested apart because std::min with NaN as its first argument returns
  // NaN.
  v.keyframe_interval_s = std::isnan(s.gop_seconds) ? segment_s : std::min(s.gop_seconds, segment_s);
  v.include_cursor = s.include_cursor;
  v.hide_capture_border = s.hide_capture_border;
  v.codec = s.codec == settings::CodecChoice::Hevc ? core::Codec::Hevc : core::Codec::H264;
  v.policy = core::ScalePolicy::Fit;
  v.backend = s.backend;
  c.system_track_name = std::string(tr(s.lang, Text::SystemAudio));
  c.mic_track_name = std::string(tr(s.lang, Text::Microphone));
  c.mix_track_name = std::string(tr(s.lang, Text::MixedTrack));
  c.audio_only_label = std::string(tr(s.lang, Text::ModeAudioOnly));
  c.system_device = s.system_device;
  c.mic_device = s.mic_device;
  // The switch alone is not enough; without an image path the recording gets no watermark.
  if (s.watermark && s.watermark_path) {
    c.watermark = core::WatermarkConfig{*s.watermark_path, watermark_size(s.watermark_scale),
                                        engine_placement(s.watermark_place), s.watermark_opacity};
  }
  if (s.camera) {
    c.camera = core::CameraConfig{s.camera_device, engine_placement(s.camera_place), s.camera_size};
  }
  if (s.highlight) c.highlight = core::HighlightConfig{s.highlight_size, s.highlight_opacity, s.highlight_color};
  // Both buttons share duration, size and thickness; only the switch and the colour are their own.
  // A disabled button gives no config at all.
  auto click = [&](const settings::ClickSettings& k) -> std::optional<core::ClickConfig> {
    if (!k.enabled) return std::nullopt;
    return core::ClickConfig{std::chrono::milliseconds(s.click_duration_ms), s.click_size, s.click_thickness,
                             k.color};
  };
  c.click_left = click(s.click_left);
  c.click_right = click(s.click_right);
  c.system_gain = s.system_gain;
  c.mic_gain = s.mic_gain;
  c.system_muted = s.system_muted;
  c.mic_muted = s.mic_muted;
  return c;
}

float meter_step(float shown, float peak, float dt_seconds) {
  // After a long gap between frames the bar drops by at most 0.16, instead of falling to the
  // bottom in one step.
  const float dt = std::min(dt_seconds, 0.1f);
  // At 1.6 per second a full bar takes 0.625 s to empty.
  const float fallen = std::max(shown - 1.6f * dt, 0.0f);
  // A NaN peak counts as no reading, so the bar goes on falling.
  if (std::isnan(peak)) return fallen;
  // Maps -60 dB to 0 dB onto 0 to 1: a peak of 0.1 is -20 dB and shows as 40/60, about 0.67, while
  // 0.001 or less shows as 0. Zero is handled first because its logarithm is minus infinity.
  const float target = peak <= 0.0f ? 0.0f : std::clamp((20.0f * std::log10(peak) + 60.0f) / 60.0f, 0.0f, 1.0f);
  if (std::isnan(target)) return fallen;
  // A louder peak lifts the bar at once; only the way down is gradual.
  return std::max(fallen, target);
}

StopReport stop_report(i18n::Lang lang, const record::RecordingStatus& last,
                       const core::Result<mux::fmp4::FinishSummary>& stopped) {
  // The order of the tests is the order of importance: a failed stop, then a recording that had
  // failed before it, then an empty result, then success.
  if (!stopped) return {failure_text(lang, Text::RecordingFailed, stopped.error().to_string()), theme::RED};
  if (last.state == record::RecordingState::Failed) {
    // The status error already carries its context word ("…：error").
    return {last.error ? *last.error : std::string(tr(lang, Text::RecordingFailed)), theme::RED};
  }
  // Stopping went well but nothing was written, so there is no file to announce as saved.
  if (stopped->bytes == 0) return {failure_text(lang, Text::RecordingFailed, tr(lang, Text::NoCaptureSource)), theme::AMBER};
  return {saved_text(lang, last.output_path, stopped->bytes), theme::GREEN};
}

std::string saved_text(i18n::Lang lang, const std::filesystem::path& path, std::uint64_t bytes) {
  return fmt::format("{} {} · {}", tr(lang, Text::Saved), lossy_file_name(path), i18n::size_text(bytes));
}

std::string failure_text(i18n::Lang lang, i18n::Text label, std::string_view detail) {
  return fmt::format("{}：{}", tr(lang, label), detail);
}

// ---- Dark title bars -----------------------------------------------------------------------------------

void apply_dark_title_bars() {
  auto* dpy = static_cast<Display*>(window::x11_display());
  // Without an X display there are no properties to set.
  if (!dpy) return;
  // GTK's window property for a preferred theme variant, which some window managers read to draw a
  // dark frame.
  const Atom variant = XInternAtom(dpy, "_GTK_THEME_VARIANT", False);
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  static constexpr unsigned char kDark[] = "dark";
  for (unsigned long w : window::native_x11_windows()) {
    if (w == 0) continue;
    // Format 8 counts bytes, so 4 covers "dark" without its terminating zero. Replacing the
    // property makes the repeated calls from update() harmless.
    XChangeProperty(dpy, w, variant, utf8, 8, PropModeReplace, kDark, 4);
  }
  // Xlib buffers requests, and these need no reply that would push them out.
  XFlush(dpy);
}

// ---- The application object ----------------------------------------------------------------------------

App::App(ShotChannel::Sender tx, ShotChannel::Receiver rx, settings::Settings s, window::GuiHandle gui)
    : shot_tx(std::move(tx)), shot_rx(std::move(rx)), settings(std::move(s)), ctx(std::move(gui)) {}

namespace {

// Every text the interface can show from the start in `lang`, for the CJK font's glyph set. The other
// language's characters join when they are first drawn (a switch of language costs one rebuild).
std::vector<std::string> interface_texts(i18n::Lang lang) {
  std::vector<std::string> out;
  // The cast relies on the text ids running from 0 to kTextCount without gaps.
  for (std::size_t id = 0; id < i18n::kTextCount; ++id) out.emplace_back(tr(lang, static_cast<i18n::Text>(id)));
  out.emplace_back("主螢幕 — · × ：（）");  // the engine's source labels and message punctuation
  return out;
}

void install_font(i18n::Lang lang) {
  const auto texts = interface_texts(lang);
  // The views point into `texts`, which has to stay alive and unchanged until the font is
  // installed.
  std::vector<std::string_view> views(texts.begin(), texts.end());
  if (auto font = window::install_cjk_font(views)) {
    log::info("Quorin::theme", "已載入中日韓字型", {log::field("font", *font)});
  } else {
    log::warn("Quorin::theme", "找不到系統中日韓字型，中文介面會顯示為方塊");
  }
}

}  // namespace

std::unique_ptr<App> App::create(window::GuiHandle gui) {
  // Loaded first because the font's glyph set depends on the language, and the bindings and App
  // itself are built from the same settings.
  auto loaded = settings::load();
  install_font(loaded.lang);
  theme::apply_style();
  theme::set_repaint_hook([gui] { gui.request_repaint(); });
  apply_dark_title_bars();

  auto shared = std::make_shared<hotkeys::HotkeyShared>();
  const hotkeys::RepaintFn repaint = [gui] { gui.request_repaint(); };
  auto thread = hotkeys::start_thread(shared, repaint);
  if (!thread) {
    // The one start-up failure the program cannot run without.
    std::fprintf(stderr, "建立快捷鍵執行緒失敗: %s\n", thread.error().to_string().c_str());
    std::fflush(stderr);
    // _Exit runs no destructors or exit handlers and need not flush streams, hence the explicit
    // flush before it.
    std::_Exit(101);
  }
  // The thread is already running at this point, and publishing hands it the user's bindings
  // together with the repaint callback.
  hotkeys::publish_bindings(*shared, hotkeys::bindings_from_map(loaded), repaint);

  auto [tx, rx] = ShotChannel::make();
  std::unique_ptr<App> app(new App(std::move(tx), std::move(rx), std::move(loaded), gui));
  app->hotkeys = HotkeyThread{std::move(shared), gui, std::move(*thread)};

  app->encoder_caps = encode::caps::summary();
  app->last_window_scan = Clock::now();
  // This first scan runs on the calling thread, so the lists are filled before the first frame;
  // later ones go through request_source_scan.
  app->refresh_sources();
  // There is a single toast, so a missing hardware encoder reported by hardware_fallback below
  // replaces this message.
  if (auto toast = repair::recover_unfinished_recordings(app->settings.output_dir, app->settings.lang)) {
    app->set_toast(*toast, theme::AMBER);
  }
  app->hardware_fallback();
  return app;
}

std::unique_ptr<App> App::create_for_test(settings::Settings s, window::GuiHandle gui) {
  // Leaves out the settings file, font, hotkey thread and recovery of old recordings. With no
  // shared hotkey state set here, methods that use it test for it first.
  auto [tx, rx] = ShotChannel::make();
  std::unique_ptr<App> app(new App(std::move(tx), std::move(rx), std::move(s), std::move(gui)));
  app->encoder_caps = encode::caps::summary();
  app->last_window_scan = Clock::now();
  app->refresh_sources();
  app->hardware_fallback();
  return app;
}

void App::hardware_fallback() {
  // Falls back only when none of the three codecs has a hardware encoder; one that lacks just the
  // chosen codec keeps the setting. The change is made in memory and reaches the file with the
  // next save.
  if (settings.backend == core::EncoderBackend::Hardware && encoder_caps.hardware_h264.empty() &&
      encoder_caps.hardware_hevc.empty() && encoder_caps.hardware_av1.empty()) {
    settings.backend = core::EncoderBackend::Auto;
    set_toast(std::string(tr(settings.lang, Text::NoHardwareEncoder)), theme::AMBER);
  }
}

App::~App() { stop_hotkey_thread(); }

void App::stop_hotkey_thread() {
  if (hotkeys.shared) hotkeys::stop_thread(*hotkeys.shared, hotkeys.thread);
  else if (hotkeys.thread.joinable()) hotkeys.thread.join();
}

void App::capture_key_input() {
  if (!hotkeys.shared) return;
  std::vector<hotkeys::PressedKey> presses;
  for (const auto& p : window::frame_key_presses()) presses.push_back(hotkeys::PressedKey{p.key, p.mods});
  // The repaint callback copies the GUI handle instead of capturing `this`, so it does not depend
  // on the App's lifetime.
  hotkeys::capture_key(hotkeys::CaptureSlots{capture_target, hotkey_capture_error, hotkey_capture_changed}, settings,
                       *hotkeys.shared, [g = ctx] { g.request_repaint(); }, presses);
}

bool App::hide_outline_for_capture() {
  const bool was_shown = region_selector.native != 0;
  region::hide_now(region_selector);
  // The timer goes too, or region_viewport would find the outline still due and could bring it
  // back in the same frame. The returned flag tells take_screenshot whether the screen needs time
  // to repaint.
  outline_until.reset();
  return was_shown;
}

void App::set_toast(std::string text, theme::Color color) {
  toast = theme::Toast{std::move(text), Clock::now() + kToastLife, color};
}

void App::save_settings() const { static_cast<void>(settings.save()); }

bool App::is_idle() const {
  // A recorder can still be held after its recording has ended, so its last status decides. A
  // recorder without a status counts as busy.
  if (!recorder) return true;
  return status && (status->state == record::RecordingState::Finished ||
                    status->state == record::RecordingState::Failed);
}

// ---- Sources --------------------------------------------------------------------------------------------

void App::refresh_sources() {
  last_source_refresh = Clock::now();
  apply_sources(source_scan::scan());
}

void App::request_source_scan() {
  if (source_scanner.busy()) return;
  // Stamped before the start, so a scan that cannot start is tried again after the interval and
  // not in every frame.
  last_source_refresh = Clock::now();
  // The callback only asks for a frame; update() takes the finished lists there and applies them
  // on its own thread.
  auto started = source_scanner.start("qor-scan", source_scan::scan, [g = ctx] { g.request_repaint(); });
  if (!started) log::warn(kTarget, "無法開始列舉擷取來源", {log::field("error", started.error().to_string())});
}

void App::apply_sources(source_scan::SourceLists lists) {
  monitors = std::move(lists.monitors);
  windows = std::move(lists.windows);
  mic_devices = std::move(lists.mic_devices);
  system_devices = std::move(lists.system_devices);
  cameras = std::move(lists.cameras);

  // Names from the system may hold characters the interface font has not met yet.
  std::vector<std::string> names;
  for (const auto& m : monitors) names.push_back(m.device_name);
  for (const auto& w : windows) {
    names.push_back(w.title);
    names.push_back(w.process_name);
  }
  for (const auto* list : {&mic_devices, &system_devices}) {
    for (const auto& d : *list) names.push_back(d.name);
  }
  for (const auto& c : cameras) names.push_back(c.name);
  names.push_back(core::to_utf8_lossy(settings.output_dir.native()));
  // The views borrow from `names`, so they are built only once the vector has stopped growing.
  window::add_glyph_texts(std::vector<std::string_view>(names.begin(), names.end()));
}

std::optional<std::pair<core::CaptureTarget, core::Size>> App::resolve_source() const {
  // Uses the lists of the latest scan and does not enumerate again.
  return resolve_source_in(settings.source, monitors, windows);
}

std::optional<MonitorInfo> App::source_monitor() const { return source_monitor_in(settings.source, monitors); }

std::optional<Rect> App::region_crop() const {
  // The stored region is kept while its switch is off, so both have to be present for a crop.
  if (!settings.use_region || !settings.region) return std::nullopt;
  auto monitor = source_monitor();
  if (!monitor) return std::nullopt;
  return region_crop_in(*settings.region, monitor->rect);
}

// ---- Recording ------------------------------------------------------------------------------------------

void App::start_recording() {
  if (!is_idle()) return;
  const auto lang = settings.lang;
  const bool audio_only = settings.mode == RecordMode::Audio;
  std::optional<core::CaptureTarget> target;
  std::optional<Rect> crop;
  // Sound alone has no source size, yet the canvas is still computed; this 16:9 size stands in for
  // it.
  std::uint32_t seed_w = 640, seed_h = 360;
  if (!audio_only) {
    auto resolved = resolve_source();
    if (!resolved) {
      set_toast(std::string(tr(lang, Text::NoCaptureSource)), theme::RED);
      return;
    }
    crop = region_crop();
    target = std::move(resolved->first);
    // A crop replaces the source's size, so the canvas takes the region's aspect ratio and not the
    // whole screen's.
    seed_w = crop ? crop->width : resolved->second.width;
    seed_h = crop ? crop->height : resolved->second.height;
  }
  const auto [canvas_w, canvas_h] = canvas_size(settings.resolution, seed_w, seed_h);
  const auto output_path =
      settings.output_dir /
      shot::free_file_name(settings.output_dir, shot::timestamped_stem("Quorin", local_now()), audio_only ? "m4a" : "mp4");
  if (audio_only && !settings.capture_system && !settings.capture_mic) {
    set_toast(std::string(tr(lang, Text::AudioOnlyNeedsInput)), theme::RED);
    return;
  }
  // Placed after the checks that refuse to start, so a refused recording leaves the outline alone.
  // It must also come before `target` is moved into the config.
  if (target && std::holds_alternative<MonitorInfo>(*target)) hide_outline_for_capture();
  core::RecordConfig config = base_record_config(settings);
  config.output_path = output_path;
  config.video_config.crop = crop;
  config.video_config.width = canvas_w;
  config.video_config.height = canvas_h;
  config.target = std::move(target);

  auto started = record::Recorder::start(std::move(config));
  if (!started) {
    set_toast(failure_text(lang, Text::RecordingFailed, started.error().to_string()), theme::RED);
    return;
  }
  status = started->status();
  // is_idle lets a finished or failed recorder through, so an old one may still be held. It is
  // dropped only now, after the new one has started, and a failed start leaves it and its status
  // as they were.
  recorder.reset();
  recorder.emplace(std::move(*started));
}

void App::stop_recording() {
  if (!recorder) return;
  // Moved out first, so `recorder` is already empty while the stop runs and whatever its result.
  record::Recorder running = std::move(*recorder);
  recorder.reset();
  // Read before stopping: the report needs the path, state and error, which the summary returned
  // by stop() is not asked for.
  const auto last = running.status();
  auto stopped = running.stop();
  // `status` outlives the recorder and is completed from the summary. A recording that had failed
  // stays Failed even when its file could be closed; if stop() itself fails, the last polled
  // status is left unchanged.
  if (stopped && status) {
    status->state = last.state == record::RecordingState::Failed ? record::RecordingState::Failed
                                                                  : record::RecordingState::Finished;
    status->bytes_written = stopped->bytes;
    status->segments = stopped->segments;
  }
  auto report = stop_report(settings.lang, last, stopped);
  set_toast(std::move(report.text), report.color);
}

// ---- Screenshots ----------------------------------------------------------------------------------------

void App::take_screenshot() {
  if (shot_busy) return;
  const auto lang = settings.lang;
  auto resolved = resolve_source();
  if (!resolved) {
    set_toast(std::string(tr(lang, Text::NoCaptureSource)), theme::RED);
    return;
  }
  ShotTarget target;
  // resolve_source gives a monitor, a window or the test pattern, so the last branch is the test
  // pattern, which has no screen content to photograph.
  if (auto* m = std::get_if<MonitorInfo>(&resolved->first)) {
    target = *m;
  } else if (auto* w = std::get_if<WindowInfo>(&resolved->first)) {
    target = *w;
  } else {
    set_toast(std::string(tr(lang, Text::NoCaptureSource)), theme::AMBER);
    return;
  }
  // For a window region_crop() gives nothing, so its picture is taken whole even when a region is
  // set.
  ShotRequest request{std::move(target), std::nullopt, region_crop(), settings.shot_format, settings.shot_quality,
                      settings.include_cursor};
  if (settings.watermark && settings.watermark_in_shots && settings.watermark_path) {
    auto image = shot::image_codec::decode_image(*settings.watermark_path);
    if (!image) {
      log::warn(kTarget, "浮水印讀不到，這張截圖不加",
                {log::field("path", core::to_utf8_lossy(settings.watermark_path->native())),
                 log::field("error", image.error().to_string())});
    } else {
      request.watermark = shot::Watermark{std::move(*image), watermark_size(settings.watermark_scale),
                                          engine_placement(settings.watermark_place), settings.watermark_opacity};
    }
  }
  auto output_path =
      settings.output_dir / shot::default_file_name("Quorin", settings.shot_format, settings.output_dir);
  // Our own windows keep the outline's strip until they repaint at the end of this frame.
  const bool outline_was_shown =
      std::holds_alternative<MonitorInfo>(request.target) && !request.region && hide_outline_for_capture();
  // The previous worker sent its outcome before the busy flag fell: it has ended or is ending.
  if (shot_thread.joinable()) shot_thread.join();
  // The sender is copied, which keeps the channel usable for the next screenshot. The path is
  // copied as well, because finish_screenshot needs its own to clean up after a worker that hangs.
  auto job = std::make_shared<ShotJob>(ShotJob{shot_tx, output_path, std::move(request),
                                               outline_was_shown ? kOutlineSettle : std::chrono::milliseconds(0)});
  // Taken before the thread starts, since the worker moves the job's contents out. Both sides then
  // share one flag.
  shot_given_up = job->given_up;
  shot_path = std::move(output_path);
  auto thread = core::NamedThread::spawn("qor-shot", [job]() mutable { screenshot_worker(std::move(*job)); });
  if (!thread) {
    // Without a worker nothing would ever clear the busy flag.
    set_toast(failure_text(lang, Text::ScreenshotFailed, thread.error().to_string()), theme::RED);
    return;
  }
  shot_thread = std::move(*thread);
  // Set only once the thread exists. A very fast worker may have sent its outcome already, but
  // this same thread drains the queue later, so the flag cannot be cleared too early.
  shot_busy = true;
  // Whatever started it (a click, a hotkey), the frames that look for the result must follow.
  ctx.request_repaint_after(kShotPoll);
}

void App::finish_screenshot(std::chrono::milliseconds limit) {
  // A screenshot hotkey pressed just before the close is work the user asked for.
  if (hotkeys.shared) {
    for (const hotkeys::HotkeyAction action : hotkeys.shared->take_actions()) {
      // The other waiting actions are taken and dropped, so a start key pressed at the last moment
      // begins no recording during the exit.
      if (action == hotkeys::HotkeyAction::Screenshot) take_screenshot();
    }
  }
  if (!shot_busy) return;
  log::info(kTarget, "關閉程式前等待截圖完成");
  // The outcome is still queued after the wait. Sending it was the worker's last step, so the join
  // is short, and draining then clears the busy flag.
  if (shot_rx.wait_for(limit)) {
    shot_thread.join();
    drain_shot_results();
    return;
  }
  // Stuck (a capture that does not answer): nothing is written from now on, and what was begun goes.
  if (shot_given_up) shot_given_up->store(true);
  log::warn(kTarget, "截圖逾時未完成，已放棄", {log::field("path", core::to_utf8_lossy(shot_path.native()))});
  // The detached worker owns its job and shares only the channel's state and the flag, so it can
  // outlive App. An outcome it sends after the receiver is gone is dropped.
  shot_thread.detach();
  shot::image_codec::remove_unfinished(shot_path);
}

// ---- Per-frame update -----------------------------------------------------------------------------------

void App::run_hotkey_action(hotkeys::HotkeyAction action) {
  using enum hotkeys::HotkeyAction;
  switch (action) {
    case StartRecording: start_recording(); break;
    case StopRecording: stop_recording(); break;
    case ToggleRecording:
      // The comparison relies on the states of a running recording being declared before Finished.
      // A recorder held after its end therefore leads to a new start, not a second stop.
      if (recorder && (!status || status->state < record::RecordingState::Finished)) stop_recording();
      else start_recording();
      break;
    case Screenshot: take_screenshot(); break;
    case ToggleMic:
      settings.mic_muted = !settings.mic_muted;
      save_settings();
      // The setting is the lasting value; a running recording has its own copy from the start and
      // must be told separately.
      if (recorder) recorder->set_mic_muted(settings.mic_muted);
      break;
    case SelectRegion:
      if (is_idle()) {
        if (auto monitor = source_monitor()) open_region_selector(monitor->rect);
      }
      break;
  }
}

void App::drain_shot_results() {
  while (auto outcome = shot_rx.try_recv()) {
    // Any outcome, good or bad, ends the busy state and lets the next screenshot start.
    shot_busy = false;
    if (const auto* saved = std::get_if<ShotSaved>(&*outcome)) {
      set_toast(saved_text(settings.lang, saved->path, saved->bytes), theme::GREEN);
    } else {
      set_toast(failure_text(settings.lang, Text::ScreenshotFailed, std::get<ShotFailed>(*outcome).text), theme::RED);
    }
  }
}

void App::open_dialog(dialog_task::Purpose purpose, std::vector<file_dialog::Argv> candidates) {
  if (dialog.is_open()) return;
  auto opened = dialog.open(purpose, std::move(candidates), [g = ctx] { g.request_repaint(); });
  if (!opened) log::warn(kTarget, "無法開啟檔案對話框", {log::field("error", opened.error().to_string())});
}

void App::take_dialog_answer() {
  auto answer = dialog.take();
  // A dialog closed without a choice changes nothing and writes nothing.
  if (!answer || !answer->picked) return;
  switch (answer->purpose) {
    case dialog_task::Purpose::OutputFolder:
      settings.output_dir = std::move(*answer->picked);
      // A folder picked now may bring characters that the font was not given when the sources were
      // listed.
      window::add_glyph_text(core::to_utf8_lossy(settings.output_dir.native()));
      break;
    case dialog_task::Purpose::WatermarkImage:
      settings.watermark_path = std::move(*answer->picked);
      break;
  }
  save_settings();
}

// The steps depend on their order: results and actions come before the recording is polled, and
// drawing comes after the state is settled, so a frame shows what its own input caused.
void App::update() {
  // 1. Screenshot results, and the answer of a file dialog.
  drain_shot_results();
  take_dialog_answer();
  // 2. Hotkey actions.
  if (hotkeys.shared) {
    for (const hotkeys::HotkeyAction action : hotkeys.shared->take_actions()) run_hotkey_action(action);
  }
  // While a worker runs, look again soon so its result shows without input.
  if (shot_busy) ctx.request_repaint_after(kShotPoll);
  // 3. Hotkey capture with the main window's input.
  capture_key_input();
  // 4. Recording status.
  if (recorder) {
    status = recorder->status();
    if (status->state == record::RecordingState::Failed || recorder->stop_requested()) {
      if (status->error) {
        // Copied because stop_recording changes `status` and sets a toast of its own. Setting this
        // one afterwards leaves the recorder's error as the message shown.
        std::string error = *status->error;
        stop_recording();
        set_toast(std::move(error), theme::RED);
      } else {
        stop_recording();
      }
    }
    // About 30 frames a second, so the status and meters move without input.
    ctx.request_repaint_after(std::chrono::milliseconds(33));
  }
  // 5. Level meters.
  const float dt = ImGui::GetCurrentContext() ? ImGui::GetIO().DeltaTime : 0.0f;
  // Like the toggle key, this relies on the order of the states. Once the recording has ended the
  // peaks count as 0 and the bars fall instead of stopping where they were.
  const bool live = status && recorder && status->state <= record::RecordingState::Finishing;
  meter_levels[0] = meter_step(meter_levels[0], live ? status->system_peak : 0.0f, dt);
  meter_levels[1] = meter_step(meter_levels[1], live ? status->mic_peak : 0.0f, dt);
  // Lit meters keep falling after a recording ends, also without input.
  if (!recorder && (meter_levels[0] > 0.0f || meter_levels[1] > 0.0f)) {
    ctx.request_repaint_after(std::chrono::milliseconds(33));
  }
  const auto now = Clock::now();
  // 6. Source re-enumeration, on a worker: a sound server that stops answering must not stop the window.
  if (auto lists = source_scanner.take()) apply_sources(std::move(*lists));
  // Sources are not listed again while a recording runs. The request itself returns at once if a
  // scan is still busy.
  if (now - last_source_refresh > std::chrono::seconds(2) && is_idle()) request_source_scan();
  // 7. Deferred save once the volume bars are released.
  if (settings_dirty && ImGui::GetCurrentContext()) {
    bool held = false;
    // ImGui tracks five mouse buttons; while any is down a bar may still be moving, and saving
    // then would write the file in every frame of the drag.
    for (int b = 0; b < 5; ++b) held = held || ImGui::GetIO().MouseDown[b];
    if (!held) {
      save_settings();
      settings_dirty = false;
    }
  }
  // 8. Toast expiry. Without input or a recording nothing else would draw the frame that removes it.
  if (toast && now > toast->until) toast.reset();
  // The expiry test is a strict comparison, so a frame at exactly `until` would keep the toast.
  // The added millisecond puts the frame after it.
  if (toast) ctx.request_repaint_after(toast->until - now + std::chrono::milliseconds(1));
  // 9. Dark title bars.
  if (now - last_window_scan > std::chrono::milliseconds(500)) {
    last_window_scan = now;
    apply_dark_title_bars();
  }
  // 10. Central panel.
  if (ImGui::GetCurrentContext()) {
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    // Position and size are set again in each frame, so the panel follows the main window when it
    // is resized.
    ImGui::SetNextWindowPos(vp->WorkPos);
    ImGui::SetNextWindowSize(vp->WorkSize);
    constexpr ImGuiWindowFlags kPanel = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                        ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoMove |
                                        ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
    if (ImGui::Begin("##central", nullptr, kPanel)) main_panel();  // scrolls vertically when taller
    // ImGui needs End() after each Begin(), also when Begin() returns false and the panel is not
    // drawn.
    ImGui::End();
  }
  // 11. Outline timer.
  if (outline_until) {
    // Clearing the timer here hides the outline in this same frame, because region_viewport runs
    // at the end. Until then the window looks again at least every 100 ms.
    if (*outline_until <= now) {
      outline_until.reset();
    } else {
      ctx.request_repaint_after(std::min<Clock::duration>(*outline_until - now, std::chrono::milliseconds(100)));
    }
  }
  // 12. Settings window.
  if (settings.show_settings) {
    window::WindowOptions options;
    options.title = std::string(tr(settings.lang, Text::SettingsTitle));
    options.inner_size = {560, 480};
    options.min_inner_size = std::pair{480, 360};
    const auto icon = brand::app_icon();  // made once and kept, so the pixels outlive the window
    options.icon = window::IconPixels{icon->width, icon->height, icon->rgba};
    options.size_in_points = true;
    options.wm_class = "Quorin";
    options.transient_for_main = true;
    bool close = false;
    window::show_viewport("settings", options,
                          [&](const window::ViewportFrame& frame) { close = settings_viewport(frame); });
    // Acted on after show_viewport returns, so the flag that keeps the window open does not change
    // while its contents are being drawn.
    if (close) {
      settings.show_settings = false;
      save_settings();
    }
  }
  // 13. Region viewport.
  region_viewport();
}

// ---- Region viewport ------------------------------------------------------------------------------------

void App::open_region_selector(const Rect& monitor) {
  const auto mon = source_monitor();
  // Stays empty when the source has no monitor, and the selector then opens without a frozen
  // picture.
  region::FreezeCapture capture;
  if (mon) {
    // The monitor is copied into the callback because a later scan replaces the list. The trailing
    // false leaves the pointer out of the frozen picture.
    capture = [m = *mon]() {
      return shot::capture(ShotRequest{m, std::nullopt, std::nullopt, shot::ShotFormat::Png, 0, false});
    };
  }
  region::open_selector(region_selector, settings.region, monitor, capture);
}

void App::region_viewport() {
  const auto mon = source_monitor();
  const auto monitor_rect = mon ? std::optional<Rect>(mon->rect) : std::nullopt;
  const bool outline_due = outline_until && Clock::now() < *outline_until;
  const auto facts = region::view_facts(region_selector, settings, monitor_rect, is_recording(), outline_due);
  const auto lang = settings.lang;
  const bool changed =
      region::update_viewport(region_selector, settings, facts, [&](const window::ViewportFrame& frame) {
        region::SelectorOutcome outcome;
        // The body writes through the reference to `outcome`, which is then returned to the
        // selector. Without a monitor it gets an empty rectangle.
        region_viewport_body({region_selector, monitor_rect.value_or(Rect{}), outcome, lang}, frame.pixels_per_point);
        return outcome;
      });
  // This runs in every frame, so the file is written only when the selector changed a setting.
  if (changed) save_settings();
}

void region_viewport_body(RegionViewportRefs refs, float pixels_per_point) {
  refs.outcome = region::viewport_body(refs.selector, refs.monitor, pixels_per_point, tr(refs.lang, Text::RegionHelp),
                                       window::frame_key_presses());
}

// ---- Exit -----------------------------------------------------------------------------------------------

void App::on_exit() {
  // The recording comes first: its file is closed before the wait for a screenshot, which may last
  // until its limit.
  if (recorder) {
    log::info(kTarget, "關閉程式前先收尾進行中的錄製");
    stop_recording();
  }
  // An answer the dialog had not yet delivered is not taken, so closing the program leaves the
  // folder and watermark as they were.
  if (dialog.close()) log::info(kTarget, "關閉程式，結束仍開著的檔案對話框");
  finish_screenshot();
  // Also writes a change whose save was deferred, such as a volume bar still held when the window
  // closed.
  save_settings();
}

}  // namespace qor::ui::app
