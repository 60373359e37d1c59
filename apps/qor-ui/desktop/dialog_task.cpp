/*
 * Runs a file dialog as a background job and keeps the handle that can cancel it; closing or
 * destroying the task cancels first and then waits for the job.
 */
#include "qor-ui/desktop/dialog_task.hpp"

#include <utility>

namespace qor::ui::dialog_task {

DialogTask::~DialogTask() { close(); }

core::Result<void> DialogTask::open(Purpose purpose, std::vector<file_dialog::Argv> candidates,
                                    std::function<void()> answered) {
  auto cancel = std::make_shared<file_dialog::Cancel>();
  auto started = job_.start(
      "qor-dialog",
      [cancel, purpose, candidates = std::move(candidates)] {
        return Answer{purpose, file_dialog::run(candidates, cancel.get())};
      },
      std::move(answered));
  // Replaced only after a successful start, so a refused one leaves close with the earlier
  // dialog's handle.
  if (started) cancel_ = std::move(cancel);
  return started;
}

bool DialogTask::close() {
  if (cancel_) cancel_->cancel();
  return job_.wait();
}

}  // namespace qor::ui::dialog_task
