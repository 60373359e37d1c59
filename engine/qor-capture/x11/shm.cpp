#include "qor-capture/x11/shm.hpp"

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace qor::capture::shm {
namespace {

// Linux 5.14; older kernels refuse it and the pages come in on first touch instead.
#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23;
#endif

core::EngineError failed(std::string_view call, int err) {
  return core::EngineError::platform(err, fmt::format("{}: {}", call, std::strerror(err)));
}

}  // namespace

core::Result<std::unique_ptr<Segment>> Segment::create(std::size_t bytes) {
  const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) return core::fail(failed("shmget", errno));
  void* address = shmat(id, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) {
    const int err = errno;
    shmctl(id, IPC_RMID, nullptr);
    return core::fail(failed("shmat", err));
  }
  // One call instead of a fault per page: the server's first grab writes every byte.
  madvise(address, bytes, MADV_POPULATE_WRITE);
  return std::unique_ptr<Segment>(new Segment(id, static_cast<std::uint8_t*>(address), bytes));
}

Segment::~Segment() {
  remove_name();
  shmdt(data_);
}

void Segment::remove_name() {
  if (!named_) return;
  shmctl(id_, IPC_RMID, nullptr);
  named_ = false;
}

}  // namespace qor::capture::shm
