// The desktop program Quorin: log set-up, the main window, and the loop that drives the application.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "qor-core/log.hpp"
#include "qor-ui/app.hpp"
#include "qor-ui/brand.hpp"
#include "qor-ui/exit_signals.hpp"
#include "qor-ui/settings.hpp"
#include "qor-ui/window.hpp"

namespace {

constexpr char kDefaultFilter[] = "info,qor_capture=info,qor_encode=info";

void install_log() {
  const auto filter = qor::log::filter_from_env(kDefaultFilter);
  const auto dir = qor::ui::settings::data_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!qor::log::install_file(dir / "quorin.log", filter)) qor::log::install_stdout(filter);
  qor::log::route_ffmpeg_log();
}

}  // namespace

int main() {
  install_log();
  qor::log::info("Quorin", "Quorin 啟動", {qor::log::field("version", QOR_VERSION)});

  const auto icon = qor::ui::brand::app_icon();
  qor::ui::window::MainOptions options;
  options.window.title = "Quorin";
  options.window.inner_size = {440, 600};
  options.window.min_inner_size = std::pair{400, 420};
  options.window.size_in_points = true;
  options.window.resizable = true;
  options.window.icon = qor::ui::window::IconPixels{icon->width, icon->height, icon->rgba};
  options.swap_interval = 1;

  // A signal may come before the window exists: it closes the window as soon as there is one.
  struct CloseRequest {
    std::mutex mu;
    std::optional<qor::ui::window::GuiHandle> gui;
    bool pending = false;
  };
  auto close_request = std::make_shared<CloseRequest>();
  const auto signals = qor::ui::exit_signals::Watch::start([close_request](int) {
    std::lock_guard lock(close_request->mu);
    close_request->pending = true;
    if (close_request->gui) close_request->gui->request_close();
  });

  const auto error = qor::ui::window::run(
      options, [&](qor::ui::window::GuiHandle gui) -> std::unique_ptr<qor::ui::window::Application> {
        {
          std::lock_guard lock(close_request->mu);
          close_request->gui = gui;
          if (close_request->pending) gui.request_close();
        }
        return qor::ui::App::create(std::move(gui));
      });
  if (error) {
    std::fprintf(stderr, "Error: %s\n", error->c_str());
    return 1;
  }
  return 0;
}
