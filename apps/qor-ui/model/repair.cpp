#include "qor-ui/model/repair.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "qor-core/errors.hpp"
#include "qor-core/log.hpp"
#include "qor-core/output_target.hpp"
#include "qor-core/text.hpp"
#include "qor-mux/journal.hpp"

namespace qor::ui::repair {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "Quorin::app";
constexpr std::string_view kJournalExtension = ".quorin-journal";

void log_failure(const fs::path& recording, const core::EngineError& error) {
  log::warn(kTarget, "修復失敗", {log::field("path", recording.string()), log::field("error", error.to_string())});
}

bool is_there(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

void count(RepairTotals& totals, mux::fmp4::Finished done) {
  if (done.replaced) {
    totals.kept_beside.push_back(std::move(done));
  } else {
    ++totals.files;
    totals.dropped_bytes += done.dropped_bytes;
  }
}

// Repairs the recording of one journal.
void repair_one(const fs::path& journal, RepairTotals& totals) {
  auto done = mux::fmp4::repair(journal);
  if (done) {
    if (*done) count(totals, std::move(**done));
    return;
  }
  // The recording the journal is named after (its names may say more once it is locked).
  const fs::path recording = fs::path(journal).replace_extension();
  // A recording that has not made its file yet holds its journal's lock, and keeps it, unreported.
  if (core::output_target::Hold::in_use(done.error()) && !is_there(recording)) return;
  log_failure(recording, done.error());
}

}  // namespace

RepairTotals repair_folder(const fs::path& folder) {
  RepairTotals totals;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return totals;
  // Listed first: the repair renames and deletes in the folder.
  std::vector<fs::path> journals;
  std::vector<fs::path> files;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    std::error_code type_ec;
    const bool regular = it->is_regular_file(type_ec);
    if (path.extension().native() != kJournalExtension) {
      if (regular) files.push_back(path);
      continue;
    }
    // A FIFO, a device or a folder under a journal's name is none of ours: neither read (a FIFO would
    // hold the start-up forever) nor deleted.
    if (!regular) {
      log::warn(kTarget, "略過不是一般檔案的當機復原記錄", {log::field("path", path.string())});
      continue;
    }
    journals.push_back(path);
  }
  for (const auto& journal : journals) repair_one(journal, totals);
  // What a replace cut short left beside a file without a journal (one that could not be made).
  for (const auto& file : files) {
    const auto beside = mux::fmp4::replacement_path(file);
    if (!beside || !is_there(*beside) || is_there(mux::journal::journal_path(*beside))) continue;
    auto done = mux::fmp4::finish_replacement(*beside, file);
    if (!done) {
      if (!core::output_target::Hold::in_use(done.error())) log_failure(*beside, done.error());
      continue;
    }
    if (*done) count(totals, std::move(**done));
  }
  return totals;
}

std::optional<std::string> toast_text(const RepairTotals& totals, i18n::Lang lang) {
  std::vector<std::string> lines;
  if (totals.files > 0) {
    lines.push_back(fmt::format("{}（{} 個檔案，捨棄 {}）", i18n::tr(lang, Text::RecordingRepaired), totals.files,
                                i18n::size_text(totals.dropped_bytes)));
  }
  for (const auto& kept : totals.kept_beside) {
    const std::string replaced = core::to_utf8_lossy(kept.replaced->filename().native());
    const std::string now = core::to_utf8_lossy(kept.recording.filename().native());
    lines.push_back(lang == i18n::Lang::ZhHant
                        ? fmt::format("上次取代 {} 的錄影沒有正常結束，已收尾另存成 {}；{} 還是原來的檔案", replaced, now, replaced)
                        : fmt::format("A recording that was replacing {} did not finish: it was saved as {}, and {} is "
                                      "unchanged",
                                      replaced, now, replaced));
  }
  if (lines.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::optional<std::string> recover_unfinished_recordings(const fs::path& output_dir, i18n::Lang lang) {
  return toast_text(repair_folder(output_dir), lang);
}

}  // namespace qor::ui::repair
