#pragma once
// The crash-recovery journal beside a recording: one 20-byte little-endian record naming the length of
// the recording up to its last complete fragment. It is flock-ed while its recording is written.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "qor-core/errors.hpp"
#include "qor-core/handle.hpp"

namespace qor::mux::journal {

inline constexpr std::size_t kRecordSize = 20;

struct JournalRecord {
  std::uint64_t committed_len = 0;
  std::uint32_t fragments = 0;
  bool operator==(const JournalRecord&) const = default;
};

// "<recording>.quorin-journal"
std::filesystem::path journal_path(const std::filesystem::path& recording);

class Journal {
 public:
  // Takes the lock on `recording`'s journal before its recording writes anything, making the journal
  // when there is none and leaving what it holds. Refused, with a text that says so, while another
  // recording holds it. When the journal cannot be made or locked for any other reason the recording
  // goes on without one (logged): a journal without a file.
  static core::Result<Journal> claim(const std::filesystem::path& recording);
  // Creates (or truncates) and locks the journal of `recording`; without a file when that fails.
  static Journal create(const std::filesystem::path& recording);

  Journal() = default;
  Journal(Journal&& other) noexcept;
  Journal& operator=(Journal&& other) noexcept;
  // A claimed journal that was never begun is let go as `release` does; a begun one stays for the repair.
  ~Journal();

  // The claimed journal becomes its recording's own: emptied, ready for its records. When it cannot be
  // emptied the recording goes on without it (logged).
  void begin();
  // Marks a claimed journal that held nothing with a record that names no cut, so that a crash leaves
  // the repair nothing to do to the file it guards.
  void guard();
  // The record an earlier recording that did not finish left in the journal when it was claimed.
  const std::optional<JournalRecord>& earlier() const { return earlier_; }
  // Writes the record at offset 0 and flushes it to disk; does nothing without a file.
  core::Status write_record(std::uint64_t committed_len, std::uint32_t fragments);
  // Deletes the journal file while its lock is still held, then closes the handle. Without a file,
  // nothing: the name may be another recording's.
  void remove();
  // Closes the handle (releasing the lock) and leaves the file.
  void close() { file_.reset(); }
  // Lets go of a journal claimed only to keep other recordings off its file: what an earlier recording
  // left there stays for the repair, a journal this claim made is deleted.
  void release();

  bool has_file() const { return static_cast<bool>(file_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  core::UniqueFd file_;
  std::filesystem::path path_;
  std::optional<JournalRecord> earlier_;
  bool found_ = false;  // it held something when claimed
  bool begun_ = false;
};

// A record that names no cut: the repair leaves the file beside it as it is and deletes the journal.
// It guards a file that a recording is about to replace, not one being written.
inline constexpr JournalRecord kNothingToCut{~std::uint64_t{0}, 0};

// The record of `recording`'s journal: nullopt when there is none or it is not a valid record.
core::Result<std::optional<JournalRecord>> read(const std::filesystem::path& recording);
// Deletes `recording`'s journal; a missing journal is fine. For the holder of its lock.
void remove_for(const std::filesystem::path& recording);
// Deletes `recording`'s journal unless a recording holds its lock; a live journal, or anything under
// its name that is no journal file, is left alone. The error is the deletion's.
core::Status remove_unheld(const std::filesystem::path& recording);

namespace detail {
void delete_journal_file(const std::filesystem::path& journal);
}

}  // namespace qor::mux::journal
