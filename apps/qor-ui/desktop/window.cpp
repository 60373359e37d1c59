// The GUI loop: the main window, its frames on demand (input, repaint requests from any thread, frame
// times asked for), and the application it drives. The viewports are in viewport.cpp, the window and
// context making they share in gl_window.cpp.
#include "qor-ui/desktop/window.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <imgui.h>

#include "qor-ui/desktop/window_gone.hpp"
#include "qor-ui/desktop/x_connection_lost.hpp"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

#include "qor-core/log.hpp"
#include "qor-core/thread_role.hpp"
#include "qor-ui/desktop/gl_window.hpp"
#include "qor-ui/desktop/wm_check.hpp"
#include "qor-ui/desktop/x11_window_props.hpp"

namespace qor::ui::window {

using namespace gl_window;

namespace {

constexpr char kLog[] = "Quorin::window";

// CPU time the process has used so far, all threads.
std::int64_t cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_usec / 1000; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// How long the calling thread has waited, in all, for a CPU while it was ready to run (microseconds; 0
// where the kernel does not tell).
std::int64_t run_queue_us() {
  std::FILE* f = std::fopen("/proc/thread-self/schedstat", "re");
  if (!f) return 0;
  unsigned long long running_ns = 0, waiting_ns = 0;
  const int n = std::fscanf(f, "%llu %llu", &running_ns, &waiting_ns);
  std::fclose(f);
  return n == 2 ? static_cast<std::int64_t>(waiting_ns / 1000) : 0;
}

}  // namespace

// ---- GuiHandle ------------------------------------------------------------------------------------------

void GuiHandle::request_repaint() const { request_repaint_after(std::chrono::nanoseconds{0}); }

void GuiHandle::request_repaint_after(std::chrono::nanoseconds delay) const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (!state_->alive) return;
  const auto when = std::chrono::steady_clock::now() + delay;
  if (!state_->deadline || when < *state_->deadline) state_->deadline = when;
  glfwPostEmptyEvent();
}

void GuiHandle::request_close() const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (!state_->alive) return;
  state_->close_requested = true;
  glfwPostEmptyEvent();
}

// ---- What the loop tells ---------------------------------------------------------------------------------

void* x11_display() { return g_loop ? static_cast<void*>(glfwGetX11Display()) : nullptr; }

bool loop_running() { return g_loop != nullptr; }

std::uint64_t frames_shown() { return g_loop ? g_loop->frames_shown : 0; }

std::optional<WindowPlace> main_window_place() {
  if (!g_loop || !g_loop->main.window) return std::nullopt;
  WindowPlace p;
  glfwGetWindowPos(g_loop->main.window, &p.x, &p.y);
  glfwGetWindowSize(g_loop->main.window, &p.width, &p.height);
  glfwGetWindowFrameSize(g_loop->main.window, &p.left, &p.top, &p.right, &p.bottom);
  return p;
}

float main_pixels_per_point() { return g_loop ? g_loop->main.scale : 1.0f; }

std::optional<std::array<int, 4>> work_area() {
  if (!g_loop) return std::nullopt;
  return x11_window_props::work_area();
}

// ---- The loop -------------------------------------------------------------------------------------------

namespace {

// Starts GLFW, its errors going to the log; an error text when it cannot start.
std::optional<std::string> start_glfw() {
  glfwSetErrorCallback([](int code, const char* text) {
    log::warn("Quorin", "GLFW", {log::field("code", code), log::field("error", text ? text : "")});
  });
  wm_check::drop_stale_marker();
  if (!glfwInit()) {
    const char* text = nullptr;
    glfwGetError(&text);
    return std::string("GLFW could not start: ") + (text ? text : "no display");
  }
  return std::nullopt;
}

// Makes the main window, hidden, with its ImGui context, the faces baked at its scale; an error text
// when the window cannot be made.
std::optional<std::string> open_main_window(Loop& loop, const MainOptions& options) {
  loop.main.window = make_window(options.window, nullptr);
  if (!loop.main.window) {
    const char* text = nullptr;
    glfwGetError(&text);
    return std::string("the main window could not be made: ") + (text ? text : "unknown error");
  }
  glfwSetWindowUserPointer(loop.main.window, &loop.main);
  install_callbacks(loop.main.window);
  glfwMakeContextCurrent(loop.main.window);
  pin_gl_driver();
  glfwSwapInterval(options.swap_interval);
  loop.main.scale = content_scale(loop.main.window);
  loop.fonts.finish_first_bake(loop.main.scale);
  loop.main.imgui = make_context(loop.main.window, nullptr);
  ImGui::SetCurrentContext(loop.main.imgui);
  return std::nullopt;
}

// Maps the main window once the application has set its style: from then on the X server shows it in the
// interface's background colour, and the first frame follows at once.
void show_main_window(Loop& loop) {
  ImGui::SetCurrentContext(loop.main.imgui);
  const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
  x11_window_props::set_background(loop.main.window, bg.x, bg.y, bg.z);
  glfwShowWindow(loop.main.window);
  log::debug(kLog, "主視窗已顯示", {log::field("cpu_ms", cpu_ms())});
}

// Ends every window and GLFW; handles kept by other threads ask nothing of them from then on.
void close_windows(Loop& loop) {
  {
    std::lock_guard lock(loop.state->mu);
    loop.state->alive = false;
  }
  for (auto& [key, slot] : loop.viewports) {
    destroy_context(*slot);
    glfwDestroyWindow(slot->window);
  }
  loop.viewports.clear();
  if (loop.main.window) {
    destroy_context(loop.main);
    glfwDestroyWindow(loop.main.window);
  }
  g_loop = nullptr;
  glfwTerminate();
}

// A close asked for through the handle closes the main window.
void forward_close_request(Loop& loop) {
  std::lock_guard lock(loop.state->mu);
  if (loop.state->close_requested) glfwSetWindowShouldClose(loop.main.window, GLFW_TRUE);
}

// GLFW 3.3 waits for an event in a loop of its own that only a timeout ends once the X connection is
// lost (the socket reads as ready, Xlib has no event to give): every wait is bounded, so the loop comes
// back to notice the loss.
constexpr std::chrono::milliseconds kLongestWait{250};

// Waits for input, a repaint request, or the earliest requested frame time.
void wait_for_events(Loop& loop) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  {
    std::lock_guard lock(loop.state->mu);
    deadline = loop.state->deadline;
  }
  const auto now = std::chrono::steady_clock::now();
  if (loop.frames_pending > 0 || (deadline && *deadline <= now)) {
    glfwPollEvents();
  } else {
    const auto wait = deadline ? std::min<std::chrono::steady_clock::duration>(*deadline - now, kLongestWait)
                               : std::chrono::steady_clock::duration(kLongestWait);
    glfwWaitEventsTimeout(std::chrono::duration<double>(wait).count());
  }
}

// A requested frame time that has come is used up by a frame.
void take_due_deadline(Loop& loop) {
  std::lock_guard lock(loop.state->mu);
  if (loop.state->deadline && *loop.state->deadline <= std::chrono::steady_clock::now()) {
    loop.state->deadline.reset();
    loop.frames_pending = std::max(loop.frames_pending, 1);
  }
}

// Viewports not shown in this frame close, or go off the screen when they are kept.
void close_unshown_viewports(Loop& loop) {
  for (auto it = loop.viewports.begin(); it != loop.viewports.end();) {
    Slot& slot = *it->second;
    if (!slot.shown && slot.applied.keep_when_hidden) {
      if (std::exchange(slot.mapped, false)) {
        if (slot.applied.unmanaged) x11_window_props::unmap(slot.window);
        else glfwHideWindow(slot.window);
        note_input();
      }
      ++it;
    } else if (!slot.shown) {
      destroy_context(*it->second);
      glfwDestroyWindow(it->second->window);
      glfwMakeContextCurrent(loop.main.window);
      ImGui::SetCurrentContext(loop.main.imgui);
      it = loop.viewports.erase(it);
      note_input();
    } else {
      ++it;
    }
  }
}

// Whether another client has destroyed the main window: told by the watch, or seen first in GLFW's own
// event queue (read without a round trip). Nothing may make it current or draw into it after: Mesa's
// software renderer then asks the size of a window that is no more, takes whatever lay on its stack for
// the answer, and may spend many seconds drawing a frame of that size.
class MainGone {
 public:
  void note() { gone_.store(true); }
  bool now(GLFWwindow* main) {
    XEvent event;
    if (!gone_.load() && XCheckTypedWindowEvent(glfwGetX11Display(), glfwGetX11Window(main), DestroyNotify, &event)) {
      gone_.store(true);
    }
    return gone_.load();
  }

 private:
  std::atomic<bool> gone_{false};
};

// One frame: the application's update in the main window's context, the viewports it showed drawn within it.
void run_frame(Loop& loop, Application& app, bool sized_in_points, MainGone& gone) {
  if (gone.now(loop.main.window)) return;
  const std::int64_t queued_before = log::enabled(log::Level::Trace, kLog) ? run_queue_us() : 0;
  const auto began = std::chrono::steady_clock::now();
  for (auto& [key, slot] : loop.viewports) slot->shown = false;
  ImGui::SetCurrentContext(loop.main.imgui);
  glfwMakeContextCurrent(loop.main.window);
  follow_scale(loop.main, sized_in_points);
  loop.fonts.rebuild_if_needed(loop.main.scale);
  const auto frame_start = std::chrono::steady_clock::now();
  begin_frame(false, loop.main.scale);
  loop.fonts.adopt_first_texture(frame_start);
  app.update();
  ImGui::SetCurrentContext(loop.main.imgui);
  if (gone.now(loop.main.window)) {
    ImGui::EndFrame();
    return;
  }
  glfwMakeContextCurrent(loop.main.window);
  const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
  if (end_frame(loop.main, bg.x, bg.y, bg.z) && ++loop.frames_shown == 1) {
    log::debug(kLog, "主視窗第一個畫面", {log::field("cpu_ms", cpu_ms())});
  }
  loop.main.presses.clear();
  close_unshown_viewports(loop);
  // When each frame began and how long it took (steady clock, microseconds): how smoothly the window
  // draws, whatever the engine is doing meanwhile. With how long the thread waited for a CPU within the
  // frame and in all before it: what the program itself took, apart from the machine's other work.
  if (log::enabled(log::Level::Trace, kLog)) {
    using std::chrono::duration_cast;
    using std::chrono::microseconds;
    const auto ended = std::chrono::steady_clock::now();
    const std::int64_t queued = run_queue_us();
    log::trace(kLog, "畫面", {log::field("at_us", duration_cast<microseconds>(began.time_since_epoch()).count()),
                              log::field("took_us", duration_cast<microseconds>(ended - began).count()),
                              log::field("waited_us", queued - queued_before),
                              log::field("queue_us", queued_before)});
  }
}

// The main window, or the GUI's whole X connection, is gone: the application ends as on a close (a
// recording is finished), then the process, without the teardown, which would make the window that is no
// more current or ask a server that is no more to take down what it held.
[[noreturn]] void end_without_window(Application& app) {
  app.on_exit();
  log::info(kLog, "已照關閉主視窗的方式收尾，程式結束");
  std::_Exit(0);
}

}  // namespace

std::optional<std::string> run(const MainOptions& options,
                               const std::function<std::unique_ptr<Application>(GuiHandle)>& create) {
  // Whatever may wait is the workers' to do: the engine's waiting operations tell when this thread calls them.
  core::thread_role::mark_drawing_thread();
  Loop loop;
  // The fonts bake while GLFW starts and the window and its GL context are made.
  if (options.first_texts) loop.fonts.start_first_bake(*options.first_texts);
  if (auto error = start_glfw()) return error;
  x_connection_lost::watch(glfwGetX11Display());
  loop.fonts.first_bake_scale(desktop_scale());
  loop.state = std::make_shared<GuiHandle::State>();
  g_loop = &loop;
  if (auto error = open_main_window(loop, options)) {
    close_windows(loop);
    return error;
  }

  std::unique_ptr<Application> app = create(GuiHandle(loop.state));
  show_main_window(loop);
  // Destroyed by another client, the main window ends the program as a close does: a recording is finished.
  MainGone main_gone;
  auto gone_watch = window_gone::Watch::start(glfwGetX11Window(loop.main.window),
                                              [handle = GuiHandle(loop.state), &main_gone] {
                                                main_gone.note();
                                                handle.request_close();
                                              });
  while (true) {
    if (x_connection_lost::lost() || main_gone.now(loop.main.window)) end_without_window(*app);
    forward_close_request(loop);
    if (glfwWindowShouldClose(loop.main.window)) {
      app->on_exit();
      break;
    }
    wait_for_events(loop);
    if (glfwWindowShouldClose(loop.main.window)) continue;
    take_due_deadline(loop);
    if (loop.frames_pending <= 0) continue;
    --loop.frames_pending;
    run_frame(loop, *app, options.window.size_in_points, main_gone);
  }
  gone_watch.reset();
  glfwMakeContextCurrent(loop.main.window);
  ImGui::SetCurrentContext(loop.main.imgui);
  app.reset();
  close_windows(loop);
  return std::nullopt;
}

}  // namespace qor::ui::window
