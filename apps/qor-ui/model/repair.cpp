#include "qor-ui/model/repair.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "qor-core/errors.hpp"
#include "qor-core/log.hpp"
#include "qor-mux/fmp4.hpp"
#include "qor-mux/journal.hpp"

namespace qor::ui::repair {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "Quorin::app";
constexpr std::string_view kJournalExtension = ".quorin-journal";

void log_failure(const fs::path& recording, const core::EngineError& error) {
  log::warn(kTarget, "修復失敗", {log::field("path", recording.string()), log::field("error", error.to_string())});
}

// Repairs one recording; returns the bytes cut off (0 when nothing had to go or the repair failed).
std::uint64_t repair_one(const fs::path& journal) {
  const fs::path recording = fs::path(journal).replace_extension();
  struct stat st {};
  if (::stat(recording.c_str(), &st) != 0) {
    // Only a recording that is really gone lets its journal go; any other failure may pass by the
    // next start.
    // A recording that has not made its file yet holds the journal's lock, and keeps it.
    if (errno == ENOENT) {
      (void)mux::journal::remove_unheld(recording);
    } else {
      log_failure(recording, core::EngineError::io_errno(errno));
    }
    return 0;
  }
  auto record = mux::journal::read(recording);
  if (!record) {
    log_failure(recording, record.error());
    return 0;
  }
  if (!*record) return 0;
  auto dropped = mux::fmp4::recover(recording, **record);
  if (!dropped) {
    log_failure(recording, dropped.error());
    return 0;
  }
  return *dropped;
}

}  // namespace

RepairTotals repair_folder(const fs::path& folder) {
  RepairTotals totals;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return totals;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (path.extension().native() != kJournalExtension) continue;
    // A FIFO, a device or a folder under a journal's name is none of ours: neither read (a FIFO would
    // hold the start-up forever) nor deleted.
    if (std::error_code type_ec; !it->is_regular_file(type_ec)) {
      log::warn(kTarget, "略過不是一般檔案的當機復原記錄", {log::field("path", path.string())});
      continue;
    }
    const std::uint64_t dropped = repair_one(path);
    if (dropped > 0) {
      ++totals.files;
      totals.dropped_bytes += dropped;
    }
  }
  return totals;
}

std::optional<std::string> toast_text(const RepairTotals& totals, i18n::Lang lang) {
  if (totals.files == 0) return std::nullopt;
  return fmt::format("{}（{} 個檔案，捨棄 {}）", i18n::tr(lang, Text::RecordingRepaired), totals.files, i18n::size_text(totals.dropped_bytes));
}

std::optional<std::string> recover_unfinished_recordings(const fs::path& output_dir, i18n::Lang lang) {
  return toast_text(repair_folder(output_dir), lang);
}

}  // namespace qor::ui::repair
