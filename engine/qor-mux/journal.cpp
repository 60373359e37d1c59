/*
 * Keeps a small journal next to a recording so that a later repair knows how much of the file is
 * complete. The usual path is a claim, which takes the file lock, then begin, which writes a fresh
 * record, then a rewrite of that record as the recording grows, and at last remove. Two flags
 * decide what happens to a handle dropped before that: a begun journal stays on disk, one that
 * held something when locked is only closed, and one that did not is deleted. A handle without a
 * file turns these steps into no-ops, so recording can go on without a journal.
 */
#include "qor-mux/journal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "qor-core/log.hpp"
#include "qor-core/output_target.hpp"
#include "qor-core/text.hpp"

namespace qor::mux::journal {

namespace {

constexpr std::string_view kTarget = "qor_mux::journal";
// Exactly eight bytes with no terminator, so the mark is copied and compared by length and cannot
// be used as a C string.
constexpr char kMagic[8] = {'Q', 'U', 'O', 'R', 'I', 'N', 'J', '1'};
// The names after the record.
constexpr char kNamesMagic[8] = {'Q', 'U', 'O', 'R', 'I', 'N', 'N', '1'};
// The most a journal can hold: the record, the names' mark, and two names of at most 255 bytes.
constexpr std::size_t kMostBytes = kRecordSize + 8 + 2 * (2 + 255);

// Writes the low `n` bytes of `v`, lowest first: 0x0102 with n = 4 becomes 02 01 00 00. Higher
// bytes are dropped silently, so the value must fit.
void put_le(std::uint8_t* p, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Starts at the highest byte and shifts it up, undoing put_le: 02 01 gives 0x01, then 0x0102.
std::uint64_t get_le(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// An inode number is unique only within one device, so both must match.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The record, then the names when there are any.
std::vector<std::uint8_t> encode(const JournalRecord& record, const Names* names) {
  // Each name costs two length bytes plus its text. For "x.mp4" with nothing replaced that is 20 +
  // 8 + 2 + 5 + 2 = 37 bytes; the empty second name still writes its zero length.
  const std::size_t size = kRecordSize + (names ? 8 + 2 + names->recording.size() + 2 + names->replaces.size() : 0);
  std::vector<std::uint8_t> out(size);
  std::uint8_t* p = out.data();
  std::memcpy(p, kMagic, 8);
  put_le(p + 8, record.committed_len, 8);
  put_le(p + 16, record.fragments, 4);
  if (!names) return out;
  p += kRecordSize;
  std::memcpy(p, kNamesMagic, 8);
  p += 8;
  for (const std::string* name : {&names->recording, &names->replaces}) {
    put_le(p, name->size(), 2);
    std::memcpy(p + 2, name->data(), name->size());
    p += 2 + name->size();
  }
  return out;
}

// Repeats until every byte is down, since pwrite may write less than asked or be interrupted by a
// signal. On an error the bytes already written stay in the file.
core::Status write_at(int fd, std::span<const std::uint8_t> bytes, std::size_t at) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::EngineError::io_errno(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Names are filled in only together with a record; a record may come without names.
struct Content {
  std::optional<JournalRecord> record;
  std::optional<Names> names;
};

// A name a journal may give: one file of its own folder.
bool plain_name(std::string_view name) {
  // A slash or ".." would let the journal point outside its own folder, and an embedded NUL would
  // cut the path short in system calls.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Reads the names in the order encode writes them. `at` never passes `size`, so the unsigned `size
// - at` cannot wrap. One bad length or name drops both names; only `replaces` may be empty. Bytes
// after the second name are ignored.
std::optional<Names> parse_names(const std::uint8_t* p, std::size_t size) {
  if (size < 8 || std::memcmp(p, kNamesMagic, 8) != 0) return std::nullopt;
  std::size_t at = 8;
  Names names;
  for (std::string* name : {&names.recording, &names.replaces}) {
    if (size - at < 2) return std::nullopt;
    const auto length = static_cast<std::size_t>(get_le(p + at, 2));
    at += 2;
    if (size - at < length) return std::nullopt;
    name->assign(reinterpret_cast<const char*>(p + at), length);
    at += length;
  }
  if (!plain_name(names.recording) || (!names.replaces.empty() && !plain_name(names.replaces))) return std::nullopt;
  return names;
}

// What the file `fd` (the journal at `path`) holds. A record that is not whole or not a journal's is
// left out, and logged when `report`.
Content parse(int fd, const std::filesystem::path& path, bool report = true) {
  std::uint8_t bytes[kMostBytes];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // pread leaves the descriptor's offset alone, so a parse can be repeated on the same handle. A
    // read error ends the loop as the end of the file does, and what was read so far is then
    // judged by its length.
    const ssize_t n = ::pread(fd, bytes + got, sizeof bytes - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < kRecordSize) {
    if (report) log::warn(kTarget, "當機復原記錄不完整，忽略", {log::field("path", path.string())});
    return {};
  }
  if (std::memcmp(bytes, kMagic, 8) != 0) {
    if (report) log::warn(kTarget, "當機復原記錄的檔頭標記不符，忽略", {log::field("path", path.string())});
    return {};
  }
  // Names that do not parse leave the record valid: a 30-byte file whose first 20 bytes are good
  // and whose tail lacks the names' mark still gives its record.
  return {JournalRecord{get_le(bytes + 8, 8), static_cast<std::uint32_t>(get_le(bytes + 16, 4))},
          parse_names(bytes + kRecordSize, got - kRecordSize)};
}

// The function-local static is the one slot shared by lock, which calls the hook, and
// set_before_lock, which replaces it.
std::function<void(const std::filesystem::path&)>& before_lock() {
  static std::function<void(const std::filesystem::path&)> hook;
  return hook;
}

void warn_unprotected(const std::filesystem::path& path, const core::EngineError& error) {
  log::warn(kTarget, "無法建立當機復原記錄，錄製繼續但當機後需要手動修復",
            {log::field("path", path.string()), log::field("error", error.to_string())});
}

}  // namespace

core::Result<std::optional<Journal>> Journal::lock(const std::filesystem::path& path, bool create) {
  // A holder deletes its journal under its lock, so a lock can find the name gone or taken by a new
  // journal once it has come; it then starts over with what is there now.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Declared inside the loop, so each retry closes the descriptor of the attempt before and
    // drops its lock.
    core::UniqueFd fd;
    bool created = false;
    if (create) {
      // O_EXCL makes success mean that this call made the file, which `created` records. EEXIST
      // falls through to opening what is there.
      fd = core::UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
      if (fd) {
        created = true;
      } else if (errno != EEXIST) {
        return core::fail(core::EngineError::io_errno(errno));
      }
    }
    if (!fd) {
      auto opened = core::output_target::open_regular(path, O_RDWR);
      if (!opened) {
        if (opened.error().kind() == core::ErrorKind::Io && opened.error().code() == ENOENT) {
          // The file was there for the exclusive create but gone for the open, so the next attempt
          // tries to create it again.
          if (create) continue;
          return std::optional<Journal>{};
        }
        return core::fail(opened.error());
      }
      fd = std::move(*opened);
      if (const auto& hook = before_lock()) hook(path);
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd.get(), &held) != 0) return core::fail(core::EngineError::io_errno(errno));
    // Another user's file is not locked at all: whoever holds it must not stop this user's recording.
    if (held.st_uid != ::geteuid()) return core::fail(core::output_target::not_yours(path, held.st_uid));
    // LOCK_NB fails with EWOULDBLOCK at once instead of waiting; claim and remove_unheld look for
    // that code.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return core::fail(core::EngineError::io_errno(errno));
    // lstat looks at the name itself, so a link put there meanwhile does not pass for the file it
    // points to.
    if (::lstat(path.c_str(), &named) != 0) {
      if (errno != ENOENT) return core::fail(core::EngineError::io_errno(errno));
      if (!create) return std::optional<Journal>{};
      continue;
    }
    // The lock is on a file the name no longer leads to, so it protects nothing; start over.
    if (!same_file(held, named)) continue;
    Journal j;
    j.file_ = std::move(fd);
    j.path_ = path;
    // An empty file counts as not found: it holds no earlier record to keep, so claim writes to it
    // and release may delete it.
    j.found_ = !created && held.st_size > 0;
    return std::optional<Journal>(std::move(j));
  }
  // Eight attempts all lost the race. Where EAGAIN equals EWOULDBLOCK, as on Linux, callers treat
  // this like a journal held by another.
  return core::fail(core::EngineError::io_errno(EAGAIN));
}

// Only a journal held by another is returned as an error; other failures give a handle without a
// file. Names are kept for writing when something is replaced or the journal's name differs from
// the recording's plus the extension: x.mp4 with x.mp4.quorin-journal and nothing replaced needs
// none.
core::Result<Journal> Journal::claim(const std::filesystem::path& recording, Names names) {
  if (names.recording.empty()) names.recording = recording.filename().native();
  const auto path = journal_path(recording);
  auto locked = lock(path, true);
  if (!locked && locked.error().kind() == core::ErrorKind::Io && locked.error().code() == EWOULDBLOCK) {
    return core::fail(place::not_held(recording, locked.error()));
  }
  Journal j;
  // With `create` set, lock never succeeds with an empty optional, so a missing file below means
  // that it failed.
  if (locked && *locked) j = std::move(**locked);
  j.path_ = path;
  // The names are written only where the journal's own name does not tell them.
  if (!names.replaces.empty() || path.filename().native() != names.recording + std::string(place::kJournalExtension))
    j.names_ = std::move(names);
  if (!j.file_) {
    warn_unprotected(path, locked ? core::EngineError::io_errno(EAGAIN) : locked.error());
    return j;
  }
  // The contents stay untouched until begin, so dropping the claim leaves the earlier record for
  // the repair. A damaged one leaves `earlier_` empty but is kept as well.
  if (j.found_) {
    j.earlier_ = parse(j.file_.get(), path).record;
    return j;
  }
  // Never without its names: a journal whose recording has a name cut short would be nobody's.
  if (auto written = j.write_fresh(); !written) {
    warn_unprotected(path, written.error());
    j.release();
  }
  return j;
}

// Unlike claim, this turns even a journal held by another into a warning and a handle without a
// file.
Journal Journal::create(const std::filesystem::path& recording, Names names) {
  auto claimed = claim(recording, std::move(names));
  if (!claimed) {
    Journal j;
    j.path_ = journal_path(recording);
    warn_unprotected(j.path_, claimed.error());
    return j;
  }
  claimed->begin();
  return std::move(*claimed);
}

// The flags are copied, not cleared, in `other`; its destructor does no harm because release stops
// at once when the file has been moved out.
Journal::Journal(Journal&& other) noexcept
    : file_(std::move(other.file_)),
      path_(std::move(other.path_)),
      names_(std::move(other.names_)),
      earlier_(other.earlier_),
      found_(other.found_),
      begun_(other.begun_) {}

Journal& Journal::operator=(Journal&& other) noexcept {
  if (this != &other) {
    // The journal held until now is settled first, as the destructor would do it; otherwise an
    // unbegun one made here would be left on disk.
    if (!begun_) release();
    file_ = std::move(other.file_);
    path_ = std::move(other.path_);
    names_ = std::move(other.names_);
    earlier_ = other.earlier_;
    found_ = other.found_;
    begun_ = other.begun_;
  }
  return *this;
}

Journal::~Journal() {
  if (!begun_) release();
}

core::Status Journal::write_fresh() {
  const auto content = encode(kNothingToCut, names_ ? &*names_ : nullptr);
  if (auto written = write_at(file_.get(), content, 0); !written) return written;
  // Cutting after the write removes what a longer old journal leaves behind, such as names that
  // would be read as belonging to this recording.
  if (::ftruncate(file_.get(), static_cast<off_t>(content.size())) != 0)
    return core::fail(core::EngineError::io_errno(errno));
  return {};
}

void Journal::begin() {
  if (!file_) return;
  if (auto written = write_fresh(); !written) {
    warn_unprotected(path_, written.error());
    // The failed write may have damaged the earlier record, so the file is no longer worth
    // keeping: clearing the flag makes release delete it.
    found_ = false;
    release();
    return;
  }
  // Set only after the write succeeded; from here on the destructor leaves the file on disk.
  begun_ = true;
  earlier_.reset();
  found_ = false;
}

std::optional<JournalRecord> Journal::record() const {
  if (!file_) return std::nullopt;
  return parse(file_.get(), path_).record;
}

std::optional<Names> Journal::names() const {
  if (!file_) return std::nullopt;
  // Logging is off because record() already reports a damaged file, and asking for both would warn
  // twice.
  return parse(file_.get(), path_, false).names;
}

void Journal::release() {
  if (!file_) return;
  if (found_) {
    close();
  } else {
    (void)remove();
  }
}

core::Status Journal::write_record(std::uint64_t committed_len, std::uint32_t fragments) {
  if (!file_) return {};
  // Encoded without names, so only the first 20 bytes are overwritten and the names behind them
  // survive each update.
  const auto rec = encode({committed_len, fragments}, nullptr);
  if (auto written = write_at(file_.get(), rec, 0); !written) return written;
  if (::fdatasync(file_.get()) != 0) return core::fail(core::EngineError::io_errno(errno));
  return {};
}

core::Status Journal::remove() {
  if (!file_) return {};
  // Moving the descriptor out leaves this handle without a file on every return, even a failed
  // one, while the local keeps the lock until after the unlink. A second call then does nothing.
  const core::UniqueFd held_fd = std::move(file_);
  // Only the file this handle holds: once its lock is let go, the name may be another recording's.
  struct stat held {};
  struct stat named {};
  if (::fstat(held_fd.get(), &held) != 0 || ::lstat(path_.c_str(), &named) != 0 || !same_file(held, named)) {
    return {};
  }
  if (::unlink(path_.c_str()) == 0 || errno == ENOENT) return {};
  // Saved before logging, which could change errno.
  const auto error = core::EngineError::io_errno(errno);
  log::debug(kTarget, "刪除當機復原記錄失敗", {log::field("path", path_.string()), log::field("error", error.to_string())});
  return core::fail(error);
}

// Takes the lock without creating anything, then deletes under it, so a recording cannot claim the
// same file in between.
core::Status remove_unheld(const std::filesystem::path& recording) {
  auto locked = Journal::lock(journal_path(recording), false);
  if (!locked) {
    // Held by a live recording, or something under its name that is no journal: not ours to delete.
    const auto& e = locked.error();
    if (core::output_target::is_not_a_file(e) || (e.kind() == core::ErrorKind::Io && e.code() == EWOULDBLOCK)) return {};
    log::debug(kTarget, "刪除當機復原記錄失敗",
               {log::field("path", journal_path(recording).string()), log::field("error", e.to_string())});
    return core::fail(e);
  }
  if (!*locked) return {};
  return (*locked)->remove();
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
  // Checks the opened descriptor rather than the path, so the file examined is the one that is
  // read.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::fail(core::EngineError::io_errno(errno));
  if (!S_ISREG(st.st_mode)) {
    log::warn(kTarget, "當機復原記錄不是一般檔案，忽略", {log::field("path", path.string())});
    return std::optional<JournalRecord>{};
  }
  return parse(fd.get(), path).record;
}

namespace testing {
// An empty function turns the hook off, since lock tests it before calling.
void set_before_lock(std::function<void(const std::filesystem::path&)> hook) { before_lock() = std::move(hook); }
}  // namespace testing

}  // namespace qor::mux::journal
