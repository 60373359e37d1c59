// The application's frame: the steps of `App::update` in their order, and the glue between the windows'
// drawing (cards, settings pages) and the application, which applies what the user did there.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <imgui.h>

#include "qor-capture/wayland/portal_screencast.hpp"
#include "qor-core/log.hpp"
#include "qor-core/text.hpp"
#include "qor-ui/app/app.hpp"
#include "qor-ui/app/left_out_notes.hpp"
#include "qor-ui/model/overlay_notes.hpp"
#include "qor-ui/desktop/file_dialog.hpp"
#include "qor-ui/desktop/hotkeys.hpp"
#include "qor-ui/desktop/launcher.hpp"
#include "qor-ui/main_window/panel.hpp"
#include "qor-ui/widgets/brand.hpp"

namespace qor::ui::app {

namespace {

using i18n::tr;

// How long the file manager's opener is watched for a failure; one still running then has started.
constexpr std::chrono::milliseconds kFolderOpenerGrace{3000};

}  // namespace

// ---- One frame ------------------------------------------------------------------------------------------

void App::update() {
  take_worker_answers();
  run_hotkey_actions();
  poll_screenshot();
  capture_key_input();  // with the main window's input
  follow_recording();
  step_meters();
  const auto now = Clock::now();
  refresh_sources_when_idle(now);
  save_when_released();
  expire_toast(now);
  darken_new_windows(now);
  central_panel();
  follow_outline(now);
  show_settings_window();
  region_viewport();
}

void App::take_worker_answers() {
  take_recording_answers();
  drain_shot_results();
  take_dialog_answer();
  take_folder_answer();
}

void App::run_hotkey_actions() {
  // A recording or screenshot asked for by hotkey before the first listing has answered waits for it in
  // the queue: the scan's answer brings the frame that runs it.
  if (!hotkeys_.shared || !sources_known_) return;
  for (const hotkeys::HotkeyAction action : hotkeys_.shared->take_actions()) run_hotkey_action(action);
}

void App::run_hotkey_action(hotkeys::HotkeyAction action) {
  using enum hotkeys::HotkeyAction;
  switch (action) {
    case StartRecording: start_recording(); break;
    case StopRecording: stop_recording(); break;
    case ToggleRecording:
      if (session_.is_running()) stop_recording();
      else start_recording();
      break;
    case Screenshot: take_screenshot(); break;
    case ToggleMic:
      settings_.mic_muted = !settings_.mic_muted;
      save_settings();
      session_.set_muted(recording_session::AudioSide::Mic, settings_.mic_muted);
      break;
    case SelectRegion:
      if (is_idle()) {
        if (auto monitor = source_monitor()) open_region_selector(monitor->rect);
      }
      break;
  }
}

void App::poll_screenshot() {
  // While a worker runs, look again soon so its result shows without input.
  if (session_.shots().busy()) ctx_.request_repaint_after(screenshot_job::kShotPoll);
}

void App::follow_recording() {
  // The status card's "Starting…" and "Finishing…" go on drawing while the engine works.
  if (session_.waiting_on_engine()) ctx_.request_repaint_after(kLivePoll);
  if (!session_.has_recorder()) return;
  if (session_.refresh_status()) {
    failure_toast_ = session_.status()->error;
    stop_recording();
  }
  tell_left_out_overlays();
  follow_portal_recording();
  ctx_.request_repaint_after(kLivePoll);
}

// A layer the user asked for that the recording goes without is told as soon as it is known, while
// there is still time to stop and set it right; the recording goes on without it.
void App::tell_left_out_overlays() {
  const auto& status = session_.status();
  if (left_out_told_ || !status || status->overlays_left_out.empty()) return;
  left_out_told_ = true;
  set_toast(overlay_notes::with_notes({}, left_out_notes::notes(settings_.lang, status->overlays_left_out)),
            theme::AMBER);
}

void App::step_meters() {
  session_.step_meters(ImGui::GetCurrentContext() ? ImGui::GetIO().DeltaTime : 0.0f);
  // Lit meters keep falling after a recording ends, also without input.
  if (!session_.has_recorder() && session_.meters_lit()) ctx_.request_repaint_after(kLivePoll);
}

// Listed again on a worker: a sound server that stops answering must not stop the window.
void App::refresh_sources_when_idle(Clock::time_point now) {
  constexpr auto kRescan = std::chrono::seconds(2);
  if (auto lists = source_scanner_.take()) apply_sources(std::move(*lists));
  if (!is_idle()) return;
  if (now - last_source_refresh_ > kRescan) request_source_scan();
  // Without input no other frame would come to scan again: a sound server that comes back would leave
  // the meters on "Device unavailable". A scan under way asks for its frame when it ends.
  if (!source_scanner_.busy()) ctx_.request_repaint_after(last_source_refresh_ + kRescan - now + std::chrono::milliseconds(1));
}

// Volume changes are saved once the bars are released.
void App::save_when_released() {
  if (!settings_dirty_ || !ImGui::GetCurrentContext()) return;
  bool held = false;
  for (int b = 0; b < 5; ++b) held = held || ImGui::GetIO().MouseDown[b];
  if (!held) {
    save_settings();
    settings_dirty_ = false;
  }
}

void App::expire_toast(Clock::time_point now) {
  if (toast_ && now > toast_->until) toast_.reset();
  // Without input or a recording nothing else would draw the frame that removes it.
  if (toast_) ctx_.request_repaint_after(toast_->until - now + std::chrono::milliseconds(1));
}

void App::darken_new_windows(Clock::time_point now) {
  if (now - last_window_scan_ <= std::chrono::milliseconds(500)) return;
  last_window_scan_ = now;
  apply_dark_title_bars();
}

void App::central_panel() {
  if (!ImGui::GetCurrentContext()) return;
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->WorkPos);
  ImGui::SetNextWindowSize(vp->WorkSize);
  constexpr ImGuiWindowFlags kPanel = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                      ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoMove |
                                      ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
  if (ImGui::Begin("##central", nullptr, kPanel)) main_panel();  // scrolls vertically when taller
  ImGui::End();
}

void App::follow_outline(Clock::time_point now) {
  if (!outline_until_) return;
  if (*outline_until_ <= now) {
    outline_until_.reset();
  } else {
    ctx_.request_repaint_after(std::min<Clock::duration>(*outline_until_ - now, std::chrono::milliseconds(100)));
  }
}

void App::show_settings_window() {
  if (!settings_.show_settings) {
    settings_place_.reset();  // the next opening looks for room afresh
    return;
  }
  window::WindowOptions options;
  options.title = std::string(tr(settings_.lang, Text::SettingsTitle));
  options.inner_size = {560, 480};
  options.min_inner_size = std::pair{480, 360};
  const auto icon = brand::app_icon();  // made once and kept, so the pixels outlive the window
  options.icon = window::IconPixels{icon->width, icon->height, icon->rgba};
  options.size_in_points = true;
  options.wm_class = "Quorin";
  options.transient_for_main = true;
  // Asked for once as it opens; the user may move it from there.
  if (!settings_place_) settings_place_ = settings_place(options.inner_size);
  options.position = settings_place_;
  bool close = false;
  window::show_viewport("settings", options,
                        [&](const window::ViewportFrame& frame) { close = settings_viewport(frame); });
  if (close) {
    settings_.show_settings = false;
    save_settings();
  }
}

// A window manager puts a transient window over its owner, where it hides the toasts: it is asked to
// stand beside the main window instead, on the main window's monitor, within the desktop's work area.
// A monitor that is too narrow for both windows side by side leaves the settings window to the neighbour.
std::optional<std::pair<int, int>> App::settings_place(std::pair<int, int> points) const {
  const auto main = window::main_window_place();
  if (!main || sources_.monitors.empty()) return std::nullopt;  // not known yet: the window manager chooses
  const int cx = main->x + main->width / 2, cy = main->y + main->height / 2;
  const auto holds_main = [&](const Rect& r) {
    return cx >= r.x && cy >= r.y && cx < r.x + static_cast<int>(r.width) && cy < r.y + static_cast<int>(r.height);
  };
  std::vector<Rect> areas;  // the main window's monitor first
  for (const auto& m : sources_.monitors) {
    if (holds_main(m.rect)) areas.insert(areas.begin(), m.rect);
    else areas.push_back(m.rect);
  }
  const auto work = window::work_area();
  const float scale = window::main_pixels_per_point();
  const std::pair<int, int> size{static_cast<int>(std::lround(points.first * scale)),
                                 static_cast<int>(std::lround(points.second * scale))};
  const settings_window::MainPlace place{main->x,    main->y,   main->width, main->height,
                                         main->left, main->top, main->right, main->bottom};
  std::optional<std::pair<int, int>> first;
  for (Rect area : areas) {
    if (work) {
      const int x0 = std::max(area.x, (*work)[0]), y0 = std::max(area.y, (*work)[1]);
      const int x1 = std::min(area.x + static_cast<int>(area.width), (*work)[0] + (*work)[2]);
      const int y1 = std::min(area.y + static_cast<int>(area.height), (*work)[1] + (*work)[3]);
      if (x1 > x0 && y1 > y0) area = Rect{x0, y0, static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)};
    }
    const auto at = settings_window::place_beside(place, size, area);
    const bool covers_main = at.first < main->x + main->width + main->right + main->left &&
                             at.first + size.first > main->x - main->left - main->right;
    if (!covers_main) return at;
    if (!first) first = at;
  }
  return first;
}

// ---- The main window's column ---------------------------------------------------------------------------

void App::main_panel() {
  const auto lang = settings_.lang;
  yielded_line_ = 0.0f;
  apply_header(cards::header_card(lang));
  theme::gap(10.0f);
  theme::gap(2.0f);
  // From here on the language is the one the header may just have switched to.
  if (auto mode = cards::mode_card(settings_.lang, settings_.mode, is_recording(), tr(lang, Text::AudioOnlyHelp))) {
    settings_.mode = *mode;
    save_settings();
  }
  theme::gap(6.0f);
  panel::status_card(settings_.lang, session_.status(), session_.has_recorder(), engine_wait());
  theme::gap(10.0f);

  // The action row: three equal buttons; stop runs before a screenshot clicked in the same frame.
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const float width = (ImGui::GetContentRegionAvail().x - 2.0f * spacing) / 3.0f;
  const auto labels = panel::action_labels(lang, settings_.mode);
  const bool desktop = waiting_for_desktop();
  const cards::ActionClicks clicks =
      cards::action_row({width, 72.0f, settings_.lang, panel::start_caption(lang, labels, engine_wait()),
                         labels.stop, is_recording() || desktop,
                         session_.shots().busy(), session_.stop_asked()});
  if (clicks.start) start_recording();
  if (clicks.stop) stop_recording();
  if (clicks.screenshot) take_screenshot();
  theme::gap(10.0f);

  cards::audio_card_header(settings_.lang);
  theme::gap(2.0f);
  const auto& levels = session_.meter_levels();
  apply_audio(cards::audio_card({settings_, session_.status(), is_recording(), !sources_.system_devices.empty(),
                                 !sources_.mic_devices.empty(), levels[0], levels[1], !sources_known_},
                                audio_switches_));
  theme::gap(8.0f);

  if (settings_.mode == settings::RecordMode::Audio) {
    cards::audio_only_note(settings_.lang);
  } else {
    video_cards();
  }
  theme::gap(2.0f);
  apply_folder(cards::save_folder_card(settings_.lang, settings_.output_dir, dialog_.is_open()));
  toast_top_ = ImGui::GetCursorScreenPos().y - ImGui::GetWindowPos().y + yielded_line_;
  if (toast_) {
    theme::gap(8.0f);
    theme::toast_strip(*toast_);
  }
  if (const auto& status = session_.status()) {
    // The toast says what just happened. Where it leaves no room for the statistics in the window,
    // they give way to it until it goes, and so does the gap above them, rather than push the column
    // under a scrollbar.
    constexpr float kStatsGap = 6.0f;
    const float bottom = ImGui::GetWindowPos().y + ImGui::GetWindowSize().y - ImGui::GetStyle().WindowPadding.y;
    if (!toast_ || ImGui::GetItemRectMax().y + kStatsGap + panel::statistics_height(settings_.lang, *status) <= bottom) {
      theme::gap(kStatsGap);
      panel::statistics_line(settings_.lang, *status);
    }
  }
}

panel::EngineWait App::engine_wait() const {
  using Phase = recording_session::SessionPhase;
  if (waiting_for_desktop()) return panel::EngineWait::Desktop;
  switch (session_.phase()) {
    case Phase::Starting: return session_.waiting_for_picture() ? panel::EngineWait::Picture : panel::EngineWait::Start;
    case Phase::Finishing: return panel::EngineWait::Stop;
    default: return panel::EngineWait::Nothing;
  }
}

void App::apply_header(const cards::HeaderClicks& clicks) {
  if (clicks.language) toggle_language();
  if (clicks.settings) {
    settings_.show_settings = !settings_.show_settings;
    save_settings();
  }
}

void App::toggle_language() {
  settings_.lang = settings_.lang == i18n::Lang::ZhHant ? i18n::Lang::En : i18n::Lang::ZhHant;
  // All of the language's glyphs at once: the next frame shows every window wholly switched.
  meet_interface_texts(settings_.lang);
  save_settings();
  // The desktop lists our shortcuts by their descriptions, which are in the interface's language.
  if (desktop_shortcuts_) desktop_shortcuts_->rebind(settings_.lang);
}

void App::apply_audio(const cards::AudioChanges& changes) {
  using recording_session::AudioSide;
  for (const AudioSide side : {AudioSide::System, AudioSide::Mic}) {
    const auto i = static_cast<std::size_t>(side);
    const bool mic = side == AudioSide::Mic;
    if (const auto muted = changes.muted[i]) {
      (mic ? settings_.mic_muted : settings_.system_muted) = *muted;
      save_settings();
      session_.set_muted(side, *muted);
    }
    if (const auto gain = changes.gain[i]) {
      (mic ? settings_.mic_gain : settings_.system_gain) = *gain;
      settings_dirty_ = true;
      session_.set_gain(side, *gain);
    }
  }
}

// The capture source and area cards of a video recording.
void App::video_cards() {
  const settings::SourceChoice before = settings_.source;
  // Only the test pattern is known without a listing.
  const bool looking =
      !sources_known_ && !std::holds_alternative<settings::SourceChoice::TestPattern>(settings_.source.value);
  std::optional<cards::PortalCardView> portal;
  if (on_portal()) {
    portal = cards::PortalCardView{portal_granted_ ? portal_source::granted_text(settings_.lang, *portal_granted_) : "",
                                   waiting_for_desktop()};
  }
  const cards::SourceCardView view{settings_.lang, settings_.source, sources_.monitors, sources_.windows,
                                   is_recording() || waiting_for_desktop(), looking && !portal,
                                   portal ? &*portal : nullptr};
  if (portal && toast_) {
    // The toast is the word on what just happened and must not push the column under a scrollbar;
    // what the desktop granted is on the card again once it goes. The column above the toast does not
    // depend on it, so the last frame's layout tells whether it fits.
    const float bottom = ImGui::GetWindowSize().y - ImGui::GetStyle().WindowPadding.y;
    portal->yield = toast_top_ + theme::toast_height(*toast_, ImGui::GetContentRegionAvail().x) > bottom;
    if (portal->yield) yielded_line_ = cards::portal_line_height(view);
  }
  const auto choice = cards::capture_source_card(view);
  if (choice.picked) settings_.source = *choice.picked;
  if (portal && portal_source::picked_by_desktop(settings_.source) && (choice.picked || choice.refresh)) {
    ask_desktop(portal_source::kind_of(settings_.source));
  } else if (choice.refresh) {
    request_source_scan();
  }
  if (!(settings_.source == before)) {
    outline_until_ = Clock::now() + std::chrono::milliseconds(2500);
    save_settings();
  }
  theme::gap(6.0f);
  const auto monitor = panel::area_monitor(settings_.source, sources_.monitors);
  const bool screen_looking = looking && !std::holds_alternative<settings::SourceChoice::Window>(settings_.source.value);
  const auto area = cards::capture_area_card(
      {settings_.lang, monitor, is_recording(), settings_.use_region, settings_.region, screen_looking});
  if (area.switched) save_settings();
  if (area.select) open_region_selector(*monitor);
}

void App::apply_folder(const cards::FolderCardClicks& clicks) {
  if (clicks.browse) {
    open_dialog(dialog_task::Purpose::OutputFolder,
                file_dialog::folder_argvs(settings_.output_dir, tr(settings_.lang, Text::SaveTo)));
  }
  if (clicks.open && !folder_opener_.busy()) {
    std::error_code ec;
    std::filesystem::create_directories(settings_.output_dir, ec);
    // xdg-open tells only by its exit code that no file manager is registered: it is watched a moment,
    // on a worker, so the window goes on drawing meanwhile.
    auto open = [folder = settings_.output_dir] {
      return FolderOpened{folder, launcher::launch_watched({"xdg-open", folder.string()}, kFolderOpenerGrace)};
    };
    auto started = folder_opener_.start("qor-open-folder", std::move(open), [g = ctx_] { g.request_repaint(); });
    if (!started) log::warn("Quorin::app", "無法開啟資料夾", {log::field("error", started.error().to_string())});
  }
}

void App::take_folder_answer() {
  auto answer = folder_opener_.take();
  if (!answer || answer->launched) return;
  helper_failure::log("Quorin::app", "無法開啟資料夾", answer->launched.error());
  // The folder's path, so the user can go there another way.
  const std::string detail = fmt::format("{} · {}", helper_failure::describe(settings_.lang, answer->launched.error()),
                                         core::to_utf8_lossy(answer->folder.native()));
  set_toast(recording_session::failure_text(settings_.lang, Text::OpenFolderFailed, detail), theme::RED);
}

// ---- The settings window --------------------------------------------------------------------------------

settings_window::PageInputs App::page_inputs() {
  return settings_window::PageInputs{
      settings_,
      encoder_caps_,
      sources_.mic_devices,
      sources_.cameras,
      settings_window::page_source_size(settings_, sources_.monitors, sources_.windows),
      dialog_.is_open(),
      hotkeys_.shared.get(),
      hotkeys::CaptureSlots{hotkey_capture_.target, hotkey_capture_.error, hotkey_capture_.changed},
      [g = ctx_] { g.request_repaint(); },
      platform()->wayland_desktop(),
      !platform()->sees_clicks(),
  };
}

bool App::settings_viewport(const window::ViewportFrame& frame) {
  settings_window::RowFlags flags;
  flags.busy = is_recording();
  auto inputs = page_inputs();
  settings_window::window_body(inputs, flags);
  // The pick lands in a later frame, when the dialog's answer is taken.
  if (flags.pick_watermark) {
    open_dialog(dialog_task::Purpose::WatermarkImage,
                file_dialog::image_argvs(tr(settings_.lang, Text::ChooseImage)));
  }
  if (flags.save) save_settings();

  // A hotkey row of this window may be waiting for this window's keys.
  capture_key_input();
  return frame.close_requested;
}

}  // namespace qor::ui::app
