#pragma once
// Test support for running the built desktop program under the test servers: spawning it with its own
// folders, finding its windows, closing them as a window manager would, and reading what it wrote.
// Include it after every other header: it brings Xlib, whose macros (Status, None, Bool) clash.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qor-capture/x11/x11_test_server.hpp"
#include "qor-core/child_reap_test.hpp"
#include "qor-ui/desktop/single_instance.hpp"
#include "qor-ui/model/settings.hpp"
#include "qor-ui/testing/test_watchdog.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

extern char** environ;

namespace qor::ui::program_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child process with its standard output and error collected in files.
struct Child {
  pid_t pid = -1;
  fs::path out;
  fs::path err;
};

inline Child spawn(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
            const fs::path& dir) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    const auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v) vars[k] = *v;
    else vars.erase(k);
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  Child child;
  static int serial = 0;
  child.out = dir / ("out" + std::to_string(++serial) + ".txt");
  child.err = dir / ("err" + std::to_string(serial) + ".txt");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, child.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, child.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (posix_spawnp(&child.pid, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

// The exit code, or none when the process did not end within `timeout` (it is killed then, and reaped
// within a bound of its own). A child reaped before, or none at all, gives none at once and is not signalled.
inline std::optional<int> wait_exit(const Child& child, std::chrono::milliseconds timeout) {
  if (const auto status = core::testing::reap_within(child.pid, timeout)) return core::testing::exit_code_of(*status);
  core::testing::kill_and_reap(child.pid);
  return std::nullopt;
}

inline std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The length ffprobe reads from a recording, also one still being written (its header names the length
// of what is committed); 0 while it reads none.
inline double recorded_seconds(const fs::path& file, const fs::path& dir) {
  const auto probe = spawn({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                            "default=noprint_wrappers=1:nokey=1", file.string()},
                           {}, dir);
  if (wait_exit(probe, 20s) != 0) return 0.0;
  try {
    return std::stod(read_all(probe.out));
  } catch (const std::exception&) {
    return 0.0;  // "N/A" before the first fragment
  }
}

// Waits until the recording being written holds more than `seconds`.
inline bool wait_recorded(const fs::path& file, double seconds, const fs::path& dir) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (recorded_seconds(file, dir) <= seconds) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// Settings of a recording of the test pattern on a hotkey of its own (other tests' programs may hold the
// default combinations).
inline qor::ui::settings::Settings pattern_recording(const fs::path& out) {
  auto s = qor::ui::settings::Settings::defaults();
  s.lang = qor::ui::i18n::Lang::En;
  s.output_dir = out;
  s.source = qor::ui::settings::SourceChoice{qor::ui::settings::SourceChoice::TestPattern{}};
  s.capture_system = false;
  s.capture_mic = false;
  s.segment_millis = 500;
  s.hotkeys.clear();
  s.hotkeys["toggle_recording"] = qor::ui::settings::Hotkey{true, true, true, false, 'K'};
  s.hotkeys["screenshot"] = qor::ui::settings::Hotkey{true, true, true, false, 'J'};
  return s;
}

// Settings of a small recording of the primary screen with its system sound and no microphone, on the
// record hotkey `record` alone.
inline qor::ui::settings::Settings screen_recording(const fs::path& out, const qor::ui::settings::Hotkey& record) {
  auto s = qor::ui::settings::Settings::defaults();
  s.lang = qor::ui::i18n::Lang::En;
  s.output_dir = out;
  s.source = qor::ui::settings::SourceChoice{qor::ui::settings::SourceChoice::PrimaryScreen{}};
  s.resolution = qor::ui::settings::Resolution::P360;
  s.capture_system = true;
  s.capture_mic = false;
  s.hotkeys.clear();
  s.hotkeys["toggle_recording"] = record;
  return s;
}

struct DisplayClose {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

// The desktop a test runs on: the bare X server, or one with a window manager as users have it (it moves
// and restacks windows, rewrites their states, and leaves its properties behind when it is killed).
enum class Desktop { Bare, Openbox };

inline std::string desktop_name(const ::testing::TestParamInfo<Desktop>& info) {
  return info.param == Desktop::Bare ? "Bare" : "Openbox";
}

class ProgramTest : public ::testing::Test {
 protected:
  virtual Desktop desktop() const { return Desktop::Bare; }
  // False: the X server the environment names (the Wayland session's Xwayland) rather than one of the test's own.
  virtual bool own_x_server() const { return true; }

  // How long a whole test may run before the watchdog reports it and kills the program: far beyond any
  // test's own bounds, and well inside the test runner's timeout.
  virtual std::chrono::milliseconds watchdog_limit() const { return 150s; }

  void SetUp() override {
    // The servers of the test's own are ended by the last resort only: the test's thread may be inside them.
    watchdog_.emplace(watchdog_limit(), 20s, [this] { return stall_report(); }, [this] { kill_watched(); },
                      [this] {
                        if (wm_) wm_->kill_now();
                        if (x_) x_->kill_now();
                      });
    // Windows of tests running side by side come and go while we look at them.
    XSetErrorHandler([](Display*, XErrorEvent* e) {
      last_x_error() = e->error_code;
      return 0;
    });
    if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER")) {
      if (std::getenv("QOR_TEST_ENV")) FAIL() << "no X display or sound server in the test environment";
      GTEST_SKIP() << "needs the test environment";
    }
    // An X server of the test's own: windows, pixels and key grabs of tests running side by side on the
    // shared one would mix. The program and xdotool find it through DISPLAY.
    if (own_x_server()) {
      x_.emplace();
      ASSERT_TRUE(x_->ok()) << "Xvfb could not start";
    }
    dpy_.reset(XOpenDisplay(nullptr));
    ASSERT_TRUE(dpy_) << "cannot open " << (x_ ? x_->display() : std::string(std::getenv("DISPLAY")));
    std::string test_name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(test_name.begin(), test_name.end(), '/', '-');
    dir_ = fs::temp_directory_path() / ("quorin-program-test-" + std::to_string(::getpid()) + "-" + test_name);
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    if (desktop() == Desktop::Openbox) start_window_manager();
    env_ = {{"XDG_CONFIG_HOME", (dir_ / "config").string()},
            {"HOME", (dir_ / "home").string()},
            {"LANG", "en_US.UTF-8"},
            {"LC_ALL", std::nullopt},
            {"LC_MESSAGES", std::nullopt},
            {"QUORIN_LOG", std::nullopt},
            {"LIBGL_ALWAYS_SOFTWARE", "1"}};
  }
  void TearDown() override {
    if (child_.pid > 0) wait_exit(child_, 1ms);
    dpy_.reset();  // before its server goes
    wm_.reset();
    x_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
    watchdog_.reset();
  }

  // `through`: a command that runs the program with what follows it (one that takes rights away).
  void start(std::vector<std::string> through = {}) {
    through.push_back(QOR_UI_PROGRAM);
    child_ = spawn(through, env_, dir_);
    std::lock_guard lock(watched_mu_);
    watched_ = child_;
  }

  // What the watchdog prints: the test, the program's state and the ends of its output and log.
  std::string stall_report() {
    Child watched;
    {
      std::lock_guard lock(watched_mu_);
      watched = watched_;
    }
    const auto tail = [](const fs::path& p) {
      const std::string text = p.empty() ? std::string() : read_all(p);
      return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
    };
    std::string threads;
    std::error_code ec;
    if (watched.pid > 0) {
      for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(watched.pid) + "/task", ec)) {
        std::string comm = read_all(t.path() / "comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        threads += "\n  " + comm + ": " + core::testing::process_report(std::stoi(t.path().filename().string()));
      }
    }
    // Who holds the X server when a request waits: the window manager may grab it too.
    const std::string servers = "\n  X server: " + core::testing::process_report(x_ ? x_->pid() : -1) +
                                "\n  window manager: " + core::testing::process_report(wm_ ? wm_->pid() : -1);
    return "Test " + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "; program " +
           core::testing::process_report(watched.pid) + threads + servers + "\n--- its standard error:\n" +
           tail(watched.err) + "\n--- its log:\n" + tail(log_file()) + "\n--- where its threads are:\n" +
           thread_stacks(watched.pid);
  }

  // Every thread's stack of process `pid`, as gdb reads them; empty where gdb is missing or may not look.
  std::string thread_stacks(pid_t pid) {
    if (pid <= 0) return {};
    const auto gdb = spawn({"gdb", "-p", std::to_string(pid), "-batch", "-nx", "-ex", "thread apply all bt 15"}, {},
                           dir_);
    if (gdb.pid <= 0 || !wait_exit(gdb, 30s)) return {};
    const std::string text = read_all(gdb.out);
    return text.size() > 60000 ? text.substr(0, 60000) : text;
  }

  // Ends the program, which lets go of any grab of the X server that holds the test's own requests.
  void kill_watched() {
    std::lock_guard lock(watched_mu_);
    core::testing::kill_and_reap(watched_.pid, 5s);
  }

  // Saves `settings` as the program's, starts it and waits for its main window; 0 when none came.
  template <class Settings>
  Window start_with(const Settings& settings) {
    fs::create_directories(settings_file().parent_path());
    if (!settings.save_to(settings_file())) return 0;
    start();
    return find_window("Quorin");
  }

  struct Recording {
    Window window = 0;
    fs::path file;
    std::string failure;  // empty when the recording runs
  };
  // Starts the program on `s` (a pattern_recording), starts a recording with its hotkey and waits until its
  // file holds more than a second. The file appears once the video reached the writer, which a busy
  // machine may take seconds to do.
  Recording record_a_second(const qor::ui::settings::Settings& s) {
    Recording r;
    r.window = start_with(s);
    if (r.window == 0) return {0, {}, "no main window: " + read_all(child_.err)};
    if (!wait_until_grabbed(XK_K, ControlMask | Mod1Mask | ShiftMask)) return {r.window, {}, "the hotkey was never held"};
    key("ctrl+alt+shift+k");
    const auto files = wait_for_files(s.output_dir, ".mp4", 60s);
    if (files.size() != 1) return {r.window, {}, "no recording file: " + read_all(log_file())};
    r.file = files[0];
    if (!wait_recorded(r.file, 1.0, dir_)) r.failure = "the recording never held a second: " + read_all(log_file());
    return r;
  }

  // Starts openbox and waits until it manages the screen (its marker window names itself).
  void start_window_manager() {
    fs::create_directories(dir_ / "wm-home");
    wm_.emplace((dir_ / "wm-home").string());
    ASSERT_TRUE(wm_->started()) << "openbox could not start";
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      const Window root = DefaultRootWindow(dpy_.get());
      const Window marker = window_property(root, "_NET_SUPPORTING_WM_CHECK");
      if (marker != 0 && window_property(marker, "_NET_SUPPORTING_WM_CHECK") == marker) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "openbox did not take over the screen";
  }

  // The window a WINDOW property names, 0 when it is missing or the window is gone.
  Window window_property(Window w, const char* name) {
    Display* d = dpy_.get();
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Window out = 0;
    if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1, False, XA_WINDOW, &type, &format, &count,
                           &after, &data) == Success &&
        data && count == 1 && format == 32) {
      out = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data) XFree(data);
    return out;
  }

  // A window's title: _NET_WM_NAME (UTF-8) when set, else WM_NAME.
  std::string title_of(Window w) {
    Display* d = dpy_.get();
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(d, "UTF8_STRING", False), &type, &format, &count, &after, &data) == Success &&
        data && format == 8) {
      title.assign(reinterpret_cast<const char*>(data), count);
    }
    if (data) XFree(data);
    if (!title.empty()) return title;
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
      title = name;
      XFree(name);
    }
    return title;
  }

  // The process that made the window (_NET_WM_PID), -1 when unknown.
  long pid_of(Window w) { return qor::ui::single_instance::window_pid(dpy_.get(), w); }

  // The mapped top-level window of the started program (tests may run side by side) titled exactly
  // `name`, waiting for it to appear; with `any_owner` a window of any program. A window manager puts
  // managed windows inside frames of its own.
  Window find_window(const std::string& name, std::chrono::milliseconds timeout = 60s, bool any_owner = false) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (const Window w = find_below(DefaultRootWindow(dpy_.get()), name, 3, any_owner)) return w;
      std::this_thread::sleep_for(50ms);
    }
    return 0;
  }

  Window find_below(Window parent_w, const std::string& name, int depth, bool any_owner) {
    Window root_ret, parent;
    Window* kids = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (!XQueryTree(dpy_.get(), parent_w, &root_ret, &parent, &kids, &n)) return 0;
    for (unsigned i = 0; i < n && !found; ++i) {
      XWindowAttributes attrs{};
      if (title_of(kids[i]) == name && (any_owner || child_.pid <= 0 || pid_of(kids[i]) == child_.pid) &&
          XGetWindowAttributes(dpy_.get(), kids[i], &attrs) && attrs.map_state == IsViewable) {
        found = kids[i];
      } else if (depth > 1) {
        found = find_below(kids[i], name, depth - 1, any_owner);
      }
    }
    if (kids) XFree(kids);
    return found;
  }

  // What a window manager sends when the user closes the window.
  // The window's inner size and the minimum size it asks the window manager for.
  void expect_window_size(Window w, int width, int height, int min_width, int min_height) {
    XWindowAttributes attrs{};
    ASSERT_TRUE(XGetWindowAttributes(dpy_.get(), w, &attrs));
    EXPECT_EQ(attrs.width, width);
    EXPECT_EQ(attrs.height, height);
    XSizeHints hints{};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(dpy_.get(), w, &hints, &supplied));
    EXPECT_TRUE(hints.flags & PMinSize);
    EXPECT_EQ(hints.min_width, min_width);
    EXPECT_EQ(hints.min_height, min_height);
  }

  void request_close(Window w) {
    Display* d = dpy_.get();
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XSync(d, False);
  }

  // The screen's colour at (x, y) of the window's inside, as 0xRRGGBB. Windows of tests running side by
  // side may cover it: it is raised first, and `pixel_matches` tries until a deadline.
  unsigned long pixel_at(Window w, int x, int y, bool raise = true) {
    if (raise) XRaiseWindow(dpy_.get(), w);
    XSync(dpy_.get(), False);
    int rx = 0, ry = 0;
    Window child_w;
    XTranslateCoordinates(dpy_.get(), w, DefaultRootWindow(dpy_.get()), x, y, &rx, &ry, &child_w);
    XImage* img = XGetImage(dpy_.get(), DefaultRootWindow(dpy_.get()), rx, ry, 1, 1, AllPlanes, ZPixmap);
    if (!img) return ~0ul;
    const unsigned long px = XGetPixel(img, 0, 0) & 0xFFFFFF;
    XDestroyImage(img);
    return px;
  }

  // A busy machine may take many seconds to paint a first frame: the deadline is far beyond a normal run.
  bool pixel_matches(Window w, int x, int y, unsigned long rgb, std::chrono::milliseconds timeout = 30s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (pixel_at(w, x, y) != rgb) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(200ms);
    }
    return true;
  }

  // Waits until the pixel at (x, y) of the window's inside is `rgb` (or, with `differ`, is no longer);
  // the window is not raised, so looking sends the program nothing. The time it took, none past `timeout`.
  std::optional<std::chrono::milliseconds> wait_pixel(Window w, int x, int y, unsigned long rgb, bool differ,
                                                      std::chrono::milliseconds timeout) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      if ((pixel_at(w, x, y, false) == rgb) != differ) return elapsed;
      if (elapsed >= timeout) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }

  // A primary click at (x, y) of the window's inside.
  void click(Window w, int x, int y) {
    const auto c = spawn({"xdotool", "mousemove", "--window", std::to_string(w), std::to_string(x), std::to_string(y),
                          "click", "1"},
                         {}, dir_);
    ASSERT_EQ(wait_exit(c, 10s), 0);
  }

  // A list of windows the root holds in property `name` (_NET_CLIENT_LIST_STACKING: bottom first).
  std::vector<Window> root_windows(const char* name) {
    Display* d = dpy_.get();
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<Window> out;
    if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, name, False), 0, 1024, False, XA_WINDOW, &type,
                           &format, &count, &after, &data) == Success &&
        data && format == 32) {
      const auto* ids = reinterpret_cast<const unsigned long*>(data);
      out.assign(ids, ids + count);
    }
    if (data) XFree(data);
    return out;
  }

  // The threads of the program named `name` (as the system shows it).
  bool has_thread(const std::string& name) {
    std::error_code ec;
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(child_.pid) + "/task", ec)) {
      std::string comm = read_all(t.path() / "comm");
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      if (comm == name) return true;
    }
    return false;
  }

  static int& last_x_error() {
    static int code = 0;
    return code;
  }

  // Waits until some client (the program's hotkey thread) holds the key combination: our own grab of it
  // is refused then. A grab of the program's that falls in the moment the probe holds the combination is
  // refused too, and tried again by the program a moment later.
  bool wait_until_grabbed(KeySym sym, unsigned modifiers, std::chrono::milliseconds timeout = 60s) {
    Display* d = dpy_.get();
    const KeyCode code = XKeysymToKeycode(d, sym);
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      XSync(d, False);
      last_x_error() = 0;
      XGrabKey(d, code, modifiers, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
      XSync(d, False);
      if (last_x_error() == BadAccess) return true;
      XUngrabKey(d, code, modifiers, DefaultRootWindow(d));
      XSync(d, False);
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Presses a key combination as xdotool names it ("ctrl+alt+r").
  void key(const std::string& combo) {
    const auto c = spawn({"xdotool", "key", combo}, {}, dir_);
    ASSERT_EQ(wait_exit(c, 5s), 0);
  }

  // The files of `dir` with the extension `ext`, waiting up to `timeout` for the first one to appear
  // (a recording's file appears once it has started, a screenshot's once it is complete).
  static std::vector<fs::path> wait_for_files(const fs::path& dir, const std::string& ext,
                                              std::chrono::milliseconds timeout = 30s) {
    std::vector<fs::path> files;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (files.empty() && std::chrono::steady_clock::now() < end) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir, ec)) {
        if (e.path().extension() == ext) files.push_back(e.path());
      }
      if (files.empty()) std::this_thread::sleep_for(100ms);
    }
    return files;
  }

  // The program's log up to the end of its first whole line that holds `text`, counting only lines after
  // the first one that holds `after` when that is given; waits up to `timeout` for it, none when it never
  // came. A test asserts on what this returns, or waits for the very line it then reads: the program
  // writes the lines of one step one after another, and a log read between them lacks the later ones.
  std::optional<std::string> wait_log_line(std::string_view text, std::string_view after = {},
                                           std::chrono::milliseconds timeout = 60s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto upto = log_line_in(read_all(log_file()), text, after)) return upto;
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }

  // Waits until the program's log holds a whole line with `text`.
  bool wait_logged(std::string_view text, std::chrono::milliseconds timeout = 60s) {
    return wait_log_line(text, {}, timeout).has_value();
  }

  // `log` up to the end of its first whole line that holds `text` (after the first holding `after`).
  // A line still being written, with no end yet, does not count.
  static std::optional<std::string> log_line_in(const std::string& log, std::string_view text,
                                                std::string_view after) {
    std::size_t from = 0;
    if (!after.empty()) {
      const auto at = log.find(after);
      if (at == std::string::npos) return std::nullopt;
      from = log.find('\n', at);
      if (from == std::string::npos) return std::nullopt;
    }
    const auto at = log.find(text, from);
    if (at == std::string::npos) return std::nullopt;
    const auto line_end = log.find('\n', at);
    if (line_end == std::string::npos) return std::nullopt;
    return log.substr(0, line_end + 1);
  }

  // The whole line of `log` that ends it (as wait_log_line returns it).
  static std::string last_line(const std::string& log) {
    const auto body = log.ends_with('\n') ? log.substr(0, log.size() - 1) : log;
    const auto start = body.rfind('\n');
    return start == std::string::npos ? body : body.substr(start + 1);
  }

  fs::path settings_file() const { return dir_ / "config" / "Quorin" / "settings.json"; }
  fs::path log_file() const { return dir_ / "config" / "Quorin" / "quorin.log"; }

  std::optional<capture::testing_x11::PrivateXServer> x_;
  std::optional<capture::testing_x11::PrivateWindowManager> wm_;
  std::unique_ptr<Display, DisplayClose> dpy_;
  fs::path dir_;
  std::map<std::string, std::optional<std::string>> env_;
  Child child_;

 private:
  std::mutex watched_mu_;
  Child watched_;  // the program the watchdog looks at, copied for its thread
  std::optional<ui::testing::TestWatchdog> watchdog_;
};

// A program test that runs once on each desktop: INSTANTIATE_TEST_SUITE_P(Desktops, Fixture,
// ::testing::Values(Desktop::Bare, Desktop::Openbox), desktop_name).
class DesktopProgramTest : public ProgramTest, public ::testing::WithParamInterface<Desktop> {
 protected:
  Desktop desktop() const override { return GetParam(); }
};

}  // namespace qor::ui::program_test
