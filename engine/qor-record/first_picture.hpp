#pragma once
// The start's wait for a live picture: a recording begins with what its source shows, never with a
// picture held while the source was still starting. The video thread opens the source, takes its first
// picture and says so at each step; the start takes the recording's start instant only then, or ends
// naming the step that did not answer.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>

#include "qor-capture/source.hpp"
#include "qor-core/config.hpp"
#include "qor-core/errors.hpp"
#include "qor-record/shared.hpp"

namespace qor::record::first_picture {

// Why a start found no picture (a minimized window, a display that does not compose).
inline constexpr std::string_view kNoPicture =
    "等不到畫面。來源可能沒有在合成 —— 遠端桌面或虛擬顯示器工作階段分離時會出現這種情況，請確認顯示器仍連接；"
    "視窗來源則請確認視窗沒有被最小化";
core::EngineError no_picture();
bool is_no_picture(const core::EngineError& error);

// A start its caller called off (Ctrl+C, Stop, closing the window) before the recording began: no file.
inline constexpr std::string_view kStoppedBeforeStart = "錄製在開始前就被停止了，未產生檔案";
core::EngineError stopped_before_start();
bool is_stopped_before_start(const core::EngineError& error);

// A source that did not open within `limit` (a display server or desktop that did not answer).
core::EngineError not_opened(std::chrono::milliseconds limit);
bool is_not_opened(const core::EngineError& error);

// A source that answered no call for `limit` while the start waited for its first picture (a display
// server stopped or busy for that long).
core::EngineError not_answering(std::chrono::milliseconds limit);
bool is_not_answering(const core::EngineError& error);

// How long a start gives its source to open. A display server or desktop that is busy answers in its own
// time: seconds, on a loaded machine, for a local screen too.
std::chrono::milliseconds open_limit(const core::CaptureTarget& target);
// How long a start waits for the first picture of a source that is open. A screen-cast stream comes up
// in the desktop's own time, seconds on a busy machine; a local screen, window or pattern gives one at
// once or never.
std::chrono::milliseconds wait_limit(const core::CaptureTarget& target);

// The first frame with content: frames of size 0 (a minimized window) do not count. `Other` kNoPicture
// once `limit` has passed without one, or as soon as `stop` is raised; a source that is gone says so.
core::Result<capture::source::CapturedFrame> take(capture::source::CaptureSource& source,
                                                  std::chrono::nanoseconds limit, const std::atomic<bool>& stop);

// The video thread's word to the start: the source is open, then the first picture is in, or why none
// will come. The first word counts.
class Signal {
 public:
  using Clock = std::chrono::steady_clock;

  // The source is open: its first picture is due from now.
  void opened();
  void report(core::Status outcome);
  // When the source opened, once it has by `until`; nothing when it has not (or a word came first).
  std::optional<Clock::time_point> wait_opened(Clock::time_point until);
  // The word, once given within `limit` (or by `until`).
  std::optional<core::Status> wait(std::chrono::nanoseconds limit);
  std::optional<core::Status> wait_until(Clock::time_point until);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> opened_;
  std::optional<core::Status> outcome_;
};

// The video thread's side of the start: takes the first picture within `limit`, tells `signal` (the
// picture is in, or why none came) and then waits for the start instant the start fixes after it.
struct Begun {
  capture::source::CapturedFrame picture;
  std::int64_t start_time = 0;  // engine clock, 100-ns units
};
core::Result<Begun> begin(capture::source::CaptureSource& source, Signal& signal, RecorderShared& shared,
                          std::chrono::nanoseconds limit);

}  // namespace qor::record::first_picture
