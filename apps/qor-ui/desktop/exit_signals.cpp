/*
 * Turns SIGTERM, SIGINT and SIGHUP into callback calls on an ordinary thread by way of a pipe. The
 * handler writes the signal number as one byte to the descriptor in a global atomic; the thread
 * blocks reading the other end. That descriptor and the dispositions are process-wide, so one
 * watch at a time can work.
 */
#include "qor-ui/desktop/exit_signals.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>

#include "qor-core/handle.hpp"
#include "qor-core/log.hpp"
#include "qor-core/thread.hpp"

namespace qor::ui::exit_signals {

namespace {

constexpr std::array<int, 3> kSignals = {SIGTERM, SIGINT, SIGHUP};
// No signal has number 0, so this byte cannot be mistaken for one; SIGTERM travels as 15.
constexpr unsigned char kStop = 0;

// The write end the handler uses; a handler may only touch async-signal-safe things.
std::atomic<int> g_write_fd{-1};

void on_signal(int signo) {
  // The write may change errno under the code that the signal interrupted.
  const int saved = errno;
  const int fd = g_write_fd.load();
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(signo);
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

struct Watch::State {
  core::UniqueFd read_end;
  core::UniqueFd write_end;
  std::array<struct sigaction, kSignals.size()> previous{};
  core::NamedThread thread;
};

Watch::Watch(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<Watch> Watch::start(std::function<void(int)> callback) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  auto state = std::make_unique<State>();
  state->read_end = core::UniqueFd(fds[0]);
  state->write_end = core::UniqueFd(fds[1]);
  // A full pipe must never block the handler; the signals already queued say enough.
  ::fcntl(state->write_end.get(), F_SETFL, O_NONBLOCK);
  // The thread holds the bare descriptor, so the state must outlive it: the destructor joins
  // before the pipe closes.
  auto thread = core::NamedThread::spawn("exit-signals", [fd = state->read_end.get(), callback = std::move(callback)] {
    for (;;) {
      unsigned char byte = kStop;
      const ssize_t n = ::read(fd, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1 || byte == kStop) return;
      log::info("Quorin", "收到結束訊號，照關閉主視窗的方式結束", {log::field("signal", static_cast<int>(byte))});
      callback(byte);
    }
  });
  if (!thread) return nullptr;
  state->thread = std::move(*thread);
  // Published before the handlers go in: a signal that finds -1 here is swallowed.
  g_write_fd.store(state->write_end.get());
  struct sigaction action{};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &action, &state->previous[i]);
  return std::unique_ptr<Watch>(new Watch(std::move(state)));
}

Watch::~Watch() {
  // Restored first, so a signal during the teardown meets its earlier disposition, not a handler
  // with nowhere to write.
  for (std::size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &state_->previous[i], nullptr);
  g_write_fd.store(-1);
  const unsigned char stop = kStop;
  while (::write(state_->write_end.get(), &stop, 1) < 0 && errno == EINTR) {}
  state_->thread.join();
}

}  // namespace qor::ui::exit_signals
