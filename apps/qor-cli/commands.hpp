#pragma once
// The handlers of the console commands; each runs on the main thread and returns success or the error to report.

#include "qor-cli/args.hpp"
#include "qor-cli/error.hpp"
#include "qor-cli/source.hpp"

namespace qor::cli {

// The commands that capture take what they use of the machine from `access` (the machine's own without it).
Outcome list_command(const ListArgs& args);
Outcome list_command(const ListArgs& args, const SourceAccess& access);
Outcome record_command(const RecordArgs& args);
Outcome record_command(const RecordArgs& args, const SourceAccess& access);
Outcome meter_command(const MeterArgs& args);
Outcome levels_command(const LevelsArgs& args);
Outcome audio_command(const AudioArgs& args);
Outcome frame_command(const FrameArgs& args);
Outcome shot_command(const ShotArgs& args);
Outcome shot_command(const ShotArgs& args, const SourceAccess& access);

}  // namespace qor::cli
