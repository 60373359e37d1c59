#pragma once
// The ends of a console recording: before it, what earlier recordings of the same file left unfinished;
// the stop, shown on the status line while it runs; and what the finish could not clear away beside
// the file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qor-cli/error.hpp"
#include "qor-cli/interrupt.hpp"
#include "qor-record/recorder.hpp"

namespace qor::cli {

// Printed the moment the first Ctrl+C or SIGTERM comes, before anything else can hold it up: finishing
// takes seconds on a busy machine, and a user who sees no answer presses Ctrl+C again.
inline constexpr std::string_view kFinishingNotice =
    "\n收到中斷：正在收尾，把已錄下的內容寫進檔案……再按一次 Ctrl+C 會放棄收尾，立刻結束\n";

// Before a recording at `output` starts, and before anything is printed for it: refuses, with the
// reason, a path that is no regular file, one that another recording writes, and a name that leaves no
// room for what the recording writes beside it; then finishes what earlier recordings of the same file
// left unfinished (one that was killed, and one cut short while it replaced the file) and says where
// each of them is now.
Outcome prepare_output(const std::filesystem::path& output);

// What the first Ctrl+C prints during a recording at `output` that writes into `written_at` until it
// finishes (`mux::fmp4::written_at`, taken before the start): the finishing notice, then where a second
// Ctrl+C, which ends the program at once, leaves what was recorded.
std::string interrupt_notice(const std::filesystem::path& output, const std::filesystem::path& written_at);

// What a second Ctrl+C prints as it ends the program, for where it leaves the recording: before
// anything was written, and while the file is written at `written_at` (as for interrupt_notice).
struct LeftTexts {
  std::string no_file;
  std::string writing;
};
LeftTexts left_texts(const std::filesystem::path& output, const std::filesystem::path& written_at);

// Makes a second Ctrl+C or SIGTERM during `recorder`'s recording at `output` say where it leaves it.
void watch_recording_file(InterruptWatch& interrupt, const record::Recorder& recorder,
                          const std::filesystem::path& output, const std::filesystem::path& written_at);

// The line (without its end) that names the sources that did not answer the stop (the file was finished without what
// they still held); nothing when every source answered.
std::optional<std::string> not_answering_line(const record::RecordingStatus& status);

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
