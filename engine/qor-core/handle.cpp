/*
 * Closes or swaps an owned descriptor and pushes a whole buffer through `write`.
 */
#include "qor-core/handle.hpp"

#include <unistd.h>

#include <cerrno>

namespace qor::core {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // An interrupted call wrote nothing, so the same bytes go again.
      if (errno == EINTR) continue;
      return fail(EngineError::io_errno(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace qor::core
