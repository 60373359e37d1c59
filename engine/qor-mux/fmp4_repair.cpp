#include "qor-mux/fmp4_repair.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "qor-core/handle.hpp"
#include "qor-core/log.hpp"
#include "qor-mux/scan.hpp"

namespace qor::mux::fmp4 {

using core::EngineError;

namespace {

constexpr std::string_view kTarget = "qor_mux::fmp4";

// The length of what survived, counted from its fragments, into the field reserved for it; a field
// that already says so is not written again.
core::Status fill_in_length(int fd, std::uint64_t kept) {
  auto scanned = scan::scan_file(fd, kept);
  if (!scanned) return core::fail(scanned.error());
  if (!*scanned) return {};  // a header without the field (an older recording): nothing to fill in
  auto shown = scan::read_length(fd, (*scanned)->layout);
  if (shown && *shown == (*scanned)->length) return {};
  return scan::write_length(fd, (*scanned)->layout, (*scanned)->length);
}

// Opens `path` without waiting on it (a FIFO would block the opener until someone writes to it), and
// only when it is a regular file; its size in `size`.
core::Result<core::UniqueFd> open_regular(const std::filesystem::path& path, int mode, std::uint64_t* size = nullptr) {
  core::UniqueFd fd(::open(path.c_str(), mode | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return core::fail(EngineError::io_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::fail(EngineError::io_errno(errno));
  if (!S_ISREG(st.st_mode)) return core::fail(EngineError::io(fmt::format("{} 不是一般檔案", path.string())));
  if (size) *size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

// The journal's lock, taken so that a recording still being written is left alone; nothing when the
// journal has gone since it was read (the recording finished).
core::Result<std::optional<core::UniqueFd>> lock_journal(const std::filesystem::path& recording) {
  auto lock = open_regular(journal::journal_path(recording), O_RDONLY);
  if (!lock) {
    if (lock.error().code() == ENOENT) return std::optional<core::UniqueFd>{};
    return core::fail(lock.error());
  }
  if (::flock(lock->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return core::fail(EngineError::io("當機復原記錄仍在使用中，錄製可能還在進行"));
    return core::fail(EngineError::io_errno(errno));
  }
  return std::optional<core::UniqueFd>{std::move(*lock)};
}

// Whether the repair has anything to change in a file of `len` bytes: a tail past the committed length,
// or a header that does not show the length of what it holds. Read only, so that a file that needs
// nothing (one whose journal could not be removed at its finish) is never opened for writing.
// A journal naming less than the file's header is not this file's: cutting by it would empty a recording.
core::Result<bool> needs_repair(int fd, std::uint64_t len, const journal::JournalRecord& record) {
  if (record.committed_len < len) {
    auto header = scan::init_length(fd, len);
    if (!header) return core::fail(header.error());
    if (record.committed_len < *header)
      return core::fail(EngineError::io(fmt::format("當機復原記錄所記的長度 {} 位元組短於檔頭的 {} 位元組，不是這個檔案的記錄",
                                                    record.committed_len, *header)));
  }
  const std::uint64_t kept = std::min(record.committed_len, len);
  auto scanned = scan::scan_file(fd, kept);
  if (!scanned) return core::fail(scanned.error());
  if (kept < len) return true;
  if (!*scanned) return false;
  auto shown = scan::read_length(fd, (*scanned)->layout);
  if (!shown) return core::fail(shown.error());
  return *shown != (*scanned)->length;
}

}  // namespace

core::Result<std::uint64_t> end_at(int fd, std::uint64_t committed_len) {
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return core::fail(EngineError::io_errno(errno));
  const auto len = static_cast<std::uint64_t>(end);
  const std::uint64_t kept = std::min(committed_len, len);
  if (kept < len && ::ftruncate(fd, static_cast<off_t>(kept)) != 0) return core::fail(EngineError::io_errno(errno));
  if (auto s = fill_in_length(fd, kept); !s) return core::fail(s.error());
  if (::fsync(fd) != 0) return core::fail(EngineError::io_errno(errno));
  return len - kept;
}

core::Result<std::uint64_t> recover(const std::filesystem::path& path, const journal::JournalRecord& record) {
  auto lock = lock_journal(path);
  if (!lock) return core::fail(lock.error());
  if (!*lock) return 0;

  std::uint64_t len = 0;
  auto reader = open_regular(path, O_RDONLY, &len);
  if (!reader) return core::fail(reader.error());
  auto needed = needs_repair(reader->get(), len, record);
  if (!needed) return core::fail(needed.error());
  if (!*needed) {
    journal::remove_for(path);
    return 0;
  }
  auto fd = open_regular(path, O_RDWR);
  if (!fd) return core::fail(fd.error());
  auto cut = end_at(fd->get(), record.committed_len);
  if (!cut) return core::fail(cut.error());
  journal::remove_for(path);
  const std::uint64_t dropped = *cut;
  if (dropped == 0) return 0;
  log::warn(kTarget, "偵測到上次錄製未正常結束，已修復檔案",
            {log::field("path", path.string()), log::field("dropped_bytes", dropped),
             log::field("recovered_bytes", record.committed_len), log::field("segments", record.fragments)});
  return dropped;
}

}  // namespace qor::mux::fmp4
