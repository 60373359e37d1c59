#pragma once
// Starts the desktop program as a desktop's application menu does, from its menu entry, on an X server of
// the test's own, and reads what its main window shows the desktop: the program behind it and its icon.
#include <limits.h>
#include <sys/prctl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qor-capture/x11/x11_test_server.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace quorin_install_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Where the installed files lie: `bin` holds the programs, `share` the menu entry and the icon theme.
struct InstalledTree {
  fs::path bin;
  fs::path share;
  fs::path desktop_file() const { return share / "applications" / (std::string(QOR_APP_ID) + ".desktop"); }
};

// The main window as the desktop sees it.
struct LaunchedWindow {
  fs::path program;                      // what the window's process runs
  std::string wm_class;                  // WM_CLASS's class part
  std::vector<std::uint32_t> icon_argb;  // the 64-pixel _NET_WM_ICON image, 0xAARRGGBB; empty when absent
};

inline std::optional<std::string> class_of(Display* d, Window w) {
  XClassHint hint{};
  if (XGetClassHint(d, w, &hint) == 0) return std::nullopt;
  std::string cls = hint.res_class ? hint.res_class : "";
  XFree(hint.res_name);
  XFree(hint.res_class);
  return cls;
}

// A CARDINAL property's values, empty when it is missing.
inline std::vector<unsigned long> cardinals(Display* d, Window w, const char* name) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1L << 22, False, XA_CARDINAL, &type, &format, &count,
                         &after, &data) == Success &&
      data && format == 32) {
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    out.assign(values, values + count);
  }
  if (data) XFree(data);
  return out;
}

inline fs::path program_of(long pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
}

// Runs the menu entry with dex, as a launcher would, with `tree` on PATH and XDG_DATA_DIRS and folders of
// the test's own; waits for a top-level window of class "Quorin" and reads it. The program is ended
// afterwards (the test adopts it: dex leaves it behind when it exits).
inline std::optional<LaunchedWindow> launch_from_menu_entry(const InstalledTree& tree, const fs::path& scratch) {
  qor::capture::testing_x11::PrivateXServer x;
  if (!x.ok()) {
    ADD_FAILURE() << "Xvfb could not start";
    return std::nullopt;
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  fs::create_directories(scratch / "home");
  std::vector<std::string> env_strings;
  const std::string own[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS", "PATH",
                             "LIBGL_ALWAYS_SOFTWARE", "LANG", "LC_ALL"};
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const std::string key = kv.substr(0, kv.find('='));
    if (std::find(std::begin(own), std::end(own), key) == std::end(own)) env_strings.push_back(kv);
  }
  const char* path = std::getenv("PATH");
  env_strings.push_back("HOME=" + (scratch / "home").string());
  env_strings.push_back("XDG_CONFIG_HOME=" + (scratch / "config").string());
  env_strings.push_back("XDG_DATA_HOME=" + (scratch / "data").string());
  env_strings.push_back("XDG_DATA_DIRS=" + tree.share.string() + ":/usr/share");
  env_strings.push_back("PATH=" + tree.bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
  env_strings.push_back("LIBGL_ALWAYS_SOFTWARE=1");
  env_strings.push_back("LANG=en_US.UTF-8");
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  pid_t dex = qor::capture::testing_x11::spawn_helper({"dex", tree.desktop_file().string()}, envp.data());
  if (dex <= 0) {
    ADD_FAILURE() << "dex could not start";
    return std::nullopt;
  }
  int status = 0;
  ::waitpid(dex, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "dex failed on " << tree.desktop_file();

  std::unique_ptr<Display, int (*)(Display*)> dpy(XOpenDisplay(nullptr), XCloseDisplay);
  if (!dpy) {
    ADD_FAILURE() << "cannot open " << x.display();
    return std::nullopt;
  }
  Display* d = dpy.get();
  std::optional<LaunchedWindow> found;
  long pid = 0;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!found && std::chrono::steady_clock::now() < end) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count) != 0) {
      for (unsigned int i = 0; i < count && !found; ++i) {
        const auto cls = class_of(d, children[i]);
        const auto pids = cardinals(d, children[i], "_NET_WM_PID");
        const auto icon = cardinals(d, children[i], "_NET_WM_ICON");
        if (!cls || *cls != "Quorin" || pids.size() != 1 || icon.empty()) continue;
        pid = static_cast<long>(pids[0]);
        LaunchedWindow w{program_of(pid), *cls, {}};
        // _NET_WM_ICON is a list of width, height, pixels.
        for (std::size_t at = 0; at + 2 <= icon.size();) {
          const std::size_t width = icon[at], height = icon[at + 1], n = width * height;
          if (at + 2 + n > icon.size()) break;
          if (width == 64 && height == 64) {
            for (std::size_t k = 0; k < n; ++k) w.icon_argb.push_back(static_cast<std::uint32_t>(icon[at + 2 + k]));
          }
          at += 2 + n;
        }
        found = std::move(w);
      }
      if (children) XFree(children);
    }
    if (!found) std::this_thread::sleep_for(100ms);
  }
  if (!found) ADD_FAILURE() << "no Quorin window appeared within 60 s";

  // The program is this process's now (the child subreaper took it over from dex).
  for (int attempt = 0; attempt < 2 && pid > 0; ++attempt) {
    ::kill(static_cast<pid_t>(pid), attempt == 0 ? SIGTERM : SIGKILL);
    const auto until = std::chrono::steady_clock::now() + 10s;
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() < until) {
      gone = ::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG) == pid || ::kill(static_cast<pid_t>(pid), 0) != 0;
      if (!gone) std::this_thread::sleep_for(50ms);
    }
    if (gone) break;
  }
  return found;
}

}  // namespace quorin_install_test
