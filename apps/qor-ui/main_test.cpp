// The desktop program as a user starts it: its window, its log, a recording through a hotkey, a clean
// close, and a clean failure without a display.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qor-ui/settings.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child process with its standard output and error collected in files.
struct Child {
  pid_t pid = -1;
  fs::path out;
  fs::path err;
};

Child spawn(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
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

// The exit code, or none when the process did not end within `timeout` (it is killed then).
std::optional<int> wait_exit(const Child& child, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    const pid_t r = waitpid(child.pid, &status, WNOHANG);
    if (r == child.pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(20ms);
  }
  kill(child.pid, SIGKILL);
  waitpid(child.pid, nullptr, 0);
  return std::nullopt;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct DisplayClose {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dpy_.reset(XOpenDisplay(nullptr));
    if (!dpy_ || !std::getenv("PULSE_SERVER")) {
      if (std::getenv("QOR_TEST_ENV")) FAIL() << "no X display or sound server in the test environment";
      GTEST_SKIP() << "needs the test environment";
    }
    dir_ = fs::temp_directory_path() / ("quorin-program-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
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
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void start() { child_ = spawn({QOR_UI_PROGRAM}, env_, dir_); }

  // The top-level window named exactly `name`, waiting for it to be mapped.
  Window find_window(const std::string& name, std::chrono::milliseconds timeout = 15s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      Window root_ret, parent;
      Window* kids = nullptr;
      unsigned n = 0;
      if (XQueryTree(dpy_.get(), DefaultRootWindow(dpy_.get()), &root_ret, &parent, &kids, &n)) {
        for (unsigned i = 0; i < n; ++i) {
          char* title = nullptr;
          XWindowAttributes attrs{};
          if (XFetchName(dpy_.get(), kids[i], &title) && title) {
            const bool match = name == title;
            XFree(title);
            if (match && XGetWindowAttributes(dpy_.get(), kids[i], &attrs) && attrs.map_state == IsViewable) {
              const Window w = kids[i];
              XFree(kids);
              return w;
            }
          }
        }
        if (kids) XFree(kids);
      }
      std::this_thread::sleep_for(50ms);
    }
    return 0;
  }

  // What a window manager sends when the user closes the window.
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

  void key(const std::string& combo) {
    const auto c = spawn({"xdotool", "key", combo}, {}, dir_);
    ASSERT_EQ(wait_exit(c, 5s), 0);
  }

  fs::path log_file() const { return dir_ / "config" / "Quorin" / "quorin.log"; }

  std::unique_ptr<Display, DisplayClose> dpy_;
  fs::path dir_;
  std::map<std::string, std::optional<std::string>> env_;
  Child child_;
};

TEST_F(ProgramTest, OpensItsWindowLogsAndClosesCleanly) {
  start();
  ASSERT_GT(child_.pid, 0);
  const Window w = find_window("Quorin");
  ASSERT_NE(w, 0u) << read_all(child_.err);
  XWindowAttributes attrs{};
  ASSERT_TRUE(XGetWindowAttributes(dpy_.get(), w, &attrs));
  EXPECT_EQ(attrs.width, 440);
  EXPECT_EQ(attrs.height, 600);
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(dpy_.get(), w, &hints, &supplied));
  EXPECT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 400);
  EXPECT_EQ(hints.min_height, 420);

  // The dark panel is painted (its background is (21, 23, 28)).
  std::this_thread::sleep_for(1500ms);
  int x = 0, y = 0;
  Window child_w;
  XTranslateCoordinates(dpy_.get(), w, DefaultRootWindow(dpy_.get()), 2, 300, &x, &y, &child_w);
  XImage* img = XGetImage(dpy_.get(), DefaultRootWindow(dpy_.get()), x, y, 1, 1, AllPlanes, ZPixmap);
  ASSERT_NE(img, nullptr);
  const unsigned long px = XGetPixel(img, 0, 0);
  XDestroyImage(img);
  EXPECT_EQ(px & 0xFFFFFF, 0x15171Cu) << std::hex << px;

  request_close(w);
  EXPECT_EQ(wait_exit(child_, 15s), 0) << read_all(child_.err);
  const auto log = read_all(log_file());
  EXPECT_NE(log.find("INFO Quorin: Quorin 啟動 version=0.3.1"), std::string::npos) << log;
  EXPECT_EQ(log.find("\x1b["), std::string::npos);  // no colour codes in the file
  EXPECT_TRUE(fs::exists(dir_ / "config" / "Quorin" / "settings.json"));  // saved at exit

  // A second run appends its own start line.
  start();
  const Window again = find_window("Quorin");
  ASSERT_NE(again, 0u);
  request_close(again);
  EXPECT_EQ(wait_exit(child_, 15s), 0);
  const auto log2 = read_all(log_file());
  EXPECT_TRUE(log2.starts_with(log));
  std::size_t starts = 0;
  for (auto p = log2.find("Quorin 啟動"); p != std::string::npos; p = log2.find("Quorin 啟動", p + 1)) ++starts;
  EXPECT_EQ(starts, 2u);
}

TEST_F(ProgramTest, HotkeyRecordsTheTestPatternAndClosingFinishesTheFile) {
  auto s = qor::ui::settings::Settings::defaults();
  s.lang = qor::ui::i18n::Lang::En;
  s.output_dir = dir_ / "videos";
  s.source = qor::ui::settings::SourceChoice{qor::ui::settings::SourceChoice::TestPattern{}};
  s.capture_system = false;
  s.capture_mic = false;
  s.segment_millis = 500;
  s.hotkeys["toggle_recording"] = qor::ui::settings::Hotkey{true, true, false, false, 'R'};
  fs::create_directories(dir_ / "config" / "Quorin");
  ASSERT_TRUE(s.save_to(dir_ / "config" / "Quorin" / "settings.json"));

  start();
  const Window w = find_window("Quorin");
  ASSERT_NE(w, 0u) << read_all(child_.err);
  std::this_thread::sleep_for(1s);  // the hotkey thread grabs the key
  key("ctrl+alt+r");
  std::this_thread::sleep_for(2500ms);
  // Closing the window while recording finishes the file first.
  request_close(w);
  ASSERT_EQ(wait_exit(child_, 20s), 0) << read_all(child_.err);
  std::vector<fs::path> files;
  if (fs::exists(s.output_dir)) {
    for (const auto& e : fs::directory_iterator(s.output_dir)) files.push_back(e.path());
  }
  ASSERT_EQ(files.size(), 1u) << read_all(log_file());
  EXPECT_EQ(files[0].extension(), ".mp4");
  EXPECT_NE(read_all(log_file()).find("關閉程式前先收尾進行中的錄製"), std::string::npos);

  const auto probe = spawn({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height:format=duration",
                            "-of", "default=noprint_wrappers=1", files[0].string()},
                           {}, dir_);
  ASSERT_EQ(wait_exit(probe, 20s), 0) << read_all(probe.err);
  const auto out = read_all(probe.out);
  EXPECT_NE(out.find("codec_name=h264"), std::string::npos) << out;
  EXPECT_NE(out.find("width=1280"), std::string::npos) << out;
  EXPECT_NE(out.find("height=720"), std::string::npos) << out;
  const auto d = out.find("duration=");
  ASSERT_NE(d, std::string::npos);
  EXPECT_GT(std::stod(out.substr(d + 9)), 1.0) << out;
}

TEST_F(ProgramTest, UnusableDataFolderLogsToStandardOutput) {
  std::ofstream(dir_ / "not-a-folder") << "x";
  env_["XDG_CONFIG_HOME"] = (dir_ / "not-a-folder").string();
  env_["NO_COLOR"] = "1";
  start();
  const Window w = find_window("Quorin");
  ASSERT_NE(w, 0u) << read_all(child_.err);
  request_close(w);
  EXPECT_EQ(wait_exit(child_, 15s), 0);
  EXPECT_NE(read_all(child_.out).find("Quorin 啟動"), std::string::npos);
}

TEST_F(ProgramTest, WithoutADisplayItFailsWithAnErrorLine) {
  env_["DISPLAY"] = std::nullopt;
  start();
  EXPECT_EQ(wait_exit(child_, 15s), 1);
  EXPECT_TRUE(read_all(child_.err).starts_with("Error: ")) << read_all(child_.err);
}

}  // namespace
