/*
 * Holds the conversation with the screen-cast portal on a thread of its own. `launch` starts that
 * thread and blocks on a promise while the thread opens the bus, creates a session, selects
 * sources, shows the dialog and fetches the PipeWire descriptor. Once the promise is set, the same
 * thread keeps serving the bus so that a `Closed` signal is noticed, until the destructor stops
 * and joins it. Each portal call goes through `ask`, which pairs the call with its later
 * `Response` signal. Other threads reach the worker only through atomic flags and an eventfd that
 * wakes its waits.
 */
#include "qor-capture/wayland/portal_screencast.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>

#include <fmt/format.h>
#include <systemd/sd-bus.h>

#include "qor-capture/wayland/portal_bus.hpp"
#include "qor-capture/wayland/portal_protocol.hpp"
#include "qor-core/handle.hpp"
#include "qor-core/log.hpp"
#include "qor-core/thread.hpp"

namespace qor::capture::portal_screencast {
namespace {

constexpr std::string_view kLog = "qor_capture::portal_screencast";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequestIface = "org.freedesktop.portal.Request";
constexpr const char* kSessionIface = "org.freedesktop.portal.Session";

using portal_bus::Bus;
using portal_bus::BusError;
using portal_bus::Message;
using portal_bus::next_token;
using portal_bus::kCloseTimeoutUs;
using portal_bus::now_us;
using portal_bus::read_dict;
using portal_bus::sent_by;
using portal_bus::Slot;
using portal_protocol::error_for;

// A call's failure: no portal when the bus says nobody answers for it, else what `otherwise` says.
core::EngineError call_error(const BusError& error, int r, Failure otherwise) {
  // A failure with no D-Bus error set, such as a local errno, has no name to look at and takes
  // `otherwise`.
  if (sd_bus_error_is_set(&error.e) && portal_protocol::means_no_portal(error.e.name)) {
    return error_for(Failure::NoPortal, error.text(r));
  }
  return error_for(otherwise, error.text(r));
}

// sd-bus returns negative errno values, hence the sign change.
core::EngineError message_error(int r) { return error_for(Failure::Other, fmt::format("D-Bus message: {}", std::strerror(-r))); }

int read_pair(sd_bus_message* m, std::int32_t& a, std::int32_t& b) { return sd_bus_message_read(m, "(ii)", &a, &b); }

// The bus, its slots and the paths belong to the worker thread. The stream's details are written
// there before the promise is set, and the caller reads them after `launch` has returned, so they
// need no lock.
class PortalSession final : public Session {
 public:
  PortalSession() = default;
  ~PortalSession() override {
    // The flag comes before the wake, so that the woken worker finds it set. The descriptor is
    // closed only after the join, because the worker waits on it until then.
    stopping_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  core::Status launch(const Request& request, std::stop_token cancel) {
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) return core::fail(core::EngineError::io_errno(errno));
    std::promise<core::Status> started;
    auto result = started.get_future();
    // With a stop already requested the callback runs right here, before the thread exists, and
    // `start_flow` then sees the flag first thing. The callback is unregistered when `launch`
    // returns, so a later stop request does not reach a running session.
    std::stop_callback on_cancel(cancel, [this] {
      cancelled_ = true;
      wake();
    });
    // The request is copied into the thread, while the promise stays in this frame, which
    // `result.get()` holds until the worker has answered.
    auto thread = core::NamedThread::spawn("qor-portal", [this, request, &started] { run(request, started); });
    if (!thread) return core::fail(thread.error());
    thread_ = std::move(*thread);
    return result.get();
  }

  std::uint32_t node_id() const override { return node_id_; }
  std::optional<core::Size> size() const override { return size_; }
  std::optional<core::Rect> monitor_rect() const override {
    // Both parts are needed: a stream reported with a size but no position has no rectangle.
    if (!size_ || !position_) return std::nullopt;
    return core::Rect{position_->first, position_->second, size_->width, size_->height};
  }
  SourceType source_type() const override { return source_type_; }
  // False too when no cursor mode was asked for, as `cursor_mode_` is then 0.
  bool cursor_as_metadata() const override { return cursor_mode_ == portal_protocol::kCursorMetadata; }
  const std::string& restore_token() const override { return restore_token_; }
  int take_pipewire_fd() override { return fd_.release(); }
  bool closed() const override { return closed_; }
  void on_closed(std::function<void()> callback) override {
    {
      // The check and the store share one lock with `mark_closed`, so a callback is either stored
      // in time to be taken there or run below. It runs outside the lock, since one that calls
      // `on_closed` again would otherwise deadlock.
      std::lock_guard lock(mu_);
      if (!closed_) {
        on_closed_ = std::move(callback);
        return;
      }
    }
    if (callback) callback();
  }

 private:
  void wake() {
    if (wake_fd_ < 0) return;
    // The result of the write is ignored: it can only be refused for a full counter, and then the
    // descriptor is readable anyway.
    const std::uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
  }

  // The worker's whole life. A failed start takes the same way out as a finished session, so a
  // session the portal had already created is closed as well. The closing call needs the bus, and
  // the slot belongs to it, so the bus goes last.
  void run(const Request& request, std::promise<core::Status>& started) {
    auto flow = start_flow(request);
    if (flow) log_started();
    const bool ok = flow.has_value();
    // The starter may go as soon as it has the answer: nothing of it is touched after this.
    started.set_value(std::move(flow));
    if (ok) serve();
    close_session();
    closed_slot_.reset();
    bus_.reset();
  }

  core::Status start_flow(const Request& request) {
    // Covers a stop requested before the thread ran; no bus is opened then.
    if (cancelled_) return core::fail(error_for(Failure::Cancelled));
    sd_bus* bus = nullptr;
    if (const int r = sd_bus_open_user(&bus); r < 0) {
      return core::fail(error_for(Failure::NoPortal, fmt::format("no session bus: {}", std::strerror(-r))));
    }
    bus_.reset(bus);
    const char* unique = nullptr;
    if (const int r = sd_bus_get_unique_name(bus, &unique); r < 0) return core::fail(message_error(r));
    unique_name_ = unique;

    std::uint32_t version = 0;
    std::uint32_t types = 0;
    std::uint32_t cursors = 0;
    // Read first because later steps depend on it: cursor modes need version 2, and the
    // persistence options version 4.
    if (auto s = property("version", version); !s) return s;
    // The portal is running now (the call above started it when the bus starts services): only its
    // unique name may answer our requests or close our session.
    if (const int r = portal_bus::name_owner(bus, portal_protocol::kPortalName, wake_fd_, give_up(), portal_owner_); r < 0) {
      // A cancel also makes the lookup fail, so it is told apart before the failure is blamed on a
      // missing portal.
      if (gave_up()) return core::fail(error_for(Failure::Cancelled));
      return core::fail(error_for(Failure::NoPortal, fmt::format("no owner of {}: {}", portal_protocol::kPortalName, std::strerror(-r))));
    }
    if (auto s = property("AvailableSourceTypes", types); !s) return s;
    // For an older portal `cursors` stays 0, so `mode` is empty, no cursor option is sent and
    // `cursor_mode_` ends as 0.
    if (version >= 2) {
      if (auto s = property("AvailableCursorModes", cursors); !s) return s;
    }
    const std::uint32_t wanted = portal_protocol::source_types(request.type, types);
    // For example, a window request (2) against offered types 1 | 4 leaves 0. Stopping here spares
    // the user a dialog for something else.
    if (wanted == 0) {
      return core::fail(error_for(Failure::Other, fmt::format("the desktop offers no {} sharing (source types {})",
                                                              request.type == SourceType::Window ? "window" : "screen", types)));
    }
    const auto mode = portal_protocol::cursor_mode(request.include_cursor, cursors);
    cursor_mode_ = mode.value_or(0);

    // CreateSession
    const std::string session_token = next_token("session");
    // `session_path_` is still empty, which is how `ask` knows to leave out the session argument
    // for this one call.
    auto created = ask("CreateSession", [&](sd_bus_message* m) {
      return sd_bus_message_append(m, "{sv}", "session_handle_token", "s", session_token.c_str());
    });
    if (!created) return core::fail(created.error());
    int r = read_dict(created->get(), [&](std::string_view key, std::string_view sig, sd_bus_message* m) {
      // The handle may come as a string or as an object path, and `sig[0]` picks the matching
      // read. A handle of any other type is left unread, so the path stays empty and the start
      // fails below.
      if (key != "session_handle" || (sig != "s" && sig != "o")) return false;
      const char* path = nullptr;
      if (sd_bus_message_read_basic(m, sig[0], &path) >= 0 && path) session_path_ = path;
      return true;
    });
    if (r < 0 || session_path_.empty()) return core::fail(error_for(Failure::Other, "the portal named no session"));
    sd_bus_slot* slot = nullptr;
    // Watched before the sources are selected, so a session closed while the dialog is up ends the
    // wait in `ask`.
    r = sd_bus_match_signal(bus, &slot, portal_owner_.c_str(), session_path_.c_str(), kSessionIface, "Closed",
                            &PortalSession::on_closed_signal, this);
    if (r < 0) return core::fail(message_error(r));
    closed_slot_.reset(slot);

    // SelectSources
    auto selected = ask("SelectSources", [&](sd_bus_message* m) {
      int r2 = sd_bus_message_append(m, "{sv}", "types", "u", wanted);
      if (r2 >= 0) r2 = sd_bus_message_append(m, "{sv}", "multiple", "b", 0);
      // Without a fitting mode the option is left out, and the choice is the portal's.
      if (r2 >= 0 && mode && version >= 2) r2 = sd_bus_message_append(m, "{sv}", "cursor_mode", "u", *mode);
      if (r2 >= 0 && version >= 4) {
        r2 = sd_bus_message_append(m, "{sv}", "persist_mode", "u", std::uint32_t{2});
        if (r2 >= 0 && !request.restore_token.empty()) {
          r2 = sd_bus_message_append(m, "{sv}", "restore_token", "s", request.restore_token.c_str());
        }
      }
      return r2;
    });
    if (!selected) return core::fail(selected.error());

    // Start: the dialog.
    auto started = ask("Start", [&](sd_bus_message*) { return 0; }, request.parent_window, request.answer_within);
    if (!started) return core::fail(started.error());
    if (auto s = read_start(started->get()); !s) return s;

    return open_remote();
  }

  core::Status property(const char* name, std::uint32_t& value) {
    BusError error;
    const int r = portal_bus::portal_property(bus_.get(), kScreenCast, name, wake_fd_, give_up(), error, value);
    // A cancelled wait says nothing about the portal, so it is sorted out before any other failure
    // becomes `NoPortal`.
    if (r == -ECANCELED) return core::fail(error_for(Failure::Cancelled));
    if (r < 0) return core::fail(call_error(error, r, Failure::NoPortal));
    return {};
  }

  // Why a wait ends early: the owner goes, or (while starting) the caller cancels.
  bool gave_up() const { return stopping_ || cancelled_; }
  // Handed to the bus waits, which need the flags as they are at each check and not as they were
  // when the wait began.
  std::function<bool()> give_up() const {
    return [this] { return gave_up(); };
  }

  // One call of the Request/Response pattern: the answer's results once the portal (and the user) answered.
  template <class Options>
  core::Result<Message> ask(const char* method, Options options, std::optional<std::string> parent = std::nullopt,
                            std::optional<std::chrono::milliseconds> answer_within = std::nullopt) {
    const std::string token = next_token("request");
    const std::string expected = portal_protocol::object_path("request", unique_name_, token);
    // Drops the previous step's answer, which would otherwise end this step's wait at once.
    answer_ = {};
    // Subscribed before the call, so an answer that comes at once is not missed.
    sd_bus_slot* raw = nullptr;
    // Matching on the portal's unique name as well as the path keeps out signals from other
    // clients, who could work out the path.
    int r = sd_bus_match_signal(bus_.get(), &raw, portal_owner_.c_str(), expected.c_str(), kRequestIface, "Response",
                                &PortalSession::on_response, this);
    if (r < 0) return core::fail(message_error(r));
    Slot watch(raw);

    Message call;
    sd_bus_message* m = nullptr;
    r = sd_bus_message_new_method_call(bus_.get(), &m, portal_protocol::kPortalName.data(), portal_protocol::kPortalPath.data(),
                                       kScreenCast, method);
    call.reset(m);
    // The arguments go in the order of the method's signature: session, parent window, options.
    // `CreateSession` has neither of the first two.
    if (r >= 0 && !session_path_.empty()) r = sd_bus_message_append(m, "o", session_path_.c_str());
    if (r >= 0 && parent) r = sd_bus_message_append(m, "s", parent->c_str());
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
    // The token is the last part of `expected`; it is what makes the portal put the request on the
    // path already watched.
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "handle_token", "s", token.c_str());
    if (r >= 0) r = options(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r < 0) return core::fail(message_error(r));
    BusError error;
    Message reply;
    // The portal may have shown its dialog before a cancel ended the wait for the call's answer.
    request_path_ = expected;
    r = portal_bus::call(bus_.get(), m, 0, wake_fd_, give_up(), error, reply);
    if (r == -ECANCELED) {
      // No handle has come back yet, so the close goes to the expected path.
      close_request();
      return core::fail(error_for(Failure::Cancelled));
    }
    if (r < 0) {
      // The call itself failed, so there is no request to close later.
      request_path_.clear();
      return core::fail(call_error(error, r, Failure::Other));
    }
    const char* handle = nullptr;
    // `handle` points into `reply`, which therefore has to live until the second match is made.
    if ((r = sd_bus_message_read(reply.get(), "o", &handle)) < 0) return core::fail(message_error(r));
    request_path_ = handle;
    Slot other_watch;
    if (request_path_ != expected) {
      // A portal that does not name requests by token: follow the path it gave.
      r = sd_bus_match_signal(bus_.get(), &raw, portal_owner_.c_str(), handle, kRequestIface, "Response",
                              &PortalSession::on_response, this);
      if (r < 0) return core::fail(message_error(r));
      other_watch.reset(raw);
    }
    // The clock starts once the portal has accepted the call. A limit of 300 ms gives now + 300000
    // µs; 0 means no limit.
    const std::int64_t deadline =
        answer_within ? now_us() + std::chrono::duration_cast<std::chrono::microseconds>(*answer_within).count() : 0;
    // A closed session ends the wait too, since no answer can be expected after that.
    if (!pump([this] { return answer_.has_value() || closed_; }, true, deadline)) {
      close_request();
      // `pump` gives the same false for a cancel, a passed deadline and a lost bus. They are
      // tested in this order, so a cancel wins over a deadline that passed meanwhile.
      if (gave_up()) return core::fail(error_for(Failure::Cancelled));
      if (deadline && now_us() >= deadline) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*answer_within).count();
        return core::fail(error_for(Failure::Other, fmt::format("nobody answered the dialog within {} s", seconds)));
      }
      return core::fail(error_for(Failure::Other, "the session bus went away"));
    }
    // The wait ended well but without an answer, so it was `closed_` that ended it.
    if (!answer_) return core::fail(error_for(Failure::Refused, fmt::format("the portal closed the session during {}", method)));
    // An answered request is over and must not be closed again.
    request_path_.clear();
    const auto failure = portal_protocol::failure_of_response(answer_->first);
    if (failure != Failure::None) {
      return core::fail(error_for(failure, failure == Failure::Other ? fmt::format("{} answered {}", method, answer_->first) : ""));
    }
    // The code has already been read from this message in `on_response`, so the caller's reading
    // starts at the results dictionary.
    return std::move(answer_->second);
  }

  static int on_response(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* s = static_cast<PortalSession*>(self);
    if (!sent_by(m, s->portal_owner_)) return 0;
    // A response whose code is missing or not a number counts as 2, a refusal, and never as
    // success.
    std::uint32_t code = 2;
    if (sd_bus_message_read_basic(m, 'u', &code) < 0) code = 2;
    // The bus lets go of the message after the handler returns; the extra reference keeps it for
    // `ask`.
    s->answer_ = std::pair{code, Message(sd_bus_message_ref(m))};
    return 0;
  }

  static int on_closed_signal(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* s = static_cast<PortalSession*>(self);
    if (!sent_by(m, s->portal_owner_)) return 0;
    s->mark_closed();
    return 0;
  }

  // Reached from the `Closed` signal and from a lost bus. Only the first call gets past the check,
  // so the callback runs at most once, and outside the lock so that it may use the session. If
  // none was set yet, `on_closed` runs it later.
  void mark_closed() {
    std::function<void()> callback;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      callback = std::move(on_closed_);
    }
    log::info(kLog, "螢幕分享已由桌面結束", {log::field("session", session_path_)});
    if (callback) callback();
  }

  core::Status read_start(sd_bus_message* m) {
    bool have_stream = false;
    const int r = read_dict(m, [&](std::string_view key, std::string_view sig, sd_bus_message* v) {
      if (key == "restore_token" && sig == "s") {
        const char* token = nullptr;
        if (sd_bus_message_read_basic(v, 's', &token) >= 0 && token) restore_token_ = token;
        return true;
      }
      // A `streams` entry of another shape is left unread, so `have_stream` stays false and the
      // start fails.
      if (key != "streams" || sig != "a(ua{sv})") return false;
      if (sd_bus_message_enter_container(v, 'a', "(ua{sv})") < 0) return false;
      // Only the first stream: the dialog was asked for one source.
      if (sd_bus_message_enter_container(v, 'r', "ua{sv}") > 0) {
        have_stream = sd_bus_message_read_basic(v, 'u', &node_id_) >= 0;
        read_stream(v);
        sd_bus_message_exit_container(v);
      }
      // An array can be left only when all its elements have been read, so further streams are
      // skipped.
      while (sd_bus_message_skip(v, "(ua{sv})") > 0) {
      }
      sd_bus_message_exit_container(v);
      return true;
    });
    if (r < 0 || !have_stream) return core::fail(error_for(Failure::Other, "the portal started no stream"));
    return {};
  }

  void read_stream(sd_bus_message* m) {
    read_dict(m, [&](std::string_view key, std::string_view sig, sd_bus_message* v) {
      std::int32_t a = 0;
      std::int32_t b = 0;
      if (key == "size" && sig == "(ii)" && read_pair(v, a, b) >= 0) {
        // A size with a zero or negative side is dropped and stays unknown, but the value has been
        // consumed, hence the true either way.
        if (a > 0 && b > 0) size_ = core::Size{static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)};
        return true;
      }
      if (key == "position" && sig == "(ii)" && read_pair(v, a, b) >= 0) {
        position_ = std::pair{a, b};
        return true;
      }
      std::uint32_t type = 0;
      if (key == "source_type" && sig == "u" && sd_bus_message_read_basic(v, 'u', &type) >= 0) {
        // Any value other than `Window` counts as a monitor.
        source_type_ = type == static_cast<std::uint32_t>(SourceType::Window) ? SourceType::Window : SourceType::Monitor;
        return true;
      }
      return false;
    });
  }

  // The last step of a start. A failure here is `NoPipeWire`, unless the bus says that nobody
  // answers for the portal.
  core::Status open_remote() {
    BusError error;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_.get(), portal_protocol::kPortalName.data(), portal_protocol::kPortalPath.data(),
                               kScreenCast, "OpenPipeWireRemote", &error.e, &reply, "oa{sv}", session_path_.c_str(), 0);
    Message owner(reply);
    if (r < 0) return core::fail(call_error(error, r, Failure::NoPipeWire));
    int fd = -1;
    // `reply` may carry no descriptor at all, or an invalid one; either way there is no stream to
    // read.
    if ((r = sd_bus_message_read_basic(reply, 'h', &fd)) < 0 || fd < 0) {
      return core::fail(error_for(Failure::NoPipeWire, "no file descriptor"));
    }
    // The message owns its descriptor: keep a copy of our own.
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own < 0) return core::fail(error_for(Failure::NoPipeWire, std::strerror(errno)));
    fd_ = core::UniqueFd(own);
    return {};
  }

  void log_started() const {
    // The restore token is logged only as present or not, since it grants the same choice again.
    log::info(kLog, "螢幕分享已開始",
              {log::field("session", session_path_), log::field("node", node_id_),
               log::field("type", source_type_ == SourceType::Window ? "window" : "monitor"),
               log::field("size", size_ ? fmt::format("{}", *size_) : std::string("?")),
               log::field("cursor_mode", cursor_mode_), log::field("restore_token", restore_token_.empty() ? "no" : "yes")});
  }

  // Runs the bus until `done` holds; false when told to give up (the owner goes, or while starting the
  // caller cancels), when `deadline_us` (on now_us's clock; 0 for none) has passed, or when the bus is lost.
  bool pump(const std::function<bool()>& done, bool cancellable = true, std::int64_t deadline_us = 0) {
    // The deadline is passed on as well as tested in the give-up check: the wait has to end by it
    // even when nothing arrives on the bus.
    return portal_bus::run_until(bus_.get(), wake_fd_, done, [this, cancellable, deadline_us] {
      return (cancellable && cancelled_) || stopping_ || (deadline_us != 0 && now_us() >= deadline_us);
    }, deadline_us);
  }

  // Keeps the session's signals coming until the owner goes or the bus is lost.
  void serve() {
    // A cancel that comes once the session runs is too late to mean anything.
    pump([] { return false; }, false);
    // The wait ended without the owner going, so the bus is lost, and the listener is told as if
    // the portal had closed the session. When the owner goes, no callback is due.
    if (!stopping_) mark_closed();
  }

  void close_request() {
    if (request_path_.empty() || !bus_) return;
    close_object(request_path_, kRequestIface);
    request_path_.clear();
  }

  void close_session() {
    // A session the portal closed itself is gone there already.
    if (session_path_.empty() || !bus_ || closed_) return;
    close_object(session_path_, kSessionIface);
  }

  void close_object(const std::string& path, const char* iface) {
    sd_bus_message* m = nullptr;
    if (sd_bus_message_new_method_call(bus_.get(), &m, portal_protocol::kPortalName.data(), path.c_str(), iface, "Close") < 0) return;
    Message owner(m);
    BusError error;
    sd_bus_message* reply = nullptr;
    // The time limit keeps the destructor, which joins this thread, from waiting on a portal that
    // does not answer. A failed close is only logged, as nothing more can be done for the object.
    if (sd_bus_call(bus_.get(), m, kCloseTimeoutUs, &error.e, &reply) < 0) {
      log::debug(kLog, "關閉螢幕分享物件失敗", {log::field("path", path), log::field("error", error.text(-EIO))});
    }
    sd_bus_message_unref(reply);
  }

  Bus bus_;
  Slot closed_slot_;
  std::string unique_name_;
  std::string portal_owner_;
  std::string session_path_;
  std::string request_path_;
  std::optional<std::pair<std::uint32_t, Message>> answer_;
  // -1 until `launch` creates it; `wake` and the destructor check for that.
  int wake_fd_ = -1;
  // `cancelled_` comes from the caller's stop token and counts only while starting; `stopping_`
  // comes from the destructor and ends every wait.
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> closed_{false};
  // Guards `on_closed_` and the change of `closed_` to true; reading `closed_` alone needs no
  // lock.
  std::mutex mu_;
  std::function<void()> on_closed_;
  core::NamedThread thread_;

  std::uint32_t node_id_ = 0;
  std::optional<core::Size> size_;
  std::optional<std::pair<std::int32_t, std::int32_t>> position_;
  SourceType source_type_ = SourceType::Monitor;
  std::uint32_t cursor_mode_ = 0;
  std::string restore_token_;
  core::UniqueFd fd_;
};

}  // namespace

core::Result<std::unique_ptr<Session>> Session::start(const Request& request, std::stop_token cancel) {
  auto session = std::make_unique<PortalSession>();
  // On failure the session is destroyed on return, which joins the worker. By then it has tried to
  // close whatever the portal had opened.
  if (auto s = session->launch(request, std::move(cancel)); !s) return core::fail(s.error());
  return session;
}

}  // namespace qor::capture::portal_screencast
