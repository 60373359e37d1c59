#include "qor-ui/desktop/launcher.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <optional>
#include <string_view>

#include "qor-core/handle.hpp"

extern char** environ;

namespace qor::ui::launcher {

namespace {

using helper_failure::HelperFailure;
using helper_failure::Kind;

// The program file `name` names, searched on PATH as execvp would; none when there is no such
// executable. Looked up before the fork, where only async-signal-safe calls are allowed.
std::optional<std::string> find_program(const std::string& name) {
  auto executable = [](const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
  };
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) return executable(name) ? std::optional(name) : std::nullopt;
  const char* env_path = std::getenv("PATH");
  const std::string_view path = env_path ? env_path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t begin = 0;
  while (begin <= path.size()) {
    const std::size_t end = std::min(path.find(':', begin), path.size());
    const std::string_view dir = path.substr(begin, end - begin);
    // An empty entry is the working folder.
    const std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    if (executable(candidate)) return candidate;
    begin = end + 1;
  }
  return std::nullopt;
}

// What goes up the report pipe: how the program failed, first report wins.
struct Report {
  Kind kind;
  int code;
};

void send_report(int fd, Kind kind, int code) {
  const Report report{kind, code};
  [[maybe_unused]] const ssize_t n = ::write(fd, &report, sizeof report);
}

// Waits up to `grace_ms` for the program `pid`, with only async-signal-safe calls (we are a fork of a
// threaded process); reports an end that is a failure.
void watch_program(pid_t pid, long grace_ms, int report) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const long long end_ms = now.tv_sec * 1000LL + now.tv_nsec / 1000000 + grace_ms;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFSIGNALED(status)) send_report(report, Kind::Signalled, WTERMSIG(status));
      else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) send_report(report, Kind::Exited, WEXITSTATUS(status));
      return;
    }
    if (r < 0 && errno != EINTR) return;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec * 1000LL + now.tv_nsec / 1000000 >= end_ms) return;
    const timespec step{0, 10 * 1000 * 1000};
    ::nanosleep(&step, nullptr);
  }
}

// The intermediate process: a session of its own, our blocked signals unblocked, then the program in a
// second child; with a grace, it watches the program that long. It ends then, so init adopts the program.
// A failure goes up `report`.
[[noreturn]] void intermediate(const char* file, char* const* argv, int report, long grace_ms) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::setsid();
  const pid_t pid = ::_Fork();
  if (pid == 0) {
    ::execve(file, argv, environ);
    send_report(report, Kind::NotStarted, errno);
    ::_exit(127);
  }
  if (pid < 0) send_report(report, Kind::NotStarted, errno);
  else if (grace_ms > 0) watch_program(pid, grace_ms, report);
  ::_exit(0);
}

std::expected<void, HelperFailure> launch(const std::vector<std::string>& argv, std::chrono::milliseconds grace) {
  if (argv.empty()) return std::unexpected(HelperFailure{Kind::Missing, "", 0, {}});
  const auto file = find_program(argv[0]);
  if (!file) return std::unexpected(HelperFailure{Kind::Missing, argv[0], 0, {}});
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // Closed by a successful exec (close-on-exec) and by the intermediate's end: an empty read means
  // the program runs (or, watched, ran without failing).
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(HelperFailure{Kind::NotStarted, argv[0], errno, {}});
  core::UniqueFd read_end(fds[0]);
  core::UniqueFd write_end(fds[1]);
  const pid_t pid = ::_Fork();
  if (pid < 0) return std::unexpected(HelperFailure{Kind::NotStarted, argv[0], errno, {}});
  if (pid == 0) intermediate(file->c_str(), args.data(), write_end.get(), static_cast<long>(grace.count()));
  write_end.reset();
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
  Report report{};
  ssize_t n = 0;
  while ((n = ::read(read_end.get(), &report, sizeof report)) < 0 && errno == EINTR) {}
  if (n == static_cast<ssize_t>(sizeof report)) {
    return std::unexpected(HelperFailure{report.kind, argv[0], report.code, {}});
  }
  return {};
}

}  // namespace

std::expected<void, HelperFailure> launch_detached(const std::vector<std::string>& argv) {
  return launch(argv, std::chrono::milliseconds(0));
}

std::expected<void, HelperFailure> launch_watched(const std::vector<std::string>& argv,
                                                  std::chrono::milliseconds grace) {
  return launch(argv, grace);
}

}  // namespace qor::ui::launcher
