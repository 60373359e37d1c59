#include "qor-ui/app/app.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include <fmt/format.h>
#include <imgui.h>

#include "qor-capture/wayland/portal_screencast.hpp"
#include "qor-core/log.hpp"
#include "qor-core/text.hpp"
#include "qor-record/first_picture.hpp"
#include "qor-shot/image_codec.hpp"
#include "qor-ui/desktop/fonts.hpp"
#include "qor-ui/desktop/hotkeys.hpp"
#include "qor-ui/desktop/x11_window_props.hpp"
#include "qor-ui/app/left_out_notes.hpp"
#include "qor-ui/model/overlay_notes.hpp"
#include "qor-ui/model/repair.hpp"

namespace qor::ui::app {

namespace {

constexpr char kTarget[] = "Quorin::app";

using i18n::tr;
using recording_session::error_text;
using recording_session::failure_text;
using recording_session::saved_text;
using screenshot_job::ShotFailed;
using screenshot_job::ShotSaved;
using settings::RecordMode;
using shot::ShotRequest;
using shot::ShotTarget;

std::tm local_now() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

void install_font(i18n::Lang lang) {
  if (auto font = fonts::install_cjk_font(interface_texts(lang))) {
    log::info("Quorin::theme", "已載入中日韓字型", {log::field("font", *font)});
  } else {
    log::warn("Quorin::theme", "找不到系統中日韓字型，中文介面會顯示為方塊");
  }
}

}  // namespace

// With the engine's own words in the source labels (in Chinese whatever the language). The first listing
// of sources usually answers during the first frame: had its labels brought characters the atlas lacks,
// that frame would be thrown away and the atlas baked again before the first picture.
std::vector<std::string_view> interface_texts(i18n::Lang lang) {
  std::vector<std::string_view> out;
  for (std::size_t id = 0; id < i18n::kTextCount; ++id) out.push_back(i18n::tr(lang, static_cast<i18n::Text>(id)));
  out.emplace_back("主螢幕 — · × ：（）");  // source labels, message punctuation
  return out;
}

void meet_interface_texts(i18n::Lang lang) { fonts::add_glyph_texts(interface_texts(lang)); }

// ---- Dark title bars -----------------------------------------------------------------------------------

void apply_dark_title_bars() { x11_window_props::ask_dark_title_bars(window::native_x11_windows()); }

// ---- The application object ----------------------------------------------------------------------------

App::App(settings::Settings s, window::GuiHandle gui) : settings_(std::move(s)), ctx_(std::move(gui)) {}

std::unique_ptr<App> App::create(window::GuiHandle gui, std::optional<settings::Loaded> given) {
  settings::Loaded read = given ? std::move(*given) : settings::load_reported();
  settings::Settings loaded = std::move(read.settings);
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
    std::_Exit(101);
  }
  hotkeys::publish_bindings(*shared, hotkeys::bindings_from_map(loaded), repaint);

  std::unique_ptr<App> app(new App(std::move(loaded), gui));
  app->hotkeys_ = HotkeyThread{std::move(shared), gui, std::move(*thread)};
  app->move_portal_tokens();
  app->start_desktop_shortcuts();

  app->encoder_caps_ = encode::caps::summary();
  app->last_window_scan_ = Clock::now();
  // Listed on a worker as every later time: a sound server that does not answer must not keep the
  // window from drawing. The cards say they are looking meanwhile.
  app->request_source_scan();
  const auto repaired = repair::repair_folder(app->settings_.output_dir);
  const auto repair_toast = repair::toast_text(repaired, app->settings_.lang);
  if (repair_toast) app->set_toast(*repair_toast, theme::AMBER);
  app->hardware_fallback();
  // Where a recording cut short while it replaced a file was kept is not lost behind the encoder's
  // fallback: both are told.
  if (!repaired.kept_beside.empty() && app->toast_ && app->toast_->text != *repair_toast) {
    app->set_toast(app->toast_->text + "\n" + *repair_toast, theme::AMBER);
  }
  if (read.kept_as) app->tell_settings_reset(*read.kept_as);
  return app;
}

void App::tell_settings_reset(const std::filesystem::path& kept_as) {
  // The window shows the defaults, not what the user chose: said first, whatever else the start-up told.
  std::string text = fmt::format(fmt::runtime(tr(settings_.lang, Text::SettingsReset)),
                                 core::to_utf8_lossy(kept_as.native()));
  fonts::add_glyph_texts({text});
  if (toast_) text += "\n" + toast_->text;
  set_toast(std::move(text), theme::AMBER);
}

std::unique_ptr<App> App::create_for_test(settings::Settings s, window::GuiHandle gui) {
  std::unique_ptr<App> app(new App(std::move(s), std::move(gui)));
  app->encoder_caps_ = encode::caps::summary();
  app->last_window_scan_ = Clock::now();
  app->refresh_sources();
  app->hardware_fallback();
  return app;
}

void App::hardware_fallback() {
  if (settings_.backend == core::EncoderBackend::Hardware && encoder_caps_.hardware_h264.empty() &&
      encoder_caps_.hardware_hevc.empty() && encoder_caps_.hardware_av1.empty()) {
    settings_.backend = core::EncoderBackend::Auto;
    set_toast(std::string(tr(settings_.lang, Text::NoHardwareEncoder)), theme::AMBER);
  }
}

App::~App() { stop_hotkey_thread(); }

void App::start_desktop_shortcuts() {
  // X key grabs serve X11 desktops well; only Wayland's keep key presses from them.
  if (!platform()->wayland_desktop() || !hotkeys_.shared) return;
  const auto windows = window::native_x11_windows();
  const std::string parent = windows.empty() ? std::string() : portal_source::parent_of(windows.front());
  const window::GuiHandle gui = ctx_;
  auto started = global_shortcuts::DesktopShortcuts::start(hotkeys_.shared, [gui] { gui.request_repaint(); }, parent,
                                                           settings_.lang);
  if (!started) {
    log::warn("Quorin::hotkeys", "無法啟動桌面快捷鍵執行緒", {log::field("error", started.error().to_string())});
    return;
  }
  desktop_shortcuts_ = std::move(*started);
  hotkeys_.shared->on_publish = [this] { desktop_shortcuts_->rebind(settings_.lang); };
}

void App::stop_hotkey_thread() {
  if (hotkeys_.shared) hotkeys_.shared->on_publish = nullptr;
  desktop_shortcuts_.reset();
  if (hotkeys_.shared) hotkeys::stop_thread(*hotkeys_.shared, hotkeys_.thread);
  else if (hotkeys_.thread.joinable()) hotkeys_.thread.join();
}

void App::use_hotkey_queue_for_test(std::shared_ptr<hotkeys::HotkeyShared> shared) {
  hotkeys_.shared = std::move(shared);
}

void App::capture_key_input() {
  if (!hotkeys_.shared) return;
  std::vector<hotkeys::PressedKey> presses;
  for (const auto& p : window::frame_key_presses()) presses.push_back(hotkeys::PressedKey{p.key, p.mods});
  hotkeys::capture_key(hotkeys::CaptureSlots{hotkey_capture_.target, hotkey_capture_.error, hotkey_capture_.changed},
                       settings_, *hotkeys_.shared, [g = ctx_] { g.request_repaint(); }, presses);
}

bool App::hide_outline_for_capture() {
  const bool was_shown = region_selector_.native != 0;
  region::hide_now(region_selector_);
  outline_until_.reset();
  return was_shown;
}

void App::set_toast(std::string text, theme::Color color) {
  log::debug(kTarget, "提示", {log::field("text", text)});
  toast_ = theme::Toast{std::move(text), Clock::now() + kToastLife, color};
}

void App::save_settings() const { static_cast<void>(settings_.save()); }

void App::toast_no_source() {
  // Before the first listing has answered, the source is not missing: it is not known yet.
  if (!sources_known_) set_toast(std::string(tr(settings_.lang, Text::Looking)), theme::AMBER);
  else set_toast(std::string(tr(settings_.lang, Text::NoCaptureSource)), theme::RED);
}

// ---- Sources --------------------------------------------------------------------------------------------

void App::refresh_sources() {
  last_source_refresh_ = Clock::now();
  apply_sources(source_scan::scan(*platform()));
}

void App::request_source_scan() {
  if (source_scanner_.busy()) return;
  last_source_refresh_ = Clock::now();
  auto started = source_scanner_.start(
      "qor-scan", [p = platform()] { return source_scan::scan(*p); }, [g = ctx_] { g.request_repaint(); });
  if (!started) log::warn(kTarget, "無法開始列舉擷取來源", {log::field("error", started.error().to_string())});
}

void App::apply_sources(source_scan::SourceLists lists) {
  if (!sources_known_) {
    log::debug(kTarget, "第一次列出擷取來源",
               {log::field("monitors", lists.monitors.size()),
                log::field("system_devices", lists.system_devices.size())});
  }
  note_audio_devices_change(lists);
  sources_ = std::move(lists);
  sources_known_ = true;
  // Names from the system may hold characters the interface font has not met yet.
  std::vector<std::string> names;
  for (const auto& m : sources_.monitors) names.push_back(m.device_name);
  for (const auto& w : sources_.windows) {
    names.push_back(w.title);
    names.push_back(w.process_name);
  }
  for (const auto* list : {&sources_.mic_devices, &sources_.system_devices}) {
    for (const auto& d : *list) names.push_back(d.name);
  }
  for (const auto& c : sources_.cameras) names.push_back(c.name);
  names.push_back(core::to_utf8_lossy(settings_.output_dir.native()));
  fonts::add_glyph_texts(std::vector<std::string_view>(names.begin(), names.end()));
}

// The sound meters show "Device unavailable" while a list is empty: its coming and going is logged.
void App::note_audio_devices_change(const source_scan::SourceLists& lists) const {
  if (!sources_known_) return;
  if (lists.system_devices.empty() == sources_.system_devices.empty() &&
      lists.mic_devices.empty() == sources_.mic_devices.empty()) {
    return;
  }
  log::info(kTarget, "音訊裝置的可用情形改變", {log::field("system_devices", lists.system_devices.size()),
                                                log::field("mic_devices", lists.mic_devices.size())});
}

std::optional<std::pair<core::CaptureTarget, core::Size>> App::resolve_source() const {
  return recording_config::resolve_source_in(settings_.source, sources_.monitors, sources_.windows);
}

std::optional<MonitorInfo> App::source_monitor() const {
  return recording_config::source_monitor_in(settings_.source, sources_.monitors);
}

std::optional<Rect> App::region_crop() const { return recording_config::settings_crop_in(settings_, sources_.monitors); }

// ---- Recording ------------------------------------------------------------------------------------------

void App::start_recording() {
  if (!is_idle()) return;
  left_out_told_ = false;
  const auto lang = settings_.lang;
  const bool audio_only = settings_.mode == RecordMode::Audio;
  std::optional<core::CaptureTarget> target;
  std::optional<Rect> crop;
  std::uint32_t seed_w = 640, seed_h = 360;
  const bool portal = !audio_only && portal_source_chosen();
  if (!audio_only && !portal) {
    auto resolved = resolve_source();
    if (!resolved) {
      toast_no_source();
      return;
    }
    crop = region_crop();
    target = std::move(resolved->first);
    seed_w = crop ? crop->width : resolved->second.width;
    seed_h = crop ? crop->height : resolved->second.height;
  }
  const auto [canvas_w, canvas_h] = recording_config::canvas_size(settings_.resolution, seed_w, seed_h);
  const auto output_path =
      settings_.output_dir / shot::free_file_name(settings_.output_dir, shot::timestamped_stem("Quorin", local_now()),
                                                  audio_only ? "m4a" : "mp4");
  if (audio_only && !settings_.capture_system && !settings_.capture_mic) {
    set_toast(std::string(tr(lang, Text::AudioOnlyNeedsInput)), theme::RED);
    return;
  }
  if (target && std::holds_alternative<MonitorInfo>(*target)) hide_outline_for_capture();
  core::RecordConfig config = recording_config::base_record_config(settings_);
  // A platform that sees no button press (Wayland's portal) would leave rings following nothing.
  if (!platform()->sees_clicks()) {
    config.click_left.reset();
    config.click_right.reset();
  }
  config.output_path = output_path;
  config.video_config.crop = crop;
  config.video_config.width = canvas_w;
  config.video_config.height = canvas_h;
  config.target = std::move(target);
  // On the portal the size is the one the desktop grants, known only once its dialog has answered.
  if (portal) {
    start_portal_recording(std::move(config));
    return;
  }

  // The engine waits for the sound devices as it starts: on a worker, while the status card says so.
  auto started = session_.start(std::move(config), [g = ctx_] { g.request_repaint(); });
  if (!started) {
    set_toast(failure_text(lang, Text::RecordingFailed, started.error().to_string()), theme::RED);
    return;
  }
  log::debug(kTarget, "錄製啟動中");
  ctx_.request_repaint_after(kLivePoll);
}

void App::stop_recording() {
  // Finishing joins every recording thread and the file's last write: on a worker too.
  if (!session_.stop([g = ctx_] { g.request_repaint(); })) return;
  log::debug(kTarget, "錄製收尾中");
  ctx_.request_repaint_after(kLivePoll);
}

void App::take_recording_answers() {
  take_portal_answers();
  if (auto started = session_.take_started()) show_started(*started);
  if (auto stopped = session_.take_stopped()) show_stopped(*stopped);
}

void App::show_started(const core::Result<void>& started) {
  log::debug(kTarget, "引擎已回覆錄製的啟動", {log::field("started", started.has_value())});
  if (!started && record::first_picture::is_stopped_before_start(started.error())) {
    // Stopped by the user before it began: said as it is, never as the source's or the dialog's failure.
    portal_failure_->reset();
    recording_portal_ = false;
    set_toast(recording_session::start_failure_text(settings_.lang, started.error()), theme::AMBER);
    return;
  }
  if (!started && show_portal_start_failure()) return;
  if (!started) set_toast(recording_session::start_failure_text(settings_.lang, started.error()), theme::RED);
}

void App::show_stopped(const recording_session::RecordingSession::Stopped& stopped) {
  log::debug(kTarget, "引擎已收尾錄製");
  auto report = recording_session::stop_report(settings_.lang, stopped.last, stopped.result);
  if (report.color == theme::GREEN && !stopped.last.overlays_left_out.empty()) {
    report.text = overlay_notes::with_notes(std::move(report.text),
                                            left_out_notes::notes(settings_.lang, stopped.last.overlays_left_out));
    report.color = theme::AMBER;
  }
  set_toast(std::move(report.text), report.color);
  // A recording that ended itself for a failure is told by the failure's own text.
  if (auto failure = std::exchange(failure_toast_, std::nullopt)) set_toast(std::move(*failure), theme::RED);
  note_portal_stopped();
}

void App::settle_recording() {
  auto settled = session_.settle();
  if (settled.started) show_started(*settled.started);
  if (settled.stopped) show_stopped(*settled.stopped);
}

// ---- Screenshots ----------------------------------------------------------------------------------------

void App::take_screenshot() {
  if (session_.shots().busy()) return;
  const auto lang = settings_.lang;
  const bool portal = portal_source_chosen();
  ShotTarget target;
  if (portal) {
    target = core::PortalTarget{};  // the desktop's dialog picks it on the worker
  } else {
    auto resolved = resolve_source();
    if (!resolved) {
      toast_no_source();
      return;
    }
    if (auto* m = std::get_if<MonitorInfo>(&resolved->first)) {
      target = *m;
    } else if (auto* w = std::get_if<WindowInfo>(&resolved->first)) {
      target = *w;
    } else {
      set_toast(std::string(tr(lang, Text::NoCaptureSource)), theme::AMBER);
      return;
    }
  }
  ShotRequest request{std::move(target), std::nullopt, portal ? std::nullopt : region_crop(), settings_.shot_format, settings_.shot_quality,
                      settings_.include_cursor};
  shot_left_out_.clear();
  if (settings_.watermark && settings_.watermark_in_shots && settings_.watermark_path) {
    auto image = shot::image_codec::decode_image(*settings_.watermark_path);
    if (!image) {
      log::warn(kTarget, "浮水印讀不到，這張截圖不加",
                {log::field("path", core::to_utf8_lossy(settings_.watermark_path->native())),
                 log::field("error", image.error().to_string())});
      shot_left_out_.push_back({record::LeftOutOverlay::Layer::Watermark, *settings_.watermark_path, image.error()});
    } else {
      request.watermark = shot::Watermark{std::move(*image), recording_config::watermark_size(settings_.watermark_scale),
                                          recording_config::engine_placement(settings_.watermark_place),
                                          settings_.watermark_opacity};
    }
  }
  auto output_path =
      settings_.output_dir / shot::default_file_name("Quorin", settings_.shot_format, settings_.output_dir);
  // Our own windows keep the outline's strip until they repaint at the end of this frame.
  const bool outline_was_shown =
      std::holds_alternative<MonitorInfo>(request.target) && !request.region && hide_outline_for_capture();
  const auto settle = outline_was_shown ? screenshot_job::kOutlineSettle : std::chrono::milliseconds(0);
  if (portal) {
    take_portal_screenshot(screenshot_job::ShotJob{{}, std::move(output_path), std::move(request), settle});
    return;
  }
  auto started = session_.shots().start(screenshot_job::ShotJob{{}, std::move(output_path), std::move(request), settle});
  if (!started) {
    // Without a worker nothing would ever clear the busy flag.
    set_toast(failure_text(lang, Text::ScreenshotFailed, started.error().to_string()), theme::RED);
    return;
  }
  // Whatever started it (a click, a hotkey), the frames that look for the result must follow.
  ctx_.request_repaint_after(screenshot_job::kShotPoll);
}

void App::finish_screenshot(std::chrono::milliseconds limit) {
  // A screenshot hotkey pressed just before the close is work the user asked for, also when it came
  // before the first listing had answered. The wait for the listing is bounded by the screenshot's own:
  // a sound server that stops answering must not keep the program from ending.
  if (hotkeys_.shared) {
    const auto give_up = Clock::now() + limit;
    while (!sources_known_ && source_scanner_.busy() && Clock::now() < give_up) {
      if (auto lists = source_scanner_.take()) apply_sources(std::move(*lists));
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const hotkeys::HotkeyAction action : hotkeys_.shared->take_actions()) {
      if (action == hotkeys::HotkeyAction::Screenshot) take_screenshot();
    }
  }
  if (!session_.shots().busy()) return;
  if (session_.shots().finish(limit)) drain_shot_results();
}

void App::drain_shot_results() {
  while (auto outcome = session_.shots().take()) {
    if (const auto* saved = std::get_if<ShotSaved>(&*outcome)) {
      // Saved without what the user asked for: said beside the file, in amber.
      const auto notes = left_out_notes::notes(settings_.lang, shot_left_out_);
      set_toast(overlay_notes::with_notes(saved_text(settings_.lang, saved->path, saved->bytes), notes),
                notes.empty() ? theme::GREEN : theme::AMBER);
    } else {
      const auto& failed = std::get<ShotFailed>(*outcome);
      set_toast(failure_text(settings_.lang, Text::ScreenshotFailed,
                             failed.error ? error_text(settings_.lang, *failed.error) : failed.text),
                theme::RED);
    }
  }
}

// ---- File dialogs ---------------------------------------------------------------------------------------

void App::open_dialog(dialog_task::Purpose purpose, std::vector<file_dialog::Argv> candidates) {
  if (dialog_.is_open()) return;
  auto opened = dialog_.open(purpose, std::move(candidates), [g = ctx_] { g.request_repaint(); });
  if (!opened) log::warn(kTarget, "無法開啟檔案對話框", {log::field("error", opened.error().to_string())});
}

void App::take_dialog_answer() {
  auto answer = dialog_.take();
  if (!answer) return;
  if (const auto& failure = answer->answer.failure) {
    set_toast(failure_text(settings_.lang, Text::FileDialogFailed, helper_failure::describe(settings_.lang, *failure)),
              theme::RED);
    return;
  }
  if (!answer->answer.picked) return;
  switch (answer->purpose) {
    case dialog_task::Purpose::OutputFolder:
      settings_.output_dir = std::move(*answer->answer.picked);
      fonts::add_glyph_text(core::to_utf8_lossy(settings_.output_dir.native()));
      break;
    case dialog_task::Purpose::WatermarkImage:
      settings_.watermark_path = std::move(*answer->answer.picked);
      break;
  }
  save_settings();
}

// ---- Region viewport ------------------------------------------------------------------------------------

void App::open_region_selector(const Rect& monitor) {
  const auto mon = source_monitor();
  region::FreezeCapture capture;
  if (on_portal()) {
    // Xwayland shows no Wayland pixel: the picture is one frame of the monitor the desktop shares.
    capture = [pick = portal_pick_job(portal_source::Kind::Monitor)]() -> core::Result<core::Image> {
      auto picked = pick({});
      if (!picked.target) return core::fail(picked.target.error().error);
      return shot::capture(ShotRequest{std::move(*picked.target), std::nullopt, std::nullopt, shot::ShotFormat::Png, 0, false});
    };
  } else if (mon) {
    capture = [m = *mon]() {
      return shot::capture(ShotRequest{m, std::nullopt, std::nullopt, shot::ShotFormat::Png, 0, false});
    };
  }
  log::debug(kTarget, "開啟選取介面");
  region::open_selector(region_selector_, settings_.region, monitor, capture, [g = ctx_] { g.request_repaint(); });
}

void App::region_viewport() {
  const auto mon = source_monitor();
  const auto monitor_rect = mon ? std::optional<Rect>(mon->rect) : std::nullopt;
  const bool outline_due = outline_until_ && Clock::now() < *outline_until_;
  const auto facts = region::view_facts(region_selector_, settings_, monitor_rect, is_recording(), outline_due);
  const auto lang = settings_.lang;
  const bool changed =
      region::update_viewport(region_selector_, settings_, facts, [&](const window::ViewportFrame& frame) {
        region::SelectorOutcome outcome;
        region_viewport_body({region_selector_, monitor_rect.value_or(Rect{}), outcome, lang}, frame.pixels_per_point);
        return outcome;
      });
  if (changed) save_settings();
  // Once the first picture is up and a monitor is known, the selector's window is made ahead over it, so
  // that opening the selector holds no frame.
  if (window::frames_shown() > 0 && (monitor_rect || !sources_.monitors.empty())) {
    region::prepare_selector_window(region_selector_, lang, monitor_rect.value_or(sources_.monitors.front().rect));
  }
  // The frozen picture is taken on a worker; the frame after it came shows the selector.
  if (region_selector_.freeze_job.busy()) ctx_.request_repaint_after(kLivePoll);
}

void region_viewport_body(RegionViewportRefs refs, float pixels_per_point) {
  refs.outcome = region::viewport_body(refs.selector, refs.monitor, pixels_per_point, tr(refs.lang, Text::RegionHelp),
                                       window::frame_key_presses());
}

// ---- Exit -----------------------------------------------------------------------------------------------

void App::on_exit() {
  // A sharing dialog may stay open for minutes: closing it lets the start or pick waiting on it end now.
  if (waiting_for_desktop()) log::info(kTarget, "關閉程式，結束仍開著的分享對話框");
  portal_cancel_.request_stop();
  if (session_.has_recorder() || session_.waiting_on_engine()) {
    log::info(kTarget, "關閉程式前先收尾進行中的錄製");
    // A start under way is stopped as soon as it has started.
    stop_recording();
    settle_recording();
  }
  if (dialog_.close()) log::info(kTarget, "關閉程式，結束仍開著的檔案對話框");
  finish_screenshot();
  save_settings();
}

}  // namespace qor::ui::app
