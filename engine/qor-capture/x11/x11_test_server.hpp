#pragma once
// Tests that change the X server (monitors, painted screen, a killed server) run on an Xvfb of their
// own, so tests running at the same time on the shared test server never see each other.

#include <gtest/gtest.h>

#include "qor-core/child_reap_test.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace qor::capture::testing_x11 {

// Fails inside the test environment when X is missing, skips outside it.
#define QOR_REQUIRE_X_TEST_ENV()                                                            \
  do {                                                                                      \
    if (std::getenv("DISPLAY") == nullptr) {                                                \
      if (std::getenv("QOR_TEST_ENV") != nullptr) FAIL() << "DISPLAY is not set";           \
      GTEST_SKIP() << "needs the X server of scripts/test-env";                             \
    }                                                                                       \
  } while (0)

// Starts a helper program with its standard error on /dev/null (and its standard output too when
// `quiet_stdout`), `close_fd` closed in the child when it is not -1; -1 when it cannot start.
inline pid_t spawn_helper(std::vector<std::string> args, char* const* envp, int close_fd = -1,
                          bool quiet_stdout = false) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (close_fd >= 0) posix_spawn_file_actions_addclose(&actions, close_fd);
  if (quiet_stdout) posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Ends a helper at once, as a crash would, and reaps it (within a bound: a server stuck in the kernel
// must not hold the test).
inline void kill_helper(pid_t& pid) {
  core::testing::kill_and_reap(pid);
  pid = -1;
}

// An Xvfb of 1920x1080x24 with RandR; DISPLAY names it while the object lives. With `fbdir`, the screen's
// pixels also lie in the file `fbdir`/Xvfb_screen0 (XWD format), where writing changes the screen without
// the server knowing, as a driver that reports no damage does.
class PrivateXServer {
 public:
  explicit PrivateXServer(const std::string& fbdir = {}) {
    int fds[2];
    if (pipe(fds) != 0) return;
    const std::string fd_text = std::to_string(fds[1]);
    std::vector<std::string> args{"Xvfb", "-displayfd", fd_text, "-screen", "0", "1920x1080x24", "+extension", "RANDR",
                                  "-noreset", "-nolisten", "tcp"};
    if (!fbdir.empty()) args.insert(args.end(), {"-fbdir", fbdir});
    pid_ = spawn_helper(std::move(args), environ, fds[0]);
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    // One bound for the whole answer, however slowly its characters come.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const auto left_ms = [&] {
      return static_cast<int>(std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         end - std::chrono::steady_clock::now()).count()));
    };
    while (pid_ > 0 && poll(&p, 1, left_ms()) == 1) {
      char c = 0;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    close(fds[0]);
    if (number.empty()) return;
    display_ = ":" + number;
    if (const char* old = std::getenv("DISPLAY")) saved_display_ = old;
    setenv("DISPLAY", display_.c_str(), 1);
  }

  ~PrivateXServer() {
    kill_now();
    if (saved_display_) {
      setenv("DISPLAY", saved_display_->c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
  }

  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }

  // Ends the server at once, as a crash would.
  void kill_now() { kill_helper(pid_); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::optional<std::string> saved_display_;
};

// openbox on the server DISPLAY names, with its stock configuration, as a user of a desktop has it.
// Ready once its marker window names itself on the root window.
class PrivateWindowManager {
 public:
  // `home`: its own HOME, where it may keep its files.
  explicit PrivateWindowManager(const std::string& home) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).starts_with("HOME=")) continue;
      env_strings.emplace_back(*e);
    }
    env_strings.push_back("HOME=" + home);
    std::vector<char*> envp;
    for (auto& v : env_strings) envp.push_back(v.data());
    envp.push_back(nullptr);
    pid_ = spawn_helper({"openbox", "--sm-disable"}, envp.data(), -1, true);
  }
  ~PrivateWindowManager() { kill_now(); }
  PrivateWindowManager(const PrivateWindowManager&) = delete;
  PrivateWindowManager& operator=(const PrivateWindowManager&) = delete;

  bool started() const { return pid_ > 0; }

  // Ends it at once, as a crash or `kill -9` would: its properties stay on the root window.
  void kill_now() { kill_helper(pid_); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace qor::capture::testing_x11
