#include "qor-ui/desktop/launcher.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// The intermediate process: a session of its own, our blocked signals unblocked, then the program in a
// second child; it ends at once so init adopts that child. An errno goes up `report` on failure.
[[noreturn]] void intermediate(const char* file, char* const* argv, int report) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::setsid();
  const pid_t pid = ::_Fork();
  if (pid == 0) {
    ::execve(file, argv, environ);
    const int error = errno;
    [[maybe_unused]] const ssize_t n = ::write(report, &error, sizeof error);
    ::_exit(127);
  }
  if (pid < 0) {
    const int error = errno;
    [[maybe_unused]] const ssize_t n = ::write(report, &error, sizeof error);
  }
  ::_exit(0);
}

}  // namespace

std::expected<void, HelperFailure> launch_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(HelperFailure{Kind::Missing, "", 0, {}});
  const auto file = find_program(argv[0]);
  if (!file) return std::unexpected(HelperFailure{Kind::Missing, argv[0], 0, {}});
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // Closed by a successful exec (close-on-exec) and by the intermediate's end: an empty read means
  // the program runs.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(HelperFailure{Kind::NotStarted, argv[0], errno, {}});
  core::UniqueFd read_end(fds[0]);
  core::UniqueFd write_end(fds[1]);
  const pid_t pid = ::_Fork();
  if (pid < 0) return std::unexpected(HelperFailure{Kind::NotStarted, argv[0], errno, {}});
  if (pid == 0) intermediate(file->c_str(), args.data(), write_end.get());
  write_end.reset();
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
  int error = 0;
  ssize_t n = 0;
  while ((n = ::read(read_end.get(), &error, sizeof error)) < 0 && errno == EINTR) {}
  if (n == static_cast<ssize_t>(sizeof error)) {
    return std::unexpected(HelperFailure{Kind::NotStarted, argv[0], error, {}});
  }
  return {};
}

}  // namespace qor::ui::launcher
