// The application on Wayland sessions: the screen or window comes from the desktop's sharing dialog, asked
// on a worker (the dialog may stay open for minutes while the window keeps drawing), and the tokens the
// desktop hands back go to the owner-only token store so that the next recording or screenshot asks no
// more. A grant lives only as long as the capture that asked for it: the desktop shows that it shares.

#include <fmt/format.h>

#include "qor-core/log.hpp"
#include "qor-ui/app/app.hpp"
#include "qor-ui/model/recording_config.hpp"

namespace qor::ui::app {

namespace {

constexpr char kTarget[] = "Quorin::portal";

using i18n::tr;
using portal_source::Kind;

}  // namespace

const capture::platform::PlatformPtr& App::platform() const {
  if (!platform_ || platform_setting_ != settings_.capture_platform) {
    platform_setting_ = settings_.capture_platform;
    platform_ = portal_source::platform_of(settings_.capture_platform);
    // The engine opens sources and reads the pointer on the same platform.
    capture::platform::use(platform_);
  }
  return platform_;
}

bool App::on_portal() const { return !platform()->names_sources(); }

bool App::portal_source_chosen() const {
  return on_portal() && portal_source::picked_by_desktop(settings_.source);
}

bool App::waiting_for_desktop() const { return portal_picker_.busy() || desktop_asking_->load(); }

portal_source::Ask App::portal_ask(Kind kind) {
  portal_source::Ask ask;
  ask.kind = kind;
  ask.include_cursor = settings_.include_cursor;
  const auto windows = window::native_x11_windows();
  if (!windows.empty()) ask.parent_window = portal_source::parent_of(windows.front());
  if (portal_tokens_) ask.token = portal_tokens_->load(kind);
  ask.tokens = portal_tokens_;
  ask.cancel = portal_cancel_.get_token();
  return ask;
}

void App::move_portal_tokens() {
  if (portal_tokens_ && portal_source::move_settings_tokens(settings_, *portal_tokens_)) save_settings();
}

std::function<portal_source::Picked(std::stop_token)> App::portal_pick_job(Kind kind) {
  // Asked with the kept token, so only the first time shows the dialog on desktops that honour it. The
  // dialog closes when the program closes, and when `called_off` is asked (a start stopped meanwhile).
  return [ask = portal_ask(kind), answers = portal_answers_, asking = desktop_asking_](std::stop_token called_off) {
    std::stop_source either;
    const std::stop_callback on_exit(ask.cancel, [&either] { either.request_stop(); });
    const std::stop_callback on_stop(called_off, [&either] { either.request_stop(); });
    auto asked = ask;
    asked.cancel = either.get_token();
    asking->store(true);
    auto picked = portal_source::pick(asked);
    asking->store(false);
    answers->put(picked);
    return picked;
  };
}

void App::ask_desktop(Kind kind) {
  if (portal_picker_.busy()) return;
  portal_granted_.reset();
  auto ask = portal_ask(kind);
  // "Choose again" asks anew: the kept token would only bring back the old choice.
  ask.token.clear();
  auto started = portal_picker_.start(
      "qor-portal-pick",
      [ask, answers = portal_answers_] {
        auto picked = portal_source::pick(ask);
        // Nothing reads this grant: it ends here, on the worker, and the token brings the choice back
        // for the capture that comes.
        if (picked.target) picked.target->grant.reset();
        answers->put(picked);
        return picked;
      },
      [g = ctx_] { g.request_repaint(); });
  if (!started) log::warn(kTarget, "無法開始詢問桌面", {log::field("error", started.error().to_string())});
}

void App::take_portal_answers() {
  auto taken = portal_answers_->take();
  if (taken.granted) portal_granted_ = taken.granted;
  if (auto picked = portal_picker_.take(); picked && !picked->target) {
    set_toast(portal_source::failure_text(settings_.lang, picked->target.error()), theme::AMBER);
  }
  if (waiting_for_desktop()) ctx_.request_repaint_after(kLivePoll);
}

void App::start_portal_recording(core::RecordConfig config) {
  const Kind kind = portal_source::kind_of(settings_.source);
  const std::optional<settings::RegionRect> region =
      kind == Kind::Monitor && settings_.use_region ? settings_.region : std::nullopt;
  auto pick = portal_pick_job(kind);
  auto failure = portal_failure_;
  *failure = std::nullopt;
  const auto resolution = settings_.resolution;
  recording_portal_ = true;
  auto started = session_.start(
      std::move(config), [g = ctx_] { g.request_repaint(); },
      [pick = std::move(pick), failure, region, resolution](core::RecordConfig& c,
                                                            std::stop_token called_off) -> core::Result<void> {
        auto picked = pick(called_off);
        if (!picked.target) {
          *failure = picked.target.error();
          return core::fail(picked.target.error().error);
        }
        auto target = std::move(*picked.target);
        core::Size seed = target.size;
        const auto monitor = picked.granted ? picked.granted->monitor : std::nullopt;
        if (region) {
          // The region is kept in desktop places; the stream starts at its monitor's corner.
          const core::Rect place = monitor.value_or(core::Rect{0, 0, target.size.width, target.size.height});
          target.region = recording_config::region_crop_in(*region, place);
          seed = {target.region->width, target.region->height};
        }
        if (seed.width == 0 || seed.height == 0) return core::fail(core::EngineError::bad_config("桌面沒有告知分享畫面的尺寸"));
        const auto [w, h] = recording_config::canvas_size(resolution, seed.width, seed.height);
        c.video_config.width = w;
        c.video_config.height = h;
        c.video_config.crop.reset();
        c.target = std::move(target);
        return {};
      });
  if (!started) {
    recording_portal_ = false;
    set_toast(recording_session::failure_text(settings_.lang, Text::RecordingFailed, started.error().to_string()),
              theme::RED);
    return;
  }
  log::debug(kTarget, "錄製啟動中，等待桌面的分享對話框");
  ctx_.request_repaint_after(kLivePoll);
}

bool App::show_portal_start_failure() {
  auto failure = std::exchange(*portal_failure_, std::nullopt);
  if (!failure) return false;
  recording_portal_ = false;
  set_toast(portal_source::failure_text(settings_.lang, *failure),
            failure->failure == capture::portal_screencast::Failure::Cancelled ? theme::AMBER : theme::RED);
  return true;
}

void App::follow_portal_recording() {
  // The desktop's own indicator can end the sharing: the picture has ended for good, so the recording is
  // finished whole rather than going on with sound only.
  if (!recording_portal_ || sharing_ended_ || !session_.has_recorder() || session_.stop_asked()) return;
  const auto& status = session_.status();
  if (!status || !status->source_ended) return;
  log::info(kTarget, "桌面結束了螢幕分享，收尾錄製", {log::field("reason", *status->source_ended)});
  sharing_ended_ = true;
  stop_recording();
}

void App::note_portal_stopped() {
  if (!std::exchange(recording_portal_, false)) return;
  if (!std::exchange(sharing_ended_, false) || !toast_) return;
  // The file's own toast, told why the recording ended.
  const auto color = toast_->color == theme::GREEN ? theme::AMBER : toast_->color;
  set_toast(fmt::format("{} · {}", tr(settings_.lang, Text::SharingEnded), toast_->text), color);
}

void App::take_portal_screenshot(screenshot_job::ShotJob job) {
  auto pick = portal_pick_job(portal_source::kind_of(settings_.source));
  const auto lang = settings_.lang;
  const std::optional<settings::RegionRect> region =
      portal_source::kind_of(settings_.source) == Kind::Monitor && settings_.use_region ? settings_.region
                                                                                          : std::nullopt;
  auto started = session_.shots().start(std::move(job), [pick = std::move(pick), lang, region](screenshot_job::ShotJob j) {
    auto picked = pick({});
    if (!picked.target) {
      j.sender.send(screenshot_job::ShotFailed{portal_source::failure_text(lang, picked.target.error())});
      return;
    }
    if (region) {
      const auto monitor = picked.granted ? picked.granted->monitor : std::nullopt;
      const core::Rect place =
          monitor.value_or(core::Rect{0, 0, picked.target->size.width, picked.target->size.height});
      j.request.region = recording_config::region_crop_in(*region, place);
    }
    j.request.target = std::move(*picked.target);
    screenshot_job::screenshot_worker(std::move(j));
  });
  if (!started) {
    set_toast(recording_session::failure_text(lang, Text::ScreenshotFailed, started.error().to_string()), theme::RED);
    return;
  }
  ctx_.request_repaint_after(screenshot_job::kShotPoll);
}

}  // namespace qor::ui::app
