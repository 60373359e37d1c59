#pragma once
// Waiting for a test's child processes within a bound. A child that ignores SIGTERM, or one stuck in the
// kernel where even SIGKILL waits (a disk or driver wait), must fail the test with what was seen instead of
// holding it until the test runner's timeout, which prints nothing.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace qor::core::testing {

// What the system says about a process: its state line and where in the kernel it sleeps.
inline std::string process_report(pid_t pid) {
  if (pid <= 0) return "no process";
  const std::string dir = "/proc/" + std::to_string(pid);
  std::string state = " gone";
  std::ifstream status(dir + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("State:")) state = line.substr(6);
  }
  std::ifstream wchan_file(dir + "/wchan");
  std::stringstream wchan;
  wchan << wchan_file.rdbuf();
  return "pid " + std::to_string(pid) + " state" + state + " wchan " + (wchan.str().empty() ? "?" : wchan.str());
}

// Waits up to `limit` for `pid` to end: its wait status; none while it runs on, or when it is not a child
// of ours (already reaped). A pid of 0 or less is never waited on: waitpid would take any child then.
inline std::optional<int> reap_within(pid_t pid, std::chrono::milliseconds limit) {
  if (pid <= 0) return std::nullopt;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Ends our child `pid` at once and reaps it, giving up after `limit` with a line on standard error that
// says where it is stuck. Its wait status, none when it could not be reaped. Never signals anything that
// is not a child of ours still to be reaped: a pid reaped before may belong to another process by now.
inline std::optional<int> kill_and_reap(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  if (pid <= 0) return std::nullopt;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return std::nullopt;
  ::kill(pid, SIGKILL);
  auto status = reap_within(pid, limit);
  if (!status) {
    std::fprintf(stderr, "child %d did not end %lld ms after SIGKILL: %s\n", static_cast<int>(pid),
                 static_cast<long long>(limit.count()), process_report(pid).c_str());
  }
  return status;
}

// Asks our child `pid` to end (SIGTERM), then ends it at once past `grace`; its wait status, none when it
// could not be reaped.
inline std::optional<int> end_child(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(10)) {
  if (pid <= 0) return std::nullopt;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return std::nullopt;
  ::kill(pid, SIGTERM);
  if (auto status = reap_within(pid, grace)) return status;
  return kill_and_reap(pid);
}

// The exit code of a wait status, or 128 + the signal that ended it.
inline int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace qor::core::testing
