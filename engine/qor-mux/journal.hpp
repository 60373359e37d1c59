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
  // Creates (or truncates) and locks the journal of `recording`; without a file when that fails.
  static Journal create(const std::filesystem::path& recording);

  // Writes the record at offset 0 and flushes it to disk; does nothing without a file.
  core::Status write_record(std::uint64_t committed_len, std::uint32_t fragments);
  // Closes the handle and deletes the journal file.
  void remove();
  // Closes the handle (releasing the lock) and leaves the file.
  void close() { file_.reset(); }

  bool has_file() const { return static_cast<bool>(file_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  core::UniqueFd file_;
  std::filesystem::path path_;
};

// The record of `recording`'s journal: nullopt when there is none or it is not a valid record.
core::Result<std::optional<JournalRecord>> read(const std::filesystem::path& recording);
// Deletes `recording`'s journal; a missing journal is fine.
void remove_for(const std::filesystem::path& recording);

namespace detail {
void delete_journal_file(const std::filesystem::path& journal);
}

}  // namespace qor::mux::journal
