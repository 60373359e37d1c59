#include "qor-mux/fmp4_repair.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "qor-core/handle.hpp"
#include "qor-core/log.hpp"
#include "qor-mux/scan.hpp"

namespace qor::mux::fmp4 {

using core::EngineError;

namespace {

constexpr std::string_view kTarget = "qor_mux::fmp4";

// The length of what survived, counted from its fragments, into the field reserved for it.
core::Status fill_in_length(int fd, std::uint64_t kept) {
  auto scanned = scan::scan_file(fd, kept);
  if (!scanned) return core::fail(scanned.error());
  if (!*scanned) return {};  // a header without the field (an older recording): nothing to fill in
  return scan::write_length(fd, (*scanned)->layout, (*scanned)->length);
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
  const auto jpath = journal::journal_path(path);
  core::UniqueFd lock(::open(jpath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!lock) {
    // The recording finished (and removed its journal) since the record was read: nothing to cut.
    if (errno == ENOENT) return 0;
    return core::fail(EngineError::io_errno(errno));
  }
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return core::fail(EngineError::io("當機復原記錄仍在使用中，錄製可能還在進行"));
    return core::fail(EngineError::io_errno(errno));
  }

  core::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return core::fail(EngineError::io_errno(errno));
  auto cut = end_at(fd.get(), record.committed_len);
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
