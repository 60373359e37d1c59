#include "qor-mux/journal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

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

namespace {

constexpr int kInUse = EWOULDBLOCK;

struct Opened {
  core::UniqueFd fd;
  bool created = false;
};

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The journal file at `path`, opened without following a link and only when it is a regular file (a
// device or a pipe under its name is not ours to open, let alone truncate); made when `create` and
// missing.
core::Result<Opened> open_journal(const std::filesystem::path& path, bool create) {
  if (create) {
    core::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd) return Opened{std::move(fd), true};
    if (errno != EEXIST) return core::fail(core::EngineError::io_errno(errno));
  }
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) return core::fail(core::EngineError::io_errno(errno));
  if (!S_ISREG(before.st_mode)) return core::fail(core::EngineError::io_errno(EEXIST));
  // Without waiting, and checked again once open: what was looked at may have been swapped meanwhile.
  core::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return core::fail(core::EngineError::io_errno(errno));
  struct stat now {};
  if (::fstat(fd.get(), &now) != 0) return core::fail(core::EngineError::io_errno(errno));
  if (!S_ISREG(now.st_mode) || !same_file(before, now)) return core::fail(core::EngineError::io_errno(EEXIST));
  return Opened{std::move(fd), false};
}

// Locks an opened journal; false when its holder deleted it before the lock came (it is then no one's
// journal, and a new one has to be opened).
core::Result<bool> lock_in_place(int fd, const std::filesystem::path& path) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return core::fail(core::EngineError::io_errno(errno));
  struct stat held {};
  struct stat named {};
  if (::fstat(fd, &held) != 0) return core::fail(core::EngineError::io_errno(errno));
  if (::lstat(path.c_str(), &named) != 0) {
    if (errno == ENOENT) return false;
    return core::fail(core::EngineError::io_errno(errno));
  }
  return same_file(held, named);
}

std::optional<JournalRecord> parse(const std::uint8_t* rec) {
  if (std::memcmp(rec, kMagic, 8) != 0) return std::nullopt;
  return JournalRecord{get_le(rec + 8, 8), static_cast<std::uint32_t>(get_le(rec + 16, 4))};
}

void warn_unprotected(const std::filesystem::path& path, const core::EngineError& error) {
  log::warn(kTarget, "無法建立當機復原記錄，錄製繼續但當機後需要手動修復",
            {log::field("path", path.string()), log::field("error", error.to_string())});
}

}  // namespace

core::Result<Journal> Journal::claim(const std::filesystem::path& recording) {
  Journal j;
  j.path_ = journal_path(recording);
  core::EngineError error = core::EngineError::io_errno(EAGAIN);
  // A holder deletes its journal under its lock, so a claim can find it gone once it has the lock;
  // the next attempt makes a new one.
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto opened = open_journal(j.path_, true);
    if (!opened) {
      error = opened.error();
      break;
    }
    auto locked = lock_in_place(opened->fd.get(), j.path_);
    if (!locked) {
      if (locked.error().code() == kInUse) {
        return core::fail(core::EngineError::io(
            fmt::format("另一個錄製正在寫入 {}：同一個檔案一次只能有一個錄製，請換一個檔名或等它結束",
                        recording.string())));
      }
      error = locked.error();
      break;
    }
    if (!*locked) continue;
    struct stat st {};
    if (::fstat(opened->fd.get(), &st) != 0) {
      error = core::EngineError::io_errno(errno);
      break;
    }
    j.found_ = !opened->created && st.st_size > 0;
    std::uint8_t rec[kRecordSize];
    if (j.found_ && ::pread(opened->fd.get(), rec, kRecordSize, 0) == static_cast<ssize_t>(kRecordSize))
      j.earlier_ = parse(rec);
    j.file_ = std::move(opened->fd);
    return j;
  }
  warn_unprotected(j.path_, error);
  return j;
}

Journal Journal::create(const std::filesystem::path& recording) {
  auto claimed = claim(recording);
  if (!claimed) {
    Journal j;
    j.path_ = journal_path(recording);
    warn_unprotected(j.path_, claimed.error());
    return j;
  }
  claimed->begin();
  return std::move(*claimed);
}

Journal::Journal(Journal&& other) noexcept
    : file_(std::move(other.file_)),
      path_(std::move(other.path_)),
      earlier_(other.earlier_),
      found_(other.found_),
      begun_(other.begun_) {}

Journal& Journal::operator=(Journal&& other) noexcept {
  if (this != &other) {
    if (!begun_) release();
    file_ = std::move(other.file_);
    path_ = std::move(other.path_);
    earlier_ = other.earlier_;
    found_ = other.found_;
    begun_ = other.begun_;
  }
  return *this;
}

Journal::~Journal() {
  if (!begun_) release();
}

void Journal::begin() {
  if (!file_) return;
  if (::ftruncate(file_.get(), 0) != 0) {
    warn_unprotected(path_, core::EngineError::io_errno(errno));
    release();
    return;
  }
  begun_ = true;
  earlier_.reset();
  found_ = false;
}

void Journal::guard() {
  if (found_) return;
  // Without it a crash leaves an empty journal, which the repair reports at every start.
  (void)write_record(kNothingToCut.committed_len, kNothingToCut.fragments);
}

void Journal::release() {
  if (!file_) return;
  if (found_) {
    close();
  } else {
    remove();
  }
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
  if (!file_) return;
  // Only while the lock is held, and only the file this handle holds: once the lock is let go, the
  // name may be another recording's live journal.
  struct stat held {};
  struct stat named {};
  if (::fstat(file_.get(), &held) == 0 && ::lstat(path_.c_str(), &named) == 0 && same_file(held, named))
    detail::delete_journal_file(path_);
  file_.reset();
}

namespace detail {

void delete_journal_file(const std::filesystem::path& journal) {
  // Only a journal is deleted: whatever else carries its name (a device, a pipe, a link) stays.
  struct stat st {};
  if (::lstat(journal.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    log::debug(kTarget, "刪除當機復原記錄失敗",
               {log::field("path", journal.string()), log::field("error", core::EngineError::io_errno(errno).to_string())});
    return;
  }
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

core::Status remove_unheld(const std::filesystem::path& recording) {
  const auto path = journal_path(recording);
  auto opened = open_journal(path, false);
  if (!opened) return {};  // missing, a link, or not a file: nothing of a recording's to delete
  auto locked = lock_in_place(opened->fd.get(), path);
  if (!locked || !*locked) return {};  // held by a live recording, or gone meanwhile
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return core::fail(core::EngineError::io_errno(errno));
  return {};
}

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
  auto record = parse(rec);
  if (!record) log::warn(kTarget, "當機復原記錄的檔頭標記不符，忽略", {log::field("path", path.string())});
  return record;
}

}  // namespace qor::mux::journal
