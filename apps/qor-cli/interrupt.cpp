#include "qor-cli/interrupt.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "qor-core/log.hpp"

namespace qor::cli {

namespace {

constexpr std::array<int, 2> kSignals = {SIGINT, SIGTERM};

// What the handler may touch: only async-signal-safe things.
std::atomic<int> g_write_fd{-1};
std::atomic<int> g_signals{0};
std::atomic<const char*> g_notice{nullptr};
std::atomic<std::size_t> g_notice_size{0};
// The recording a second signal leaves where it stands, and what it then says for each stage.
std::atomic<record::FileStage*> g_stage{nullptr};
std::atomic<const std::string*> g_no_file_text{nullptr};
std::atomic<const std::string*> g_writing_text{nullptr};
// Set once a stopped recording's watch is gone: its last line is said, and the exit status must be the
// one it told, whatever signal comes before the process ends.
std::atomic<bool> g_told{false};

void write_text(const char* text, std::size_t left) {
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

void write_notice() {
  const char* text = g_notice.load();
  write_text(text, text ? g_notice_size.load() : 0);
}

// A second signal: whether the program ends now. It does, saying where the recording stays, unless
// the end is moving files or is done, which the program then says itself.
bool leave_recording() {
  record::FileStage* stage = g_stage.load();
  if (!stage) return true;
  // Closed first: the recording's threads see it left at once, and what they would still print (a
  // failure in the log, the status line drawn again) must not come after the line that says where it is.
  log::close_console();
  const auto left = stage->abandon();
  if (!left) {
    log::reopen_console();
    return false;
  }
  const std::string* text = *left == record::FileStage::Stage::NoFile ? g_no_file_text.load() : g_writing_text.load();
  if (text) write_text(text->data(), text->size());
  return true;
}

void on_signal(int signo) {
  const int saved = errno;
  if (g_told.load()) return;
  if (g_signals.fetch_add(1) > 0) {
    if (!leave_recording()) {
      errno = saved;
      return;
    }
    // The second one: what the signal does without a handler, as soon as this handler returns.
    struct sigaction fallback{};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signo, &fallback, nullptr);
    raise(signo);
  } else if (const int fd = g_write_fd.load(); fd >= 0) {
    write_notice();
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

InterruptWatch::InterruptWatch(std::string_view notice) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  g_notice_size.store(notice.size());
  g_notice.store(notice.data());
  read_end_ = core::UniqueFd(fds[0]);
  write_end_ = core::UniqueFd(fds[1]);
  g_signals.store(0);
  g_told.store(false);
  g_write_fd.store(write_end_.get());
  struct sigaction action{};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    if (sigaction(kSignals[i], nullptr, &previous_[i]) != 0) continue;
    if (previous_[i].sa_handler == SIG_IGN) continue;
    caught_[i] = sigaction(kSignals[i], &action, nullptr) == 0;
  }
}

InterruptWatch::~InterruptWatch() {
  // After a stop was asked the program only says how it ended and exits: a further signal then would
  // end it by the signal after a line that said the recording was finished.
  if (requested()) g_told.store(true);
  for (std::size_t i = 0; i < kSignals.size(); ++i)
    if (caught_[i] && !g_told.load()) sigaction(kSignals[i], &previous_[i], nullptr);
  g_write_fd.store(-1);
  g_notice.store(nullptr);
  g_stage.store(nullptr);
  g_no_file_text.store(nullptr);
  g_writing_text.store(nullptr);
}

void InterruptWatch::watch_file(std::shared_ptr<record::FileStage> stage, std::string no_file, std::string writing) {
  // Kept here, where the handler finds them: the watch outlives every signal it takes.
  g_stage.store(nullptr);
  g_no_file_text.store(nullptr);
  g_writing_text.store(nullptr);
  stage_ = std::move(stage);
  no_file_text_ = std::move(no_file);
  writing_text_ = std::move(writing);
  g_no_file_text.store(&no_file_text_);
  g_writing_text.store(&writing_text_);
  g_stage.store(stage_.get());
}

void InterruptWatch::set_notice(std::string_view notice) const {
  // The handler reads the text, then its size: no text while both change.
  g_notice.store(nullptr);
  g_notice_size.store(notice.size());
  g_notice.store(notice.data());
}

bool InterruptWatch::requested() const { return g_signals.load() > 0; }

bool InterruptWatch::wait(std::chrono::milliseconds timeout) const {
  if (requested()) return true;
  // Without a pipe nothing is caught, and poll ignores the negative descriptor: a plain sleep.
  pollfd fd{read_end_ ? read_end_.get() : -1, POLLIN, 0};
  ::poll(&fd, 1, static_cast<int>(timeout.count()));
  return requested();
}

}  // namespace qor::cli
