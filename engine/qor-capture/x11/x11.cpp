#include "qor-capture/x11/x11.hpp"

#include <setjmp.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "qor-core/log.hpp"

// Xlib last: its macros clash with other headers.
#include <X11/Xlib.h>

// Xlib's default error handler (exported, declared only in its private header): it prints and exits.
extern "C" int _XDefaultError(Display*, XErrorEvent*);

namespace qor::capture::x11 {

struct Connection::State {
  Display* display = nullptr;
  std::string name;
  std::atomic<bool> lost{false};
  std::atomic<int> first_error{0};
};

namespace {

constexpr std::string_view kLog = "qor_capture::x11";

// Every open connection of ours; the handlers look the failing display up here.
std::mutex g_mutex;
std::vector<Connection::State*>* g_states = new std::vector<Connection::State*>;  // never freed: handlers may run at exit
XErrorHandler g_previous_error = nullptr;
XIOErrorHandler g_previous_io = nullptr;

Connection::State* find_locked(Display* display) {
  const auto it = std::find_if(g_states->begin(), g_states->end(),
                               [display](const Connection::State* s) { return s->display == display; });
  return it == g_states->end() ? nullptr : *it;
}

int on_error(Display* display, XErrorEvent* event) {
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(g_mutex);
    if (auto* state = find_locked(display)) {
      int expected = 0;
      state->first_error.compare_exchange_strong(expected, event->error_code);
      log::trace(kLog, "X 錯誤", {log::field("code", static_cast<int>(event->error_code)),
                                  log::field("request", static_cast<int>(event->request_code))});
      return 0;
    }
    previous = g_previous_error;
  }
  // Xlib's own handler ends the process: a request on a window that has just gone must not end a
  // recording with it. A toolkit's handler (one that collects its errors) still gets them.
  if (previous && previous != _XDefaultError) return previous(display, event);
  log::warn(kLog, "X 錯誤（非本程式攔截的連線），略過", {log::field("code", static_cast<int>(event->error_code)),
                                                     log::field("request", static_cast<int>(event->request_code))});
  return 0;
}

// Set while this thread is inside XOpenDisplay: where its opening goes when the server is lost then.
thread_local sigjmp_buf* t_opening = nullptr;

int on_io_error(Display* display) {
  XIOErrorHandler previous = nullptr;
  {
    std::lock_guard lock(g_mutex);
    if (auto* state = find_locked(display)) {
      state->lost = true;
      return 0;
    }
    previous = g_previous_io;
  }
  // A connection this thread is still opening has no handle of ours yet, nor its own exit handler:
  // once this returns, Xlib's default one ends the process. The opening ends here instead, and the
  // connection is left as it is (its memory with it): nothing uses it again.
  if (t_opening) siglongjmp(*t_opening, 1);
  return previous ? previous(display) : 0;
}

// Xlib calls this instead of exit() for our connections once the server is gone.
void on_io_exit(Display*, void* data) { static_cast<Connection::State*>(data)->lost = true; }

// Other code (a GUI toolkit) may reset the process-wide error handler to Xlib's fatal default at any
// time, so ours is put back before each use. Xlib's own lock is never waited for while ours is held: a
// thread opening a connection holds Xlib's lock until the server answers, a server another of our threads
// may hold, and that thread's errors come to `on_error`, which takes ours.
void ensure_error_handler() {
  XErrorHandler previous = XSetErrorHandler(on_error);
  std::lock_guard lock(g_mutex);
  if (previous != on_error) g_previous_error = previous;
}

void install_io_handler_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XIOErrorHandler previous = XSetIOErrorHandler(on_io_error);
    std::lock_guard lock(g_mutex);
    g_previous_io = previous;
  });
}

}  // namespace

void install_error_handler() { ensure_error_handler(); }

Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    Connection gone(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Connection::~Connection() {
  if (!state_) return;
  ensure_error_handler();
  XCloseDisplay(state_->display);
  std::lock_guard lock(g_mutex);
  std::erase(*g_states, state_.get());
}

core::Result<Connection> Connection::open() {
  install_io_handler_once();
  ensure_error_handler();
  const char* env = std::getenv("DISPLAY");
  auto state = std::make_unique<State>();
  state->name = env ? env : "";
  sigjmp_buf opening;
  if (sigsetjmp(opening, 0) != 0) {
    t_opening = nullptr;
    return core::fail(core::EngineError::platform(
        0, fmt::format("X display \"{}\": the server connection was lost while it opened", state->name)));
  }
  t_opening = &opening;
  Display* display = XOpenDisplay(nullptr);
  t_opening = nullptr;
  if (!display) {
    return core::fail(core::EngineError::platform(0, fmt::format("cannot open X display \"{}\"", state->name)));
  }
  state->display = display;
  {
    std::lock_guard lock(g_mutex);
    g_states->push_back(state.get());
  }
  XSetIOErrorExitHandler(display, on_io_exit, state.get());
  return Connection(std::move(state));
}

_XDisplay* Connection::get() const { return state_->display; }
bool Connection::lost() const { return state_->lost; }
const std::string& Connection::name() const { return state_->name; }

ErrorTrap::ErrorTrap(const Connection& connection) : connection_(connection) {
  ensure_error_handler();
  connection_.state_->first_error = 0;
}

ErrorTrap::~ErrorTrap() = default;

int ErrorTrap::sync() {
  if (!connection_.lost()) XSync(connection_.get(), False);
  return error();
}

int ErrorTrap::error() const { return connection_.state_->first_error; }

core::EngineError ErrorTrap::to_error(std::string_view what) const {
  const int code = error();
  if (connection_.lost()) return core::EngineError::platform(0, fmt::format("{}: X server connection lost", what));
  char text[256] = {};
  XGetErrorText(connection_.get(), code, text, sizeof text);
  return core::EngineError::platform(code, fmt::format("{}: {}", what, text));
}

}  // namespace qor::capture::x11
