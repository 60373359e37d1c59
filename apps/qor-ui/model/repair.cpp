/*
 * Sorts what the mux repair finished into two groups and words the result for the user. Recordings
 * cut back in place are only counted and summed, while those that were replacing a file keep their
 * full entries, since the message names both files. The start-up call chains the two steps and
 * yields no text when both groups are empty.
 */
#include "qor-ui/model/repair.hpp"


#include <fmt/format.h>

#include "qor-core/text.hpp"

namespace qor::ui::repair {

namespace fs = std::filesystem;

RepairTotals repair_folder(const fs::path& folder) {
  RepairTotals totals;
  for (auto& done : mux::fmp4::repair_folder(folder)) {
    if (done.replaced) {
      totals.kept_beside.push_back(std::move(done));
    } else {
      ++totals.files;
      totals.dropped_bytes += done.dropped_bytes;
    }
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
    // Relies on `replaced` being set, which repair_folder ensures by putting just such entries in
    // this list; dereferencing an empty one would be undefined.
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
