#pragma once
// Crash repair at start: recordings left unfinished in the output folder are cut back to their last
// complete fragment, as their journals record it; a recording cut short while it replaced a file is
// finished and kept under a name of its own beside that file, and the user is told where.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qor-mux/fmp4_repair.hpp"
#include "qor-ui/model/i18n.hpp"

namespace qor::ui::repair {

struct RepairTotals {
  RepairTotals(std::uint32_t files = 0, std::uint64_t dropped_bytes = 0, std::vector<mux::fmp4::Finished> kept_beside = {})
      : files(files), dropped_bytes(dropped_bytes), kept_beside(std::move(kept_beside)) {}

  std::uint32_t files = 0;          // recordings that were cut back
  std::uint64_t dropped_bytes = 0;  // bytes removed from their ends, summed
  // Recordings cut short while they replaced a file: each finished at its last whole fragment and kept
  // under a name of its own beside the file, which stayed as it was.
  std::vector<mux::fmp4::Finished> kept_beside;
  bool operator==(const RepairTotals&) const = default;
};

// Repairs what earlier recordings left directly in `folder` (see `mux::fmp4::repair_folder`); a folder
// that cannot be listed is no repair. A recording being written now, or one that cannot be read, stays
// for the next start.
RepairTotals repair_folder(const std::filesystem::path& folder);

// The warning toast text for `totals`, one line for the recordings cut back and one for each recording
// kept beside the file it was to replace (where it is now); nothing when there is nothing to tell.
std::optional<std::string> toast_text(const RepairTotals& totals, i18n::Lang lang);

// Runs the repair of the output folder and returns the warning toast it calls for, if any.
std::optional<std::string> recover_unfinished_recordings(const std::filesystem::path& output_dir, i18n::Lang lang);

}  // namespace qor::ui::repair
