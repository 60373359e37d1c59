#include "qor-core/handle.hpp"

#include <unistd.h>

namespace qor::core {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace qor::core
