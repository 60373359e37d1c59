// Our connections to the display server: one whose server goes away while it opens ends that opening
// with the reason, and the process goes on (Xlib's own handling of a lost server ends the whole
// process); closing one never breaks what another is doing at the same time.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "qor-capture/x11/x11.hpp"
#include "qor-capture/x11/x11_test_server.hpp"

namespace qor::capture::x11 {
namespace {

// Stands between a client and the X server of DISPLAY: passes the connection's setup both ways, and
// drops both sides when the client asks its first request after it, as a server that dies there.
class DyingServer {
 public:
  DyingServer() {
    const char* real = std::getenv("DISPLAY");
    if (!real || real[0] != ':') return;
    real_socket_ = "/tmp/.X11-unix/X" + std::string(real + 1).substr(0, std::string(real + 1).find('.'));
    for (int n = 600 + ::getpid() % 300; n < 1000 && listener_ < 0; ++n) {
      const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
      if (std::filesystem::exists(path)) continue;
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un at{};
      at.sun_family = AF_UNIX;
      std::strncpy(at.sun_path, path.c_str(), sizeof at.sun_path - 1);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(fd, 4) == 0) {
        listener_ = fd;
        path_ = path;
        display_ = ":" + std::to_string(n);
      } else {
        ::close(fd);
      }
    }
    if (listener_ >= 0) thread_ = std::thread([this] { serve(); });
  }
  ~DyingServer() {
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    if (!path_.empty()) std::filesystem::remove(path_);
  }

  const std::string& display() const { return display_; }

 private:
  static int connect_to(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::strncpy(at.sun_path, path.c_str(), sizeof at.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // One client: its setup request out, the whole setup reply back, then the end at its next request.
  void serve() {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int server = connect_to(real_socket_);
    bool replied = false;
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    char buf[65536];
    while (server >= 0 && ::poll(fds, 2, 10000) > 0) {
      if (fds[0].revents) {
        if (replied) break;  // the first request after the setup: the server is gone
        const ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0 || ::write(server, buf, static_cast<std::size_t>(n)) != n) break;
      }
      if (fds[1].revents) {
        const ssize_t n = ::read(server, buf, sizeof buf);
        if (n <= 0 || ::write(client, buf, static_cast<std::size_t>(n)) != n) break;
        replied = true;
      }
    }
    if (server >= 0) ::close(server);
    ::close(client);
  }

  std::string real_socket_;
  std::string path_;
  std::string display_;
  int listener_ = -1;
  std::thread thread_;
};

TEST(X11CaptureOpen, AServerLostWhileTheConnectionOpensEndsTheOpeningAndTheProcessGoesOn) {
  QOR_REQUIRE_X_TEST_ENV();
  const std::string real = std::getenv("DISPLAY");
  std::optional<core::Result<Connection>> opened;
  {
    DyingServer dying;
    ASSERT_FALSE(dying.display().empty()) << "no room for a display of the test's own";
    ::setenv("DISPLAY", dying.display().c_str(), 1);
    // On a thread of its own, as a source's opening runs.
    std::thread opener([&] { opened.emplace(Connection::open()); });
    opener.join();
    ::setenv("DISPLAY", real.c_str(), 1);
  }
  ASSERT_TRUE(opened.has_value());
  ASSERT_FALSE(opened->has_value());
  EXPECT_NE(opened->error().to_string().find("lost"), std::string::npos) << opened->error().to_string();
  // Nothing the lost opening left holds up the next one.
  auto again = Connection::open();
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
}

// XInput's library keeps one process-wide list of the displays it knows and frees it when the last of
// them closes. A connection's first XInput call waits for its server with that list in hand: the
// close of another connection in that time must not pull it away (a lingering source opening beside
// a recording that ends, each on a server that answers late).
TEST(X11Connection, ClosingOneWhileAnotherMakesItsFirstXInputCallLeavesThatCallWhole) {
  QOR_REQUIRE_X_TEST_ENV();
  using namespace std::chrono_literals;
  auto closing = Connection::open();
  ASSERT_TRUE(closing.has_value()) << closing.error().to_string();
  ASSERT_TRUE(closing->raw_input_opcode().has_value()) << "the test server has no XInput 2.1";
  testing_x11::PrivateXServer late;  // DISPLAY names it while it lives
  ASSERT_TRUE(late.ok()) << "Xvfb could not start";
  auto asking = Connection::open();
  ASSERT_TRUE(asking.has_value()) << asking.error().to_string();
  ASSERT_EQ(::kill(late.pid(), SIGSTOP), 0);
  std::atomic<bool> asked{false};
  std::optional<int> opcode;
  std::thread asker([&] {
    asked = true;
    opcode = asking->raw_input_opcode();
  });
  while (!asked) std::this_thread::sleep_for(1ms);
  // The call now waits for the stopped server; the close comes meanwhile.
  std::this_thread::sleep_for(300ms);
  std::thread closer([&] { Connection gone(std::move(*closing)); });
  std::this_thread::sleep_for(300ms);
  ::kill(late.pid(), SIGCONT);
  asker.join();
  closer.join();
  EXPECT_TRUE(opcode.has_value());
}

}  // namespace
}  // namespace qor::capture::x11
