#include "qor-capture/x11/x11.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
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
#include <X11/extensions/XInput2.h>

// Xlib's default error handler (exported, declared only in its private header): it prints and exits.
extern "C" int _XDefaultError(Display*, XErrorEvent*);

namespace qor::capture::x11 {

struct Connection::State {
  Display* display = nullptr;
  std::string name;
  std::atomic<bool> lost{false};
  std::atomic<int> first_error{0};
  bool on_xinput_list = false;  // set once its first XInput call began
};

namespace {

constexpr std::string_view kLog = "qor_capture::x11";

// Every open connection of ours; the handlers look the failing display up here.
std::mutex g_mutex;
std::vector<Connection::State*>* g_states = new std::vector<Connection::State*>;  // never freed: handlers may run at exit
XErrorHandler g_previous_error = nullptr;
XIOErrorHandler g_previous_io = nullptr;

// XInput's library keeps one process-wide list of the displays it knows, unguarded, and frees it when
// the last of them closes. A display's first XInput call waits for the server's answers between
// reading that list and adding to it, so the close of another display in that time hands it a freed or
// null list. Those first calls and the closing of displays on the list are kept apart.
std::mutex g_xinput_list;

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
  if (t_opening) {
#if defined(__SANITIZE_ADDRESS__)
    // Left on purpose, as said above: a leak checker is told so, with all it holds.
    __lsan_ignore_object(display);
#endif
    siglongjmp(*t_opening, 1);
  }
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
  {
    std::unique_lock xinput(g_xinput_list, std::defer_lock);
    if (state_->on_xinput_list) xinput.lock();
    XCloseDisplay(state_->display);
  }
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

std::optional<int> Connection::raw_input_opcode() const {
  Display* d = state_->display;
  int major = 2;
  int minor = 2;
  {
    const std::lock_guard xinput(g_xinput_list);
    state_->on_xinput_list = true;
    if (XIQueryVersion(d, &major, &minor) != Success) return std::nullopt;
  }
  if (major < 2 || (major == 2 && minor < 1)) return std::nullopt;
  int opcode = 0;
  int event = 0;
  int error = 0;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) return std::nullopt;
  return opcode;
}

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
