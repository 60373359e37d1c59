#include "qor-ui/desktop/window.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <imgui.h>

#include <GLFW/glfw3.h>

#include "qor-capture/enumerate.hpp"
#include "qor-capture/x11/x11.hpp"
#include "qor-capture/x11/x11_test_server.hpp"
#include "qor-ui/desktop/gui_loop_test.hpp"

// Last: Xlib's macros clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qor::ui::window {
namespace {

using namespace std::chrono_literals;
using testing::Scripted;
using testing::small_window;

// Closes the test's main window the way a window manager does if the test has not ended by `cap`, so a
// loop that misses its wake-ups fails the test instead of sleeping until the test runner kills it.
class CloseAfter {
 public:
  explicit CloseAfter(std::chrono::seconds cap) {
    watcher_ = std::thread([this, cap] {
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, cap, [this] { return done_; })) return;
      fired_ = true;
      close_main_window();
    });
  }
  ~CloseAfter() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    watcher_.join();
  }
  CloseAfter(const CloseAfter&) = delete;
  CloseAfter& operator=(const CloseAfter&) = delete;
  bool fired() const { return fired_; }

 private:
  static void close_main_window() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    close_ours(d, DefaultRootWindow(d), 0);
    XCloseDisplay(d);
  }
  // Looks through the tree as well: a window manager puts its frame around the window.
  static void close_ours(Display* d, ::Window w, int depth) {
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (depth > 3 || !XQueryTree(d, w, &root, &parent, &children, &count)) return;
    for (unsigned i = 0; i < count; ++i) {
      if (is_ours(d, children[i])) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = children[i];
        e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, children[i], False, NoEventMask, &e);
      } else {
        close_ours(d, children[i], depth + 1);
      }
    }
    if (children) XFree(children);
    XFlush(d);
  }
  // This process's main test window (other tests may run windows of the same title meanwhile).
  static bool is_ours(Display* d, ::Window w) {
    char* name = nullptr;
    if (!XFetchName(d, w, &name) || !name) return false;
    const bool titled = std::string_view(name) == small_window().window.title;
    XFree(name);
    if (!titled) return false;
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    bool mine = false;
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format, &n,
                           &after, &data) == Success &&
        data && n == 1) {
      mine = *reinterpret_cast<const unsigned long*>(data) == static_cast<unsigned long>(::getpid());
    }
    if (data) XFree(data);
    return mine;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> fired_{false};
  std::thread watcher_;
};

TEST(Window, ViewportsLiveWhileShownAndRunInTheirOwnContext) {
  REQUIRE_DISPLAY();
  std::vector<std::size_t> window_counts;
  std::vector<bool> created;
  ImGuiContext* main_ctx = nullptr;
  ImGuiContext* body_ctx = nullptr;
  auto error = run(small_window(), [&](GuiHandle gui) -> std::unique_ptr<Application> {
    auto app = std::make_unique<Scripted>([&, gui](int frame) {
      gui.request_repaint();  // keep frames coming without input
      window_counts.push_back(native_x11_windows().size());
      main_ctx = ImGui::GetCurrentContext();
      if (frame < 3) {
        WindowOptions o;
        o.title = "child";
        o.inner_size = {200, 100};
        show_viewport("child", o, [&](const ViewportFrame& vf) {
          body_ctx = ImGui::GetCurrentContext();
          created.push_back(vf.created);
          EXPECT_NE(vf.x11_window, 0u);
          ImGui::Begin("inside");
          ImGui::TextUnformatted("hello");
          ImGui::End();
        });
        EXPECT_EQ(ImGui::GetCurrentContext(), main_ctx);  // back in the main context afterwards
      }
      return frame >= 5;
    });
    return app;
  });
  ASSERT_FALSE(error) << *error;
  // Frame 0 before the child exists, frames 1 and 2 with it, frame 3 (not shown in it) still ending with
  // it, frame 4 after it closed.
  ASSERT_GE(window_counts.size(), 6u);
  EXPECT_EQ(window_counts[0], 1u);
  EXPECT_EQ(window_counts[1], 2u);
  EXPECT_EQ(window_counts[3], 2u);
  EXPECT_EQ(window_counts[4], 1u);
  EXPECT_EQ(created, (std::vector<bool>{true, false, false}));
  EXPECT_NE(body_ctx, nullptr);
  EXPECT_NE(body_ctx, main_ctx);
}

// The colour of a window's pixel as the screen shows it, 0xRRGGBB.
unsigned long screen_pixel(Display* d, int x, int y) {
  XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!img) return ~0ul;
  const unsigned long px = XGetPixel(img, 0, 0) & 0xFFFFFF;
  XDestroyImage(img);
  return px;
}

bool is_mapped(Display* d, unsigned long w) {
  XWindowAttributes attrs{};
  return XGetWindowAttributes(d, w, &attrs) && attrs.map_state != IsUnmapped;
}

// A viewport kept when hidden is made ahead, off the screen; the frames that show it show it at once (its
// first frame back is on the screen, drawn at the size it is shown at, not the size it was made or last
// shown at); a frame that does not show it only takes it off the screen, and it comes back as the same
// window.
TEST(Window, KeptViewportsAreMadeAheadAndComeBackAsTheSameWindow) {
  REQUIRE_DISPLAY();
  capture::testing_x11::PrivateXServer server;  // no other test's window covers what is read
  ASSERT_TRUE(server.ok());
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  struct Step {
    bool show;
    std::pair<int, int> size;
  };
  // Frame 0 makes it ahead at 40 × 30; then shown, shown, hidden, shown larger, shown.
  const Step steps[] = {{false, {40, 30}}, {true, {200, 100}}, {true, {200, 100}},
                        {false, {200, 100}}, {true, {300, 150}}, {true, {300, 150}}};
  std::vector<ViewportFrame> frames(std::size(steps));
  std::vector<std::size_t> listed(std::size(steps));
  std::vector<bool> mapped_before(std::size(steps));
  std::vector<unsigned long> corner(std::size(steps));  // far corner of the size shown, read after the frame
  unsigned long window = 0;
  auto error = run(small_window(), [&](GuiHandle gui) -> std::unique_ptr<Application> {
    return std::make_unique<Scripted>([&, gui](int frame) {
      gui.request_repaint();
      const auto at = static_cast<std::size_t>(frame);
      if (at > 0 && at <= std::size(steps)) {
        XSync(d, False);
        const auto [w, h] = steps[at - 1].size;
        corner[at - 1] = screen_pixel(d, 1000 + w - 2, 500 + h - 2);
      }
      if (at >= std::size(steps)) return true;
      WindowOptions o;
      o.title = "kept";
      o.position = std::pair{1000, 500};
      o.inner_size = steps[at].size;
      o.decorated = false;
      o.resizable = false;
      o.focus_on_show = false;
      o.unmanaged = true;
      o.keep_when_hidden = true;
      listed[at] = native_x11_windows().size();
      mapped_before[at] = window != 0 && is_mapped(d, window);
      if (at == 0) {
        prepare_viewport("kept", o);
      } else if (steps[at].show) {
        frames[at] = show_viewport("kept", o, [](const ViewportFrame&) {
          ImGui::GetBackgroundDrawList()->AddRectFilled({0, 0}, {10000, 10000}, IM_COL32(255, 0, 0, 255));
        });
        if (window == 0) window = frames[at].x11_window;
      }
      return false;
    });
  });
  ASSERT_FALSE(error) << *error;
  XCloseDisplay(d);
  ASSERT_NE(window, 0u);
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(frames[i].created) << "made ahead, never made again";
    if (steps[i].show) {
      EXPECT_EQ(frames[i].x11_window, window);
      // On the screen after the frames that showed it: red to its far corner from the first frame on.
      EXPECT_EQ(corner[i], 0xFF0000u) << std::hex << corner[i];
    }
    EXPECT_EQ(frames[i].appeared, steps[i].show && (i == 0 || !steps[i - 1].show));
  }
  // Listed and mapped only while shown: before frame 1 it is hidden, made ahead; frame 3 takes it off.
  EXPECT_EQ(listed, (std::vector<std::size_t>{1, 1, 2, 2, 1, 2}));
  EXPECT_EQ(mapped_before, (std::vector<bool>{false, false, true, true, false, true}));
}

// The loop idles after its first frames; a request from another thread, now or later, brings a frame by
// then (input from windows of other tests may bring earlier ones).
TEST(Window, RepaintRequestsFromAnotherThreadWakeTheIdleLoop) {
  REQUIRE_DISPLAY();
  for (const auto delay : {0ms, 300ms}) {
    SCOPED_TRACE(delay.count());
    CloseAfter cap(30s);
    std::thread waker;
    std::atomic<bool> requested{false};
    std::chrono::steady_clock::time_point asked, woken;
    auto error = run(small_window(), [&](GuiHandle gui) -> std::unique_ptr<Application> {
      auto app = std::make_unique<Scripted>([&, delay](int) {
        if (!requested) return false;
        woken = std::chrono::steady_clock::now();
        return woken >= asked + delay;
      });
      waker = std::thread([&, gui, delay] {
        std::this_thread::sleep_for(500ms);
        asked = std::chrono::steady_clock::now();
        requested = true;
        gui.request_repaint_after(delay);
      });
      return app;
    });
    waker.join();
    ASSERT_FALSE(error) << *error;
    ASSERT_FALSE(cap.fired()) << "the request never woke the loop";
    EXPECT_LT(woken - asked, delay + 1s);
  }
}

// A close asked for from another thread (a signal's) runs the application's exit and ends the loop.
TEST(Window, ACloseRequestFromAnotherThreadRunsTheExit) {
  REQUIRE_DISPLAY();
  struct ExitRecorder final : Application {
    explicit ExitRecorder(bool& exited) : exited_(exited) {}
    void update() override {}
    void on_exit() override { exited_ = true; }
    bool& exited_;
  };
  std::thread asker;
  bool exited = false;
  CloseAfter cap(30s);
  auto error = run(small_window(), [&](GuiHandle gui) -> std::unique_ptr<Application> {
    asker = std::thread([gui] {
      std::this_thread::sleep_for(300ms);
      gui.request_close();
    });
    return std::make_unique<ExitRecorder>(exited);
  });
  asker.join();
  ASSERT_FALSE(error) << *error;
  EXPECT_FALSE(cap.fired()) << "the close request never ended the loop";
  EXPECT_TRUE(exited);
}

// The names of a window's _NET_WM_STATE atoms.
std::vector<std::string> states_of(Display* d, unsigned long w) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<std::string> out;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type, &format, &count,
                         &after, &data) == Success &&
      data && format == 32) {
    for (unsigned long i = 0; i < count; ++i) {
      char* name = XGetAtomName(d, reinterpret_cast<const Atom*>(data)[i]);
      if (name) out.emplace_back(name);
      if (name) XFree(name);
    }
  }
  if (data) XFree(data);
  return out;
}

bool window_manager_ready(Display* d) {
  const auto marker = [d](Window w) -> Window {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Window out = 0;
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False), 0, 1, False, XA_WINDOW, &type,
                           &format, &count, &after, &data) == Success &&
        data && count == 1) {
      out = *reinterpret_cast<const Window*>(data);
    }
    if (data) XFree(data);
    return out;
  };
  const Window m = marker(DefaultRootWindow(d));
  return m != 0 && marker(m) == m;
}

// Under a window manager: the program's helper windows are no capture sources (a tool window, one the
// window manager never sees), an ordinary one is; states added before mapping keep "above".
TEST(Window, HelperWindowsAreNoCaptureSourcesAndKeepTheirStates) {
  REQUIRE_DISPLAY();
  capture::testing_x11::PrivateXServer server;
  ASSERT_TRUE(server.ok());
  const std::string home = std::filesystem::temp_directory_path() / ("qor-window-wm-" + std::to_string(getpid()));
  std::filesystem::create_directories(home);
  capture::testing_x11::PrivateWindowManager wm(home);
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  for (int i = 0; i < 400 && !window_manager_ready(d); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(window_manager_ready(d));

  struct Kind {
    const char* title;
    bool tool;
    bool unmanaged;
    bool listed;
  };
  const Kind kinds[] = {{"plain-window", false, false, true},
                        {"tool-window", true, false, false},
                        {"unmanaged-window", false, true, false}};
  std::vector<std::string> listed;
  std::vector<std::string> tool_states;
  unsigned long tool_window = 0;
  auto error = run(small_window(), [&](GuiHandle gui) -> std::unique_ptr<Application> {
    return std::make_unique<Scripted>([&, gui](int frame) {
      gui.request_repaint();
      for (const Kind& k : kinds) {
        WindowOptions o;
        o.title = k.title;
        o.inner_size = {200, 100};
        o.position = std::pair{100, 100};
        o.always_on_top = true;
        o.focus_on_show = false;
        o.taskbar = false;
        o.tool = k.tool;
        o.unmanaged = k.unmanaged;
        show_viewport(k.title, o, [&](const ViewportFrame& vf) {
          if (k.tool) tool_window = vf.x11_window;
        });
      }
      if (frame < 3) return false;
      std::this_thread::sleep_for(20ms);
      XSync(d, False);
      tool_states = states_of(d, tool_window);
      listed.clear();
      if (auto windows = capture::enumerate::list_windows()) {
        for (const auto& w : *windows) listed.push_back(w.title);
      }
      const bool settled = std::find(listed.begin(), listed.end(), "plain-window") != listed.end() &&
                           std::find(tool_states.begin(), tool_states.end(), "_NET_WM_STATE_ABOVE") != tool_states.end();
      return settled || frame > 300;
    });
  });
  ASSERT_FALSE(error) << *error;
  XCloseDisplay(d);
  std::filesystem::remove_all(home);
  for (const Kind& k : kinds) {
    EXPECT_EQ(std::find(listed.begin(), listed.end(), k.title) != listed.end(), k.listed) << k.title;
  }
  for (const char* state : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
    EXPECT_NE(std::find(tool_states.begin(), tool_states.end(), state), tool_states.end()) << state;
  }
}

// GLFW puts Xlib's default error handler, which ends the process, back whenever it makes a window.
// A protocol error just after a new window (a recorded window that has closed, a focus request on a
// window not yet viewable) must not end the program: it gets past each case below.
TEST(Window, XErrorsRightAfterANewWindowDoNotEndTheProgram) {
  REQUIRE_DISPLAY();
  // Opened before any window: opening puts our handler in place, which is not what is tested.
  auto own = capture::x11::Connection::open();
  ASSERT_TRUE(own.has_value());
  constexpr ::Window kNoWindow = 0x1fffff0;  // no client owns this id
  struct Case {
    const char* name;
    std::function<void()> provoke;
  };
  const Case cases[] = {
      {"own connection", [&] {
         XMapWindow(own->get(), kNoWindow);
         XSync(own->get(), False);
       }},
      {"toolkit's connection", [&] {
         auto* dpy = static_cast<Display*>(x11_display());
         XSetInputFocus(dpy, kNoWindow, RevertToParent, CurrentTime);
         XSync(dpy, False);
       }},
  };
  std::vector<std::string> survived;
  auto error = run(small_window(), [&](GuiHandle gui) -> std::unique_ptr<Application> {
    return std::make_unique<Scripted>([&, gui](int frame) {
      gui.request_repaint();
      if (frame >= static_cast<int>(std::size(cases))) return true;
      const Case& c = cases[frame];
      WindowOptions o;
      o.title = c.name;
      o.inner_size = {120, 80};
      const auto vf = show_viewport(c.name, o, [](const ViewportFrame&) {});
      EXPECT_TRUE(vf.created) << c.name;
      c.provoke();
      survived.push_back(c.name);
      return false;
    });
  });
  ASSERT_FALSE(error) << *error;
  EXPECT_EQ(survived, (std::vector<std::string>{"own connection", "toolkit's connection"}));
  EXPECT_FALSE(own->lost());
}

}  // namespace
}  // namespace qor::ui::window
