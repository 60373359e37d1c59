#pragma once
// Runs the built console program in tests and collects its exit code and both streams, to its end or
// while it runs.

#include <fcntl.h>
#include "qor-core/child_reap_test.hpp"
#include <poll.h>
#include <signal.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qor::cli::test_support {

struct Run {
  int code = -1;
  std::string out;
  std::string err;
};

// The built program running in the background, both of its streams collected as they come. Killed if
// it is still running when this ends.
class Running {
 public:
  // `file_limit`: when non-zero, no file the program writes may grow past this many bytes; a write past
  // it fails as on a full disk. `user`: when set, the program runs as that user id and the group of the
  // same number (the test runs as root). `program`: the program file to run, the built one unless a
  // test runs a copy of it.
  explicit Running(const std::vector<std::string>& args, rlim_t file_limit = 0,
                   std::optional<uid_t> user = std::nullopt, const std::string& program = QOR_CLI_PROGRAM) {
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return;
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out_pipe[1], 1);
      dup2(err_pipe[1], 2);
      // As from a terminal: the interrupt signals do what they do by default, whatever this test inherited.
      signal(SIGINT, SIG_DFL);
      signal(SIGTERM, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      if (file_limit > 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{file_limit, file_limit};
        setrlimit(RLIMIT_FSIZE, &limit);
      }
      if (user && (setgroups(0, nullptr) != 0 || setgid(*user) != 0 || setuid(*user) != 0)) _exit(126);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    fds_ = {{{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}}};
  }
  ~Running() {
    if (!ended_) qor::core::testing::kill_and_reap(pid_);
    for (auto& f : fds_)
      if (f.fd >= 0) close(f.fd);
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  // Collects output until `done()` holds or `limit` has passed; whether it held.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      read_some(5);
    }
    return true;
  }
  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return wait_until([&] { return out_.find(text) != std::string::npos; }, limit);
  }

  // Keeps collecting output for `span`, the program running on.
  void collect_for(std::chrono::milliseconds span) {
    wait_until([] { return false; }, span);
  }

  void signal_with(int sig) { kill(pid_, sig); }
  // Whether a signal sent to the program still waits to be taken. Two of a kind sent before the first
  // is taken count as one.
  bool signal_pending(int sig) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("ShdPnd:") && !line.starts_with("SigPnd:")) continue;
      if ((std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1) return true;
    }
    return false;
  }

  // Waits for the program to end (killing it past `limit`); its status as waitpid gives it.
  int finish(std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= until) {
        status = qor::core::testing::kill_and_reap(pid_).value_or(status);
        break;
      }
      read_some(5);
    }
    ended_ = true;
    while (read_some(0)) {
    }
    return status;
  }

 private:
  // Reads what is there, waiting up to `ms` for it; whether anything came.
  bool read_some(int ms) {
    if (fds_[0].fd < 0 && fds_[1].fd < 0) {
      if (ms > 0) poll(nullptr, 0, ms);
      return false;
    }
    if (poll(fds_.data(), fds_.size(), ms) <= 0) return false;
    bool got = false;
    std::string* sinks[] = {&out_, &err_};
    for (std::size_t i = 0; i < fds_.size(); ++i) {
      if (fds_[i].fd < 0 || fds_[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds_[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
        got = true;
      } else {
        close(fds_[i].fd);
        fds_[i].fd = -1;
      }
    }
    return got;
  }

  pid_t pid_ = -1;
  bool ended_ = false;
  std::array<pollfd, 2> fds_{{{-1, POLLIN, 0}, {-1, POLLIN, 0}}};
  std::string out_;
  std::string err_;
};

// Sets an environment variable for the life of this object, then puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Runs the built program with the given arguments to its end and collects both streams separately.
inline Run run_program(const std::vector<std::string>& args, std::optional<uid_t> user = std::nullopt,
                       const std::string& program_file = QOR_CLI_PROGRAM) {
  Running program(args, 0, user, program_file);
  const int status = program.finish();
  Run run;
  if (WIFEXITED(status)) run.code = WEXITSTATUS(status);
  run.out = program.out();
  run.err = program.err();
  return run;
}

// An empty folder of the running test's own, named after `prefix`, the process and the test.
inline std::filesystem::path fresh_test_dir(const std::string& prefix) {
  // One folder, also for a parameterised test, whose name holds a slash.
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::replace(name.begin(), name.end(), '/', '-');
  const auto dir = std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()) + "-" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace qor::cli::test_support
