#pragma once
// A piece of a test run as another local user: what a user without any claim on the test's files can do.

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace qor::core::testing {

constexpr uid_t kNobody = 65534;

// Runs `body` in a child process as the unprivileged user `nobody` (the test runs as root); its exit
// code, or -1 where that cannot be done.
inline int as_nobody(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(120);
    ::_exit(body());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace qor::core::testing
