// What the tests of the Wayland session share: the session's own programs (the client drawing known
// content, the pointer mover, the portal client), the backend's control files, and reading pictures
// back through ffmpeg, an independent decoder.
#pragma once

#include "content.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace qor::testenv {

namespace fs = std::filesystem;

inline std::string tool(const char* name) { return std::string(QOR_TEST_TOOLS_DIR) + "/" + name; }

// Fails the test (never skips it) outside the Wayland session: these tests run through
// tests/wayland/in-session, which gives each its own.
#define QOR_REQUIRE_WAYLAND_SESSION()                                                                   \
  do {                                                                                                 \
    ASSERT_NE(std::getenv("QOR_WAYLAND_TEST_ENV"), nullptr) << "run under scripts/test-env --wayland"; \
  } while (0)

// An empty folder of the running test's own, named after `prefix`, the process and the test.
inline fs::path fresh_test_dir(const std::string& prefix) {
  // One folder, also for a parameterised test, whose name holds a slash.
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::replace(name.begin(), name.end(), '/', '-');
  const auto dir = fs::temp_directory_path() / (prefix + std::to_string(getpid()) + "-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

inline fs::path control_dir() { return fs::path(std::getenv("QOR_TEST_ENV_DIR")) / "screencast"; }

// Writes one of the backend's control files (see screencast_backend.cpp).
inline void control(const char* name, const std::string& value) {
  std::ofstream(control_dir() / name) << value << '\n';
}

inline int dialogs_shown() {
  std::ifstream in(control_dir() / "dialogs");
  int n = -1;
  in >> n;
  return n;
}

// How many screen-cast sessions the test backend holds open now; -1 before it counted any.
inline int open_sessions() {
  std::ifstream in(control_dir() / "sessions");
  int n = -1;
  in >> n;
  return n;
}

struct Output {
  int code = -1;
  std::string text;  // stdout and stderr together
};

// The whole of a control file the backend wrote ("last-bind"), or empty.
inline std::string control_text(const char* name) {
  std::ifstream in(control_dir() / name);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a shell command to its end.
inline Output shell(const std::string& command) {
  Output out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.text.append(buf, n);
  const int status = ::pclose(p);
  out.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return out;
}

inline std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Calls a test method of the shortcuts backend (see shortcuts_backend.hpp) with string arguments; the
// number of sessions it reached, -1 when the call failed.
inline int shortcuts_backend(const std::string& method, const std::vector<std::string>& args) {
  std::string command = "busctl --user call org.freedesktop.impl.portal.desktop.quorintest /org/quorin/test "
                        "org.quorin.Test.GlobalShortcuts " + method + " " + std::string(args.size(), 's');
  for (const auto& a : args) command += " " + quoted(a);
  const Output out = shell(command);
  if (out.code != 0 || !out.text.starts_with("u ")) return -1;
  return std::atoi(out.text.c_str() + 2);
}

// Presses the desktop's shortcut `id`.
inline int activate_shortcut(const std::string& id) { return shortcuts_backend("Activate", {id}); }

// A program of the session running in the background, fed lines on stdin, its stdout read as lines.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Child() {
    if (in_ >= 0) close(in_);  // the session's programs end when their stdin does
    if (pid_ > 0 && !wait_exit(std::chrono::seconds(5))) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void send(const std::string& line) {
    const std::string l = line + "\n";
    (void)!write(in_, l.data(), l.size());
  }

  // The next line starting with `prefix`, waiting up to `limit`; earlier lines are passed over.
  std::optional<std::string> line_starting(const std::string& prefix,
                                           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (size_t at; (at = buffer_.find('\n')) != std::string::npos;) {
        std::string line = buffer_.substr(0, at);
        buffer_.erase(0, at + 1);
        if (line.starts_with(prefix)) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, size_t(n));
    }
  }

  // Whether it ended within `limit`.
  bool wait_exit(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= until) return false;
      usleep(10'000);
    }
    pid_ = -1;
    return true;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// The test client, shown and drawn once before this returns.
inline std::unique_ptr<Child> show_client(std::vector<std::string> options) {
  options.insert(options.begin(), tool("qor-test-wayland-client"));
  auto child = std::make_unique<Child>(options);
  EXPECT_TRUE(child->line_starting("ready")) << "the test client did not show";
  return child;
}

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // RGB24, rows packed
  const uint8_t* at(int x, int y) const { return rgb.data() + (size_t(y) * size_t(width) + size_t(x)) * 3; }
};

// Every picture of a video or image file as ffmpeg decodes it.
inline std::vector<Picture> decode(const fs::path& file) {
  std::vector<Picture> pictures;
  const auto size = shell("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 " +
                          quoted(file.string()));
  int width = 0, height = 0;
  if (size.code != 0 || std::sscanf(size.text.c_str(), "%d,%d", &width, &height) != 2) return pictures;
  FILE* p = ::popen(("ffmpeg -v error -i " + quoted(file.string()) + " -f rawvideo -pix_fmt rgb24 -").c_str(), "r");
  if (!p) return pictures;
  const size_t bytes = size_t(width) * size_t(height) * 3;
  for (;;) {
    Picture pic{width, height, std::vector<uint8_t>(bytes)};
    if (std::fread(pic.rgb.data(), 1, bytes, p) != bytes) break;
    pictures.push_back(std::move(pic));
  }
  ::pclose(p);
  return pictures;
}

// A part of a picture a test leaves out (another window over the content), in picture pixels.
struct Hole {
  int x = 0, y = 0, width = 0, height = 0;
  bool holds(int px, int py) const { return px >= x && py >= y && px < x + width && py < y + height; }
};

// How far a picture is from the still content drawn over `area` of it (x, y, width, height): the
// largest channel difference over sample points kept 8 pixels away from every edge of the content,
// where chroma subsampling blurs. Points outside the picture or in `hole` are passed over (content cut
// off by the picture's edge, or covered); 255 when fewer than half of them are left.
inline int still_difference(const Picture& pic, int ax, int ay, int aw, int ah, Hole hole = {}) {
  int worst = 0, inside = 0, total = 0;
  for (int sy = 0; sy < 24; ++sy) {
    for (int sx = 0; sx < 32; ++sx) {
      const int x = (2 * sx + 1) * aw / 64, y = (2 * sy + 1) * ah / 48;
      const int bar = aw / 8;
      if (y < ah * 2 / 3 && (x % bar < 8 || x % bar >= bar - 8)) continue;
      if (std::abs(y - ah * 2 / 3) < 8) continue;
      ++total;
      if (ax + x >= pic.width || ay + y >= pic.height || ax + x < 0 || ay + y < 0) continue;
      if (hole.holds(ax + x, ay + y)) continue;
      ++inside;
      const uint32_t want = still_pixel(x, y, aw, ah);
      const uint8_t* got = pic.at(ax + x, ay + y);
      const int d[3] = {std::abs(int(got[0]) - int((want >> 16) & 255)), std::abs(int(got[1]) - int((want >> 8) & 255)),
                        std::abs(int(got[2]) - int(want & 255))};
      for (int v : d) worst = std::max(worst, v);
    }
  }
  return 2 * inside < total ? 255 : worst;
}

// One picture of a portal stream, as GStreamer's PipeWire source takes it: a reader independent of ours.
inline Output grab(const fs::path& png, const std::string& options = "") {
  return shell(tool("qor-test-screencast") + " " + options +
               " -- gst-launch-1.0 -q pipewiresrc fd=%FD% path=%NODE% num-buffers=1 always-copy=true"
               " ! videoconvert ! pngenc ! filesink location=" + quoted(png.string()));
}

// Looks at the screen through portal pictures, at most `looks` of them, until it shows the still
// content over all of it; the last look's still_difference, or -1 when no picture came. The client has
// drawn its picture when it says "mapped", but the compositor shows a new window growing and fading in
// from half its size for a quarter of a second (longer on a busy machine): a test comparing the screen
// with the picture waits until the screen shows it.
inline int look_until_screen_is_still(const fs::path& png, int looks) {
  int difference = -1;
  for (int look = 0; look < looks && (difference < 0 || difference > 2); ++look) {
    if (grab(png).code != 0) continue;
    const auto pictures = decode(png);
    if (pictures.size() == 1) difference = still_difference(pictures[0], 0, 0, 1920, 1080);
  }
  return difference;
}

// Presses a key combination ("ctrl+alt+r") through the compositor, into whichever window it has focused.
inline bool press_keys(const std::string& combo) {
  return shell(quoted(tool("qor-test-pointer")) + " --key " + quoted(combo)).code == 0;
}

// Where the client's pointer picture (content.hpp) is in a picture: the top-left corner of its red
// inside, less the border; nullopt when it is not there.
inline std::optional<std::pair<int, int>> find_cursor(const Picture& pic) {
  for (int y = 0; y < pic.height; ++y)
    for (int x = 0; x < pic.width; ++x) {
      const uint8_t* p = pic.at(x, y);
      if (p[0] > 200 && p[1] < 60 && p[2] < 60) {
        // The first red pixel in reading order is the inside's top-left corner.
        const uint8_t* above = pic.at(x, std::max(0, y - 1));
        if (above[2] > 150 && above[0] < 100) return std::pair{x - 2, y - 2};
      }
    }
  return std::nullopt;
}

}  // namespace qor::testenv
