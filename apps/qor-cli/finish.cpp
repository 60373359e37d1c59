#include "qor-cli/finish.hpp"

#include <chrono>
#include <future>

#include <fmt/format.h>

#include "qor-cli/recording_common.hpp"
#include "qor-core/output_target.hpp"
#include "qor-mux/fmp4.hpp"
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

Outcome prepare_output(const std::filesystem::path& output) {
  if (auto ok = check_output(output); !ok) return ok;
  // What earlier recordings left in the folder this one writes in is finished first, as the desktop
  // program does in its folder at its start.
  const auto resolved = core::output_target::resolve_file(output);
  auto left = mux::fmp4::repair_folder((resolved ? resolved->path : output).parent_path());
  auto finished = mux::fmp4::prepare(output);
  if (!finished) return std::unexpected(CliError::msg(finished.error().to_string()));
  finished->insert(finished->begin(), std::make_move_iterator(left.begin()), std::make_move_iterator(left.end()));
  for (const auto& f : *finished) {
    if (f.replaced) {
      print(fmt::format("上次取代 {} 的錄製沒有正常結束：它已收尾到最後一個完整分段（{} 分段），存成 {}；{} 還是原來的檔案\n",
                        path_text(*f.replaced), f.segments, path_text(f.recording), path_text(*f.replaced)));
    } else {
      print(fmt::format("上次錄到 {} 的錄製沒有正常結束：已收尾到最後一個完整分段（{} 分段，捨棄結尾不完整的 {} 位元組）\n",
                        path_text(f.recording), f.segments, f.dropped_bytes));
    }
  }
  return {};
}

namespace {

// Where a recording written at `written_at` stays when the program ends before its finish.
std::string left_where(const std::filesystem::path& output, const std::filesystem::path& written_at) {
  const auto resolved = core::output_target::resolve_file(output);
  const auto target = resolved ? resolved->path : output;
  if (written_at == target) {
    return fmt::format("已錄下的完整分段留在 {}，下次再錄到這個檔案時會把它收尾", path_text(written_at));
  }
  return fmt::format("已錄下的完整分段留在 {}，{} 保持原樣；下次再錄到 {} 時會把它收尾並另存，告訴你存在哪裡",
                     path_text(written_at), path_text(target), path_text(target));
}

}  // namespace

std::string interrupt_notice(const std::filesystem::path& output, const std::filesystem::path& written_at) {
  return fmt::format("{}（立刻結束的話，{}）\n", kFinishingNotice, left_where(output, written_at));
}

LeftTexts left_texts(const std::filesystem::path& output, const std::filesystem::path& written_at) {
  return {"\n放棄收尾，立刻結束：還沒寫入任何內容，未產生檔案\n",
          fmt::format("\n放棄收尾，立刻結束：{}\n", left_where(output, written_at))};
}

void watch_recording_file(InterruptWatch& interrupt, const record::Recorder& recorder,
                          const std::filesystem::path& output, const std::filesystem::path& written_at) {
  auto texts = left_texts(output, written_at);
  interrupt.watch_file(recorder.file_stage(), std::move(texts.no_file), std::move(texts.writing));
}

std::optional<std::string> not_answering_line(const record::RecordingStatus& status) {
  if (status.not_answering.empty()) return std::nullopt;
  return fmt::format("停止時沒有回應：{}。檔案沒有等它，收在它停止回應前送來的內容",
                     fmt::join(status.not_answering, "、"));
}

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
