#include "qor-mux/journal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qor-core/log.hpp"

namespace qor::mux::journal {

namespace {

constexpr std::string_view kTarget = "qor_mux::journal";
constexpr char kMagic[8] = {'Q', 'U', 'O', 'R', 'I', 'N', 'J', '1'};

void put_le(std::uint8_t* p, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t get_le(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::filesystem::path journal_path(const std::filesystem::path& recording) {
  auto p = recording;
  p += ".quorin-journal";
  return p;
}

Journal Journal::create(const std::filesystem::path& recording) {
  Journal j;
  j.path_ = journal_path(recording);
  // Never through a link nor into anything but a regular file: a device or a pipe under the journal's
  // name is not ours to truncate (and a pipe would block the opener).
  struct stat st {};
  const bool foreign = ::lstat(j.path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
  core::UniqueFd fd(foreign ? -1 : ::open(j.path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  int err = foreign ? EEXIST : fd ? 0 : errno;
  // The lock tells the start-up repair that this recording is still being written.
  if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) err = errno;
  if (!err && ::ftruncate(fd.get(), 0) != 0) err = errno;
  if (err) {
    log::warn(kTarget, "無法建立當機復原記錄，錄製繼續但當機後需要手動修復",
              {log::field("path", j.path_.string()), log::field("error", core::EngineError::io_errno(err).to_string())});
    return j;
  }
  j.file_ = std::move(fd);
  return j;
}

core::Status Journal::write_record(std::uint64_t committed_len, std::uint32_t fragments) {
  if (!file_) return {};
  std::uint8_t rec[kRecordSize];
  std::memcpy(rec, kMagic, 8);
  put_le(rec + 8, committed_len, 8);
  put_le(rec + 16, fragments, 4);
  std::size_t done = 0;
  while (done < kRecordSize) {
    const ssize_t n = ::pwrite(file_.get(), rec + done, kRecordSize - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::EngineError::io_errno(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fdatasync(file_.get()) != 0) return core::fail(core::EngineError::io_errno(errno));
  return {};
}

void Journal::remove() {
  file_.reset();
  detail::delete_journal_file(path_);
}

namespace detail {

void delete_journal_file(const std::filesystem::path& journal) {
  // Only a journal is deleted: whatever else carries its name (a device, a pipe, a link) stays.
  struct stat st {};
  if (::lstat(journal.c_str(), &st) != 0 && errno == ENOENT) return;
  if (!S_ISREG(st.st_mode)) {
    log::warn(kTarget, "當機復原記錄的位置不是一般檔案，不刪除", {log::field("path", journal.string())});
    return;
  }
  if (::unlink(journal.c_str()) == 0 || errno == ENOENT) return;
  log::debug(kTarget, "刪除當機復原記錄失敗",
             {log::field("path", journal.string()), log::field("error", core::EngineError::io_errno(errno).to_string())});
}

}  // namespace detail

void remove_for(const std::filesystem::path& recording) { detail::delete_journal_file(journal_path(recording)); }

core::Result<std::optional<JournalRecord>> read(const std::filesystem::path& recording) {
  const auto path = journal_path(recording);
  // Without waiting: a FIFO under a journal's name would block the opener (the start of the desktop
  // program) until something writes to it.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<JournalRecord>{};
    return core::fail(core::EngineError::io_errno(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::fail(core::EngineError::io_errno(errno));
  if (!S_ISREG(st.st_mode)) {
    log::warn(kTarget, "當機復原記錄不是一般檔案，忽略", {log::field("path", path.string())});
    return std::optional<JournalRecord>{};
  }
  std::uint8_t rec[kRecordSize];
  std::size_t got = 0;
  while (got < kRecordSize) {
    const ssize_t n = ::read(fd.get(), rec + got, kRecordSize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < kRecordSize) {
    log::warn(kTarget, "當機復原記錄不完整，忽略", {log::field("path", path.string())});
    return std::optional<JournalRecord>{};
  }
  if (std::memcmp(rec, kMagic, 8) != 0) {
    log::warn(kTarget, "當機復原記錄的檔頭標記不符，忽略", {log::field("path", path.string())});
    return std::optional<JournalRecord>{};
  }
  return std::optional<JournalRecord>{
      JournalRecord{get_le(rec + 8, 8), static_cast<std::uint32_t>(get_le(rec + 16, 4))}};
}

}  // namespace qor::mux::journal
