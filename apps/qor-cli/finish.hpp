#pragma once
// The end of a console recording: the stop, shown on the status line while it runs, and what the
// finish could not clear away beside the file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qor-cli/interrupt.hpp"
#include "qor-record/recorder.hpp"

namespace qor::cli {

// Printed the moment the first Ctrl+C or SIGTERM comes, before anything else can hold it up: finishing
// takes seconds on a busy machine, and a user who sees no answer presses Ctrl+C again.
inline constexpr std::string_view kFinishingNotice =
    "\n收到中斷：正在收尾，把已錄下的內容寫進檔案……再按一次 Ctrl+C 會放棄收尾，立刻結束\n";

// Stops `recorder` on a thread of its own and, until the stop has returned, rewrites the status line
// with the finishing and what is on disk so far.
core::Result<mux::fmp4::FinishSummary> stop_showing_progress(record::Recorder& recorder,
                                                             const InterruptWatch& interrupt);

// The line after the summary when the system sound began late (the sound server sent nothing before,
// so the file starts with silence there); nothing otherwise.
std::optional<std::string> late_sound_line(const record::RecordingStatus& status);

// The journal beside a finished `output` is normally gone. One still there (a folder that lets nothing
// be deleted) is removed once more; when that fails too, the lines that tell the user the file is
// whole and the journal stays, else nothing.
std::optional<std::string> leftover_journal_note(const std::filesystem::path& output);

}  // namespace qor::cli
