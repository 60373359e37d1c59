#include "qor-mux/fmp4_repair.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "qor-core/handle.hpp"
#include "qor-core/log.hpp"
#include "qor-core/output_target.hpp"
#include "qor-mux/scan.hpp"

namespace qor::mux::fmp4 {

using core::EngineError;
using core::output_target::shown;
using place::Hold;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "qor_mux::fmp4";

// The length of what survived, counted from its fragments, into the field reserved for it; a field
// that already says so is not written again.
core::Status fill_in_length(int fd, std::uint64_t kept) {
  auto scanned = scan::scan_file(fd, kept);
  if (!scanned) return core::fail(scanned.error());
  if (!*scanned) return {};  // a header without the field (an older recording): nothing to fill in
  auto written = scan::read_length(fd, (*scanned)->layout);
  if (written && *written == (*scanned)->length) return {};
  return scan::write_length(fd, (*scanned)->layout, (*scanned)->length);
}

// The regular file at `path` (see `core::output_target::open_regular`); its size in `size`.
core::Result<core::UniqueFd> open_regular(const fs::path& path, int mode, std::uint64_t* size = nullptr) {
  auto fd = core::output_target::open_regular(path, mode);
  if (!fd) return core::fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return core::fail(EngineError::io_errno(errno));
  if (size) *size = static_cast<std::uint64_t>(st.st_size);
  return fd;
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
  auto written = scan::read_length(fd, (*scanned)->layout);
  if (!written) return core::fail(written.error());
  return *written != (*scanned)->length;
}

// The recording a journal is about and the file it was to replace: from its names, or, in a journal
// without them, from its own name.
struct About {
  fs::path recording;
  std::optional<fs::path> replaces;
};

core::Result<About> about(const journal::Journal& j) {
  const fs::path folder = j.path().parent_path();
  const auto beside = [&](const std::string& name) { return folder.empty() ? fs::path(name) : folder / name; };
  About a;
  if (const auto names = j.names()) {
    a.recording = beside(names->recording);
    if (!names->replaces.empty()) a.replaces = beside(names->replaces);
  } else {
    const std::string name = j.path().filename().native();
    a.recording = beside(name.substr(0, name.size() - std::min(name.size(), place::kJournalExtension.size())));
  }
  // A journal is named after its recording: one whose names lead elsewhere is not one this program wrote.
  if (journal::journal_path(a.recording) != j.path())
    return core::fail(EngineError::io(fmt::format("當機復原記錄 {} 所記的檔案 {} 和它的名稱對不上，不是這個程式寫的記錄",
                                                  shown(j.path()), shown(a.recording))));
  return a;
}

// Cuts the recording at `path` back to its journal's record, under the journal's lock.
core::Result<std::optional<Finished>> repair_in_place(journal::Journal& j, const fs::path& path) {
  const auto record = j.record();
  // A record that is not whole stays for the user to look at (it was logged); one that names no cut
  // guarded a file that was never written here.
  if (!record) return std::optional<Finished>{};
  if (*record == journal::kNothingToCut) {
    (void)j.remove();
    return std::optional<Finished>{};
  }
  std::uint64_t len = 0;
  auto reader = open_regular(path, O_RDONLY, &len);
  if (!reader) return core::fail(reader.error());
  auto needed = needs_repair(reader->get(), len, *record);
  if (!needed) return core::fail(needed.error());
  if (!*needed) {
    (void)j.remove();
    return std::optional<Finished>{};
  }
  auto fd = open_regular(path, O_RDWR);
  if (!fd) return core::fail(fd.error());
  auto cut = end_at(fd->get(), record->committed_len);
  if (!cut) return core::fail(cut.error());
  (void)j.remove();
  if (*cut == 0) return std::optional<Finished>{};
  log::warn(kTarget, "偵測到上次錄製未正常結束，已修復檔案",
            {log::field("path", path.string()), log::field("dropped_bytes", *cut),
             log::field("recovered_bytes", record->committed_len), log::field("segments", record->fragments)});
  return std::optional<Finished>{Finished{path, std::nullopt, std::nullopt, *cut, record->fragments}};
}

// Puts `from` under a free name of its own beside `target`: "<stem>_2<extension>", "_3", … (held
// while it is taken, so that no recording starting there meets it).
core::Result<fs::path> move_beside(const fs::path& from, const fs::path& target) {
  const fs::path folder = target.parent_path();
  const std::string stem = target.stem().native();
  const std::string extension = target.extension().native();
  const std::size_t limit = core::output_target::name_limit(folder);
  for (int n = 2; n < 10000; ++n) {
    const auto name = core::output_target::name_beside(stem, fmt::format("_{}", n), extension, limit);
    if (!name) break;
    const fs::path to = folder.empty() ? fs::path(*name) : folder / *name;
    Hold hold;
    if (auto taken = hold.add(to); !taken) {
      if (!Hold::in_use(taken.error())) return core::fail(taken.error());
      log::info(kTarget, "另一個錄製正在寫入這個檔名，改用下一個", {log::field("path", to.string())});
      continue;
    }
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) continue;
    if (errno != ENOENT) return core::fail(EngineError::io_errno(errno));
    if (auto moved = core::output_target::rename_into_place(from, {to, std::nullopt}); !moved) {
      if (::lstat(to.c_str(), &st) == 0) continue;  // taken just now
      return core::fail(moved.error());
    }
    return to;
  }
  return core::fail(EngineError::io_errno(EEXIST));
}

// Finishes `written_at`, a recording that was to replace `target`, at its last whole fragment (never
// past what `record` says is on disk) and moves it to a name of its own; its journal, when it has one,
// goes then. Without a journal, a file that holds no whole fragment is not known to be a recording's
// and stays where it is (an error saying so).
core::Result<std::optional<Finished>> finish_beside(const fs::path& written_at, const fs::path& target,
                                                    journal::Journal* j) {
  std::uint64_t len = 0;
  auto fd = open_regular(written_at, O_RDWR, &len);
  if (!fd) return core::fail(fd.error());
  const auto record = j ? j->record() : std::nullopt;
  const std::uint64_t bound =
      record && *record != journal::kNothingToCut ? std::min(record->committed_len, len) : len;
  auto whole = scan::whole_fragments(fd->get(), bound);
  if (!whole) return core::fail(whole.error());
  if (whole->fragments == 0) {
    if (!j && len > 0) {
      return core::fail(EngineError::io(fmt::format("{} 不是可以收尾的錄製（沒有完整的分段），沒有改動它", shown(written_at))));
    }
    // Made for a recording that ended before its first fragment: nothing of the user's is in it.
    fd->reset();
    if (::unlink(written_at.c_str()) != 0 && errno != ENOENT) return core::fail(EngineError::io_errno(errno));
    if (j) (void)j->remove();
    log::info(kTarget, "刪除沒有任何分段的未完成錄製", {log::field("path", written_at.string())});
    return std::optional<Finished>{};
  }
  auto cut = end_at(fd->get(), whole->length);
  if (!cut) return core::fail(cut.error());
  fd->reset();
  auto moved = move_beside(written_at, target);
  if (!moved) return core::fail(moved.error());
  if (j) (void)j->remove();
  log::warn(kTarget, "上次取代檔案的錄製沒有完成：已收尾並另存，原來的檔案沒有改動",
            {log::field("path", moved->string()), log::field("replaces", target.string()),
             log::field("written_at", written_at.string()), log::field("dropped_bytes", *cut),
             log::field("segments", whole->fragments)});
  return std::optional<Finished>{Finished{*moved, target, written_at, *cut, whole->fragments}};
}

// Repairs what the locked journal `j` is about, its recording held.
core::Result<std::optional<Finished>> repair_locked(journal::Journal& j, const About& a, bool must_exist) {
  struct stat st {};
  if (::stat(a.recording.c_str(), &st) != 0) {
    const int err = errno;
    // Only a recording that is really gone lets its journal go; any other failure may pass by the
    // next start.
    if (err == ENOENT && !must_exist) {
      (void)j.remove();
      return std::optional<Finished>{};
    }
    return core::fail(EngineError::io_errno(err));
  }
  if (a.replaces) return finish_beside(a.recording, *a.replaces, &j);
  return repair_in_place(j, a.recording);
}

// Locks the journal at `journal`, holds its recording (unless `held` does) and repairs it.
core::Result<std::optional<Finished>> repair_journal(const fs::path& journal, bool must_exist, Hold* held) {
  auto locked = journal::Journal::lock(journal, false);
  if (!locked) return core::fail(locked.error());
  // Gone since it was looked for: its recording finished.
  if (!*locked) return std::optional<Finished>{};
  auto a = about(**locked);
  if (!a) return core::fail(a.error());
  Hold own;
  if (!held) {
    if (auto taken = own.add(a->recording); !taken) return core::fail(taken.error());
  }
  return repair_locked(**locked, *a, must_exist);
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

core::Result<std::optional<Finished>> repair(const fs::path& journal) { return repair_journal(journal, false, nullptr); }

core::Result<std::uint64_t> recover(const fs::path& path) {
  auto done = repair_journal(journal::journal_path(path), true, nullptr);
  if (!done) return core::fail(done.error());
  return *done ? (*done)->dropped_bytes : 0;
}

core::Result<std::optional<Finished>> finish_replacement(const fs::path& replacement, const fs::path& target,
                                                         Hold* held) {
  Hold own;
  if (!held) {
    for (const auto& path : {target, replacement}) {
      if (auto taken = own.add(path); !taken) return core::fail(taken.error());
    }
  }
  struct stat st {};
  if (::lstat(replacement.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<Finished>{};
    return core::fail(EngineError::io_errno(errno));
  }
  if (!S_ISREG(st.st_mode)) return core::fail(EngineError::io(fmt::format("{} 不是一般檔案", shown(replacement))));
  if (st.st_uid != ::geteuid()) return core::fail(core::output_target::not_yours(replacement, st.st_uid));
  auto locked = journal::Journal::lock(journal::journal_path(replacement), false);
  if (locked && *locked) return finish_beside(replacement, target, &**locked);
  // Something under the journal's name that is no journal is left alone; the recording is finished
  // from its own fragments, as one whose journal could not be made.
  if (locked || core::output_target::is_not_a_file(locked.error())) return finish_beside(replacement, target, nullptr);
  if (Hold::in_use(locked.error())) return core::fail(EngineError::io_errno(EWOULDBLOCK));
  return core::fail(locked.error());
}

std::optional<Finished> finish_own(const fs::path& target, Hold& held) {
  auto own = repair_journal(journal::journal_path(target), false, &held);
  if (own) return std::move(*own);
  // Something under the journal's name that is no journal is none of an earlier recording's.
  if (!core::output_target::is_not_a_file(own.error())) {
    log::warn(kTarget, "檔案旁的當機復原記錄無法處理，沒有改動它",
              {log::field("path", journal::journal_path(target).string()), log::field("error", own.error().to_string())});
  }
  return std::nullopt;
}

std::vector<Finished> repair_folder(const fs::path& folder) {
  const auto left = place::find_left(folder);
  std::vector<Finished> done;
  const auto take = [&](const fs::path& path, core::Result<std::optional<Finished>> repaired) {
    if (repaired) {
      if (*repaired) done.push_back(std::move(**repaired));
      return;
    }
    // A recording being written right now, or a file of another user: nothing to repair.
    if (Hold::in_use(repaired.error()) || core::output_target::is_not_yours(repaired.error())) {
      log::debug(kTarget, "略過正在寫入或不屬於這個使用者的錄製",
                 {log::field("path", path.string()), log::field("error", repaired.error().to_string())});
      return;
    }
    log::warn(kTarget, "修復失敗", {log::field("path", path.string()), log::field("error", repaired.error().to_string())});
  };
  for (const auto& journal : left.journals) take(journal, repair(journal));
  for (const auto& [beside, target] : left.replacements) take(beside, finish_replacement(beside, target));
  return done;
}

}  // namespace qor::mux::fmp4
