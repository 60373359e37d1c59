#pragma once
// The crash-recovery journal beside a recording: one 20-byte little-endian record naming the length of
// the recording up to its last complete fragment, then the names of the files it is about. It is locked
// (flock) while its recording is written, and by whoever acts on what it says.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "qor-core/errors.hpp"
#include "qor-core/handle.hpp"
#include "qor-mux/place.hpp"

namespace qor::mux::journal {

inline constexpr std::size_t kRecordSize = 20;

struct JournalRecord {
  std::uint64_t committed_len = 0;
  std::uint32_t fragments = 0;
  bool operator==(const JournalRecord&) const = default;
};

// A record that names no cut: the repair leaves the file beside it as it is and deletes the journal.
// It guards a file that a recording is about to replace, or one not written yet.
inline constexpr JournalRecord kNothingToCut{~std::uint64_t{0}, 0};

// What a journal says after its record where its own name does not tell it (a journal named after its
// recording in full, of a file written in place, holds the record alone): the name of the file it
// guards and, for a recording written beside a file it is to replace, that file's name. Both are names
// in the journal's own folder.
struct Names {
  std::string recording;
  std::string replaces;
  bool operator==(const Names&) const = default;
};

using place::journal_path;

class Journal {
 public:
  // The one way to open a journal to act on it, for the recording that writes it and for whoever
  // repairs or clears it away: only a regular file (never through a link, never a pipe or a device),
  // without waiting, locked, and once locked checked to be still the file its name leads to (a holder
  // deletes its journal under the lock, so one opened just before that is nobody's any more). Made,
  // empty, when missing and `create`. Nothing when there is none (and it is not made); the error code
  // EWOULDBLOCK while another holds it. A file of another user under the journal's name is never
  // locked (anyone may lock a file they can open): refused as `core::output_target::is_not_a_file`
  // refuses, with a text that says whose it is.
  static core::Result<std::optional<Journal>> lock(const std::filesystem::path& path, bool create);

  // Takes the lock on `recording`'s journal before its recording writes anything, making the journal
  // (with a record that names no cut, and `names`) when there is none and leaving what it holds.
  // Refused, with a text that says so, while another recording holds it. When the journal cannot be
  // made or locked for any other reason the recording goes on without one (logged): a journal without
  // a file. `names.recording` is `recording`'s name when left empty.
  static core::Result<Journal> claim(const std::filesystem::path& recording, Names names = {});
  // Creates (or empties) and locks the journal of `recording`; without a file when that fails.
  static Journal create(const std::filesystem::path& recording, Names names = {});

  Journal() = default;
  Journal(Journal&& other) noexcept;
  Journal& operator=(Journal&& other) noexcept;
  // A claimed journal that was never begun is let go as `release` does; a begun one stays for the repair.
  ~Journal();

  // The claimed journal becomes its recording's own: it names no cut until its first record, and its
  // names. When that cannot be written the recording goes on without it (logged).
  void begin();
  // The record an earlier recording that did not finish left in the journal when it was claimed.
  const std::optional<JournalRecord>& earlier() const { return earlier_; }
  // What the file holds now, read under the lock: its record (nothing for one that is not whole or
  // not a journal's, which is logged as `read` logs it) and its names (nothing for a journal without).
  std::optional<JournalRecord> record() const;
  std::optional<Names> names() const;
  // Writes the record at offset 0 and flushes it to disk; does nothing without a file.
  core::Status write_record(std::uint64_t committed_len, std::uint32_t fragments);
  // The one way a journal is deleted: only while its lock is held, and only the file this handle holds
  // (checked against the name first); then closes the handle. Without a file, nothing: the name may be
  // another recording's. A journal already gone is fine; any other failure is logged and returned.
  core::Status remove();
  // Closes the handle (releasing the lock) and leaves the file.
  void close() { file_.reset(); }
  // Lets go of a journal claimed only to keep other recordings off its file: what an earlier recording
  // left there stays for the repair, a journal this claim made is deleted.
  void release();

  bool has_file() const { return static_cast<bool>(file_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  // Makes the file hold a record that names no cut, then its names when it has any, and nothing else.
  core::Status write_fresh();

  core::UniqueFd file_;
  std::filesystem::path path_;
  std::optional<Names> names_;  // written after the record: only where the journal's name does not tell them
  std::optional<JournalRecord> earlier_;
  bool found_ = false;  // it was there before this handle locked it
  bool begun_ = false;
};

// The record of `recording`'s journal, read without its lock (to look at, not to act on): nullopt when
// there is none or it is not a valid record.
core::Result<std::optional<JournalRecord>> read(const std::filesystem::path& recording);
// Deletes `recording`'s journal unless a recording holds its lock; a live journal, or anything under
// its name that is no journal file, is left alone. The error is the deletion's.
core::Status remove_unheld(const std::filesystem::path& recording);

namespace testing {
// Runs in `Journal::lock` between the opening of a journal that was there and the lock on it; nothing
// by default. For tests that hold a repair there while a recording finishes.
void set_before_lock(std::function<void(const std::filesystem::path& journal)> hook);
}  // namespace testing

}  // namespace qor::mux::journal
