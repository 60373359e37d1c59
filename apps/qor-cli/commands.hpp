#pragma once
// The handlers of the console commands; each runs on the main thread and returns success or the error to report.

#include "qor-cli/args.hpp"
#include "qor-cli/error.hpp"

namespace qor::cli {

Outcome list_command(const ListArgs& args);
Outcome record_command(const RecordArgs& args);
Outcome meter_command(const MeterArgs& args);
Outcome levels_command(const LevelsArgs& args);
Outcome audio_command(const AudioArgs& args);
Outcome frame_command(const FrameArgs& args);
Outcome shot_command(const ShotArgs& args);

}  // namespace qor::cli
