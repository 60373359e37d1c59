#pragma once
// A bound on a whole test, for the waits no step of it can bound itself: an X request held by a server
// that another client has grabbed, a child that does not go. Past its limit the watchdog prints what it
// sees, then runs the rescue (killing the program, whose end lets go of whatever it held), so the test's
// own checks fail with their messages; a test still stuck after that ends the process with the report.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace qor::ui::testing {

class TestWatchdog {
 public:
  // `report`: what to print about the stalled test; `rescue`: what may free it; `last_resort`: run before
  // the process ends, so nothing the test started is left behind.
  TestWatchdog(std::chrono::milliseconds limit, std::chrono::milliseconds grace, std::function<std::string()> report,
               std::function<void()> rescue, std::function<void()> last_resort)
      : thread_([this, limit, grace, report = std::move(report), rescue = std::move(rescue),
                 last_resort = std::move(last_resort)] {
          if (wait(limit)) return;
          std::fprintf(stderr, "\nthe test has run %lld s, past its bound; killing the program. %s\n",
                       static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(limit).count()),
                       report().c_str());
          std::fflush(stderr);
          rescue();
          if (wait(grace)) return;
          std::fprintf(stderr, "the test is still stuck %lld s later: ending the test run. %s\n",
                       static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(grace).count()),
                       report().c_str());
          std::fflush(stderr);
          last_resort();
          std::_Exit(124);
        }) {}

  ~TestWatchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();  // it returns at once once told
  }
  TestWatchdog(const TestWatchdog&) = delete;
  TestWatchdog& operator=(const TestWatchdog&) = delete;

 private:
  // True when the test ended within `span`.
  bool wait(std::chrono::milliseconds span) {
    std::unique_lock lock(mu_);
    return done_cv_.wait_for(lock, span, [this] { return done_; });
  }

  std::mutex mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;  // last: it starts once the members it uses exist
};

}  // namespace qor::ui::testing
