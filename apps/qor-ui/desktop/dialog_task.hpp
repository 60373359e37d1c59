#pragma once
// A file dialog kept open on a worker of its own, so the program goes on (repaints, hotkeys, stopping a
// recording, the ending signals) while the user picks. The answer is taken on a later frame.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "qor-core/errors.hpp"
#include "qor-ui/desktop/file_dialog.hpp"
#include "qor-ui/desktop/worker_job.hpp"

namespace qor::ui::dialog_task {

// What the answer is for.
enum class Purpose : std::uint8_t { OutputFolder, WatermarkImage };

struct Answer {
  Purpose purpose = Purpose::OutputFolder;
  file_dialog::Answer answer;
};

// One dialog at a time. Used from the UI thread only; `answered` runs on the worker.
class DialogTask {
 public:
  DialogTask() = default;
  DialogTask(const DialogTask&) = delete;
  DialogTask& operator=(const DialogTask&) = delete;
  // Ends a dialog still open and waits for its worker.
  ~DialogTask();

  // Starts the helper on a worker; `answered` runs there once it has ended (a repaint request). Fails
  // when a dialog is open already or no thread could be made.
  core::Result<void> open(Purpose purpose, std::vector<file_dialog::Argv> candidates,
                          std::function<void()> answered);
  // From `open` until the answer has been taken.
  bool is_open() const { return job_.busy(); }
  // The answer once the helper has ended; the task is free again then.
  std::optional<Answer> take() { return job_.take(); }
  // Ends the helper under way (its answer is dropped) and waits for the worker; true when one was open.
  bool close();

 private:
  std::shared_ptr<file_dialog::Cancel> cancel_;
  worker_job::WorkerJob<Answer> job_;
};

}  // namespace qor::ui::dialog_task
