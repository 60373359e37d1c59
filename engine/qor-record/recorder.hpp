#pragma once
// One running recording: start validates and starts the threads, status reports, stop finishes in order.

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "qor-core/config.hpp"
#include "qor-core/thread.hpp"
#include "qor-mux/fmp4.hpp"
#include "qor-record/file_stage.hpp"
#include "qor-record/messages.hpp"
#include "qor-record/shared.hpp"

namespace qor::record {

// A recording's thread that takes from a source (a picture source, a sound device, the mix).
struct CaptureThread {
  core::NamedThread thread;
  std::string source;  // what the status names when the thread does not answer
};

class Recorder {
 public:
  // Checks the configuration, creates the output folder and starts the recording's threads. With a
  // picture to record, the start waits for its source to open (first_picture::open_limit: seconds, as a
  // busy display server may take them) and then for the source's first live picture (first_picture::
  // wait_limit from the opening: a second for a local source, longer for a screen-cast stream); it fails
  // naming the step that did not answer, or at once with the source's own reason when it cannot open.
  // `on_picture_wait` runs, on this thread, once that wait has lasted long enough for a user to notice.
  // `cancel` calls the start off: it then ends at once with first_picture::stopped_before_start() and
  // makes no file.
  static core::Result<Recorder> start(core::RecordConfig config, std::function<void()> on_picture_wait = {},
                                      std::stop_token cancel = {});

  Recorder(Recorder&&) noexcept;
  Recorder& operator=(Recorder&&) noexcept;
  // A recorder that was not stopped is stopped here (with a warning); results are discarded.
  ~Recorder();

  RecordingStatus status() const;
  // The recording's start instant: every track begins there.
  std::chrono::steady_clock::time_point started_at() const;
  void set_mic_muted(bool muted);
  // Ends the recording `length` after its start instant: its picture and its sound stop there, however
  // late `stop` follows (a stop before then ends it at the stop). Neither waits nor stops the threads.
  void end_after(std::chrono::nanoseconds length);
  // Ends the recording and finishes its file; the file's summary (empty without a file) or the writer's
  // error. Bounded: a capture thread still waiting kStopAnswer after the stop in a call of its source
  // that does not return (a stopped display server) is left behind, the file is finished without it,
  // and the status names its source (RecordingStatus::not_answering). One that is working, however
  // slowly a busy machine lets it (an encoder emptying itself, the mix), is waited for up to
  // kWorkingEnd. Later calls change nothing and give the same answer.
  core::Result<mux::fmp4::FinishSummary> stop();

  // How long after a stop a capture thread may wait on its source, and by when, with such a source, the
  // whole end is over: the file finished and every thread ended or left behind (the process's exit waits
  // for those no longer). The most a working thread is waited for, should one never end.
  static constexpr std::chrono::milliseconds kStopAnswer{1000};
  static constexpr std::chrono::milliseconds kEndBound{2000};
  static constexpr std::chrono::milliseconds kWorkingEnd{15000};

  // Where the file stands, for a program that ends at once to say where the recording is; it lives as
  // long as its last holder.
  std::shared_ptr<FileStage> file_stage() const { return file_stage_; }

  TrackControl& system_control() { return shared_->system_control; }
  TrackControl& mic_control() { return shared_->mic_control; }
  bool stop_requested() const { return shared_->stop_requested(); }

 private:
  Recorder() = default;
  void abandon();
  // Joins the capture threads, leaving behind, within the end's bound from `asked`, those that do not
  // answer; the writer then ends without waiting for them.
  void end_capture(std::chrono::steady_clock::time_point asked);
  // Ends the threads of a start that cannot go on; no file is made. Those that do not end soon (at once,
  // when the start was `called_off`) finish by themselves (core::NamedThread::linger).
  void give_up(bool called_off);

  std::vector<CaptureThread> capture_threads_;
  SharedPtr shared_;
  // Lets the writer end without the capture threads left behind.
  SenderCut<WriterMsg> writer_cut_;
  std::shared_ptr<FileStage> file_stage_ = std::make_shared<FileStage>();
  struct WriterHandle;
  std::unique_ptr<WriterHandle> writer_;
  std::optional<core::Result<mux::fmp4::FinishSummary>> stopped_;
  std::int64_t start_time_ = 0;  // the start instant on the engine clock, 100-ns units
};

// The status's source label for a target (or the sound-only label).
std::string source_label(const std::optional<core::CaptureTarget>& target, const std::string& audio_only_label);

}  // namespace qor::record
