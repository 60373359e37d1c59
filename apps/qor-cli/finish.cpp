#include "qor-cli/finish.hpp"

#include <chrono>
#include <future>

#include <fmt/format.h>

#include "qor-cli/recording_common.hpp"
#include "qor-core/output_target.hpp"
#include "qor-mux/journal.hpp"

namespace qor::cli {

namespace {

using namespace std::chrono_literals;
using StopResult = core::Result<mux::fmp4::FinishSummary>;

void show_finishing(const record::RecordingStatus& st) {
  print(fmt::format("\r收尾中  {}  落盤 {:.1f} MB  分段 {}   ", clock_text(st.elapsed),
                    static_cast<double>(st.bytes_written) / 1048576.0, st.segments));
}

}  // namespace

StopResult stop_showing_progress(record::Recorder& recorder, const InterruptWatch& interrupt) {
  std::packaged_task<StopResult()> stop([&recorder] { return recorder.stop(); });
  auto result = stop.get_future();
  // The stopping thread takes no interrupt: the second one must reach the handler on this thread.
  auto thread = interrupt.shielded([&] { return core::NamedThread::spawn("qor-cli-stop", [&stop] { stop(); }); });
  if (!thread) {
    show_finishing(recorder.status());
    stop();
    return result.get();
  }
  do {
    show_finishing(recorder.status());
  } while (result.wait_for(200ms) != std::future_status::ready);
  thread->join();
  return result.get();
}

std::optional<std::string> late_sound_line(const record::RecordingStatus& status) {
  if (!status.system_sound_late) return std::nullopt;
  return fmt::format("系統音效晚了 {:.2f} 秒才開始：音訊伺服器在那之前沒有送來任何聲音，檔案開頭這段是靜音\n",
                     static_cast<double>(status.system_sound_late->count()) / 1000.0);
}

std::optional<std::string> leftover_journal_note(const std::filesystem::path& output) {
  // The journal lies beside the file written: where a link at the output path leads.
  const auto resolved = core::output_target::resolve_file(output);
  const auto recording = resolved ? resolved->path : output;
  // Only under its lock: a journal that another recording of the same file holds is that recording's.
  const auto removed = mux::journal::remove_unheld(recording);
  if (removed) return std::nullopt;
  return fmt::format(
      "檔案已完整寫好，但旁邊的當機復原記錄刪不掉（{}）：{}\n這份記錄不影響檔案，Quorin 啟動時的修復也不會改動它；可以自行刪除\n",
      removed.error().to_string(), path_text(mux::journal::journal_path(recording)));
}

}  // namespace qor::cli
