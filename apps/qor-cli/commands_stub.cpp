// Placeholder handlers until each command is written in its own module.

#include "qor-cli/commands.hpp"

namespace qor::cli {

namespace {
Outcome not_built() { return std::unexpected(CliError::msg("尚未實作")); }
}  // namespace

Outcome list_command(const ListArgs&) { return not_built(); }
Outcome record_command(const RecordArgs&) { return not_built(); }
Outcome audio_command(const AudioArgs&) { return not_built(); }
Outcome shot_command(const ShotArgs&) { return not_built(); }

}  // namespace qor::cli
