// The desktop program Quorin: log set-up, the main window, and the loop that drives the application.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "qor-core/log.hpp"
#include "qor-ui/app/app.hpp"
#include "qor-ui/desktop/exit_signals.hpp"
#include "qor-ui/desktop/single_instance.hpp"
#include "qor-ui/desktop/window.hpp"
#include "qor-ui/model/settings.hpp"
#include "qor-ui/widgets/brand.hpp"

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

// A copy already runs on this X server: its window comes to the front instead. It publishes its window
// as soon as it has one; one starting at this very moment is given a little time to. Without a window
// to raise (a copy that hangs before it has one) the user is told, and the start counts as failed.
int hand_over_to_first_copy() {
  namespace si = qor::ui::single_instance;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    if (const auto holder = si::read_holder(); holder && si::bring_to_front(*holder)) {
      qor::log::info("Quorin", "已有一份 Quorin 在執行，改為把它的視窗帶到前面",
                     {qor::log::field("pid", static_cast<std::int64_t>(holder->pid))});
      return 0;
    }
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  qor::log::warn("Quorin", "已有一份 Quorin 在執行，但找不到它的視窗");
  std::fprintf(stderr, "Quorin is already running on this X server, but its window could not be found.\n");
  return 1;
}

}  // namespace

int main() {
  install_log();
  qor::log::info("Quorin", "Quorin 啟動", {qor::log::field("version", QOR_VERSION)});

  // Without a display nothing can run, and the window's own start-up says so.
  std::optional<qor::ui::single_instance::InstanceLock> instance;
  if (const char* display = std::getenv("DISPLAY"); display && *display) {
    instance = qor::ui::single_instance::InstanceLock::acquire();
    if (!instance) return hand_over_to_first_copy();
  }

  // Read before the window is made: the language tells which characters the fonts bake meanwhile.
  auto loaded = qor::ui::settings::load_reported();
  const auto icon = qor::ui::brand::app_icon();
  qor::ui::window::MainOptions options;
  options.window.title = "Quorin";
  options.window.inner_size = {440, 600};
  options.window.min_inner_size = std::pair{400, 420};
  options.window.size_in_points = true;
  options.window.resizable = true;
  options.window.icon = qor::ui::window::IconPixels{icon->width, icon->height, icon->rgba};
  options.swap_interval = 1;
  options.first_texts = qor::ui::app::interface_texts(loaded.settings.lang);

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
        if (instance) {
          const auto windows = qor::ui::window::native_x11_windows();
          if (!windows.empty()) instance->publish_window(windows.front());
        }
        return qor::ui::App::create(std::move(gui), std::move(loaded));
      });
  if (error) {
    std::fprintf(stderr, "Error: %s\n", error->c_str());
    return 1;
  }
  return 0;
}
