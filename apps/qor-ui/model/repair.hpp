#pragma once
// Crash repair at start: recordings left unfinished in the output folder are cut back to their last
// complete fragment, as their journals record it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "qor-ui/model/i18n.hpp"

namespace qor::ui::repair {

struct RepairTotals {
  std::uint32_t files = 0;          // recordings that were cut back
  std::uint64_t dropped_bytes = 0;  // bytes removed from their ends, summed
  bool operator==(const RepairTotals&) const = default;
};

// Repairs every "*.quorin-journal" directly in `folder`; a folder that cannot be listed is no repair.
// A journal still locked by a running recording, or one that cannot be read, stays for the next start.
RepairTotals repair_folder(const std::filesystem::path& folder);

// The warning toast text for `totals`; nothing when no file was cut back.
std::optional<std::string> toast_text(const RepairTotals& totals, i18n::Lang lang);

// Runs the repair of the output folder and returns the warning toast it calls for, if any.
std::optional<std::string> recover_unfinished_recordings(const std::filesystem::path& output_dir, i18n::Lang lang);

}  // namespace qor::ui::repair
