#pragma once
// A desktop portal of the test's own on a session bus of the test's own: it owns
// org.freedesktop.portal.Desktop, answers ScreenCast's and GlobalShortcuts' calls as a test scripts them,
// and keeps a second connection, another client of the same bus, that can forge the portal's signals.
// Everything the fake does runs on its own thread; answers are scripted per method.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>

#include "qor-capture/wayland/portal_bus.hpp"
#include "qor-capture/wayland/portal_protocol.hpp"

extern char** environ;

namespace qor::capture::test_support {

// A dbus-daemon in a folder of its own; DBUS_SESSION_BUS_ADDRESS names it while it lives.
class PrivateBus {
 public:
  PrivateBus() {
    char dir[] = "/tmp/qor-fake-bus-XXXXXX";
    if (!::mkdtemp(dir)) return;
    dir_ = dir;
    const std::string socket = dir_ + "/bus";
    std::ofstream(dir_ + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << socket
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
           "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    const std::string config = "--config-file=" + dir_ + "/bus.conf";
    const char* argv[] = {"dbus-daemon", config.c_str(), "--nofork", "--nopidfile", nullptr};
    // Its complaints (an fd limit it may not raise) are no test's business.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (::posix_spawnp(&pid_, "dbus-daemon", &quiet, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&quiet);
    // The socket's file is there from its bind, before the daemon listens: ready means a client connects.
    for (int i = 0; i < 1000 && pid_ > 0 && !accepts(socket); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) previous_ = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
    ready_ = accepts(socket);
  }
  ~PrivateBus() {
    if (previous_) ::setenv("DBUS_SESSION_BUS_ADDRESS", previous_->c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  bool ready() const { return ready_; }

 private:
  static bool accepts(const std::string& socket_path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof address.sun_path) return false;
    socket_path.copy(address.sun_path, socket_path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
  }

  std::string dir_;
  pid_t pid_ = -1;
  std::optional<std::string> previous_;
  bool ready_ = false;
};

// Appends a Response's or a signal's body.
using Body = std::function<int(sd_bus_message*)>;

// One method call of the request pattern as the fake saw it.
struct Call {
  std::string iface;
  std::string method;
  std::string sender;
  std::string request_path;  // where the portal puts the request, from the caller's handle_token
  std::string session_path;  // from session_handle_token, when the call carries one
  portal_bus::Message message;
};

class FakePortal {
 public:
  using Answer = std::function<void(FakePortal&, const Call&)>;

  FakePortal() {
    sd_bus* raw = nullptr;
    if (sd_bus_open_user(&raw) < 0) return;
    portal_.reset(raw);
    if (sd_bus_open_user(&raw) < 0) return;
    forger_.reset(raw);
    if (sd_bus_request_name(portal_.get(), portal_protocol::kPortalName.data(), 0) < 0) return;
    sd_bus_slot* slot = nullptr;
    if (sd_bus_add_fallback(portal_.get(), &slot, portal_protocol::kPortalPath.data(), &FakePortal::on_message, this) < 0)
      return;
    object_.reset(slot);
    ok_ = true;
    thread_ = std::thread([this] { run(); });
  }
  ~FakePortal() {
    stopping_ = true;
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(wake_);
  }
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;
  bool ok() const { return ok_; }

  // Before the client starts: a property's value ("org.freedesktop.portal.ScreenCast.version").
  void property(const std::string& name, std::uint32_t value) {
    std::lock_guard lock(mu_);
    properties_[name] = value;
  }
  // Before the client starts: how `method` is answered instead of the default (granted at once).
  void on(const std::string& method, Answer answer) {
    std::lock_guard lock(mu_);
    answers_[method] = std::move(answer);
  }

  // For answers, on the fake's thread: the method call's reply (the request's handle).
  void reply_handle(const Call& call) { sd_bus_reply_method_return(call.message.get(), "o", call.request_path.c_str()); }
  // A Response on `path` with `code` and the results `results` appends as dictionary entries.
  void respond(const std::string& path, std::uint32_t code, const Body& results, bool forged = false) {
    emit(forged, path, "org.freedesktop.portal.Request", "Response", [&](sd_bus_message* m) {
      int r = sd_bus_message_append(m, "u", code);
      if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
      if (r >= 0 && results) r = results(m);
      if (r >= 0) r = sd_bus_message_close_container(m);
      return r;
    });
  }
  // A signal from the portal, or (forged) from the other client, sent before anything that follows.
  void emit(bool forged, const std::string& path, const char* iface, const char* member, const Body& body) {
    sd_bus* bus = forged ? forger_.get() : portal_.get();
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_signal(bus, &raw, path.c_str(), iface, member) < 0) return;
    portal_bus::Message m(raw);
    if (body && body(raw) < 0) return;
    sd_bus_send(bus, raw, nullptr);
    sd_bus_flush(bus);
    // The bus keeps each sender's order, not the order between two senders: the forgery gets a head start.
    if (forged) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // From any thread: a signal sent on the fake's thread.
  void emit_later(bool forged, std::string path, const char* iface, const char* member, Body body) {
    post([=, this] { emit(forged, path, iface, member, body); });
  }

  // The paths the client closed (Request.Close and Session.Close), in order.
  std::vector<std::string> closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // The calls seen so far (without their messages).
  std::vector<std::string> methods() const {
    std::lock_guard lock(mu_);
    return methods_;
  }
  // The path of the last session a CreateSession asked for.
  std::string session_path() const {
    std::lock_guard lock(mu_);
    return session_;
  }
  // The last call of the request pattern, once one came.
  std::optional<Call> last_call() const {
    std::lock_guard lock(mu_);
    if (!last_) return std::nullopt;
    return Call{last_->iface, last_->method, last_->sender, last_->request_path, last_->session_path, {}};
  }

  // The answers a portal that grants everything gives.
  static int session_handle(sd_bus_message* m, const std::string& path) {
    return sd_bus_message_append(m, "{sv}", "session_handle", "s", path.c_str());
  }
  static int one_stream(sd_bus_message* m, std::uint32_t node) {
    int r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(m, "s", "streams");
    if (r >= 0) r = sd_bus_message_open_container(m, 'v', "a(ua{sv})");
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(ua{sv})");
    if (r >= 0) r = sd_bus_message_open_container(m, 'r', "ua{sv}");
    if (r >= 0) r = sd_bus_message_append(m, "u", node);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "size", "(ii)", 640, 480);
    for (int i = 0; i < 5 && r >= 0; ++i) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "restore_token", "s", "next");
    return r;
  }

 private:
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  void run() {
    while (!stopping_) {
      std::vector<std::function<void()>> jobs;
      {
        std::lock_guard lock(mu_);
        jobs.swap(jobs_);
      }
      for (auto& job : jobs) job();
      while (sd_bus_process(portal_.get(), nullptr) > 0) {
      }
      while (sd_bus_process(forger_.get(), nullptr) > 0) {
      }
      pollfd fds[3] = {{sd_bus_get_fd(portal_.get()), static_cast<short>(sd_bus_get_events(portal_.get())), 0},
                       {sd_bus_get_fd(forger_.get()), static_cast<short>(sd_bus_get_events(forger_.get())), 0},
                       {wake_, POLLIN, 0}};
      ::poll(fds, 3, 100);
      std::uint64_t count = 0;
      if (fds[2].revents & POLLIN) (void)!::read(wake_, &count, sizeof count);
    }
  }

  static int on_message(sd_bus_message* m, void* self, sd_bus_error*) {
    if (sd_bus_message_is_method_call(m, nullptr, nullptr) <= 0) return 0;
    return static_cast<FakePortal*>(self)->handle(m);
  }

  int handle(sd_bus_message* m) {
    const std::string iface = sd_bus_message_get_interface(m) ? sd_bus_message_get_interface(m) : "";
    const std::string member = sd_bus_message_get_member(m) ? sd_bus_message_get_member(m) : "";
    {
      std::lock_guard lock(mu_);
      methods_.push_back(member);
    }
    if (iface == "org.freedesktop.DBus.Properties" && member == "Get") {
      const char* i = nullptr;
      const char* name = nullptr;
      sd_bus_message_read(m, "ss", &i, &name);
      std::optional<std::uint32_t> value;
      {
        std::lock_guard lock(mu_);
        const auto found = properties_.find(std::string(i ? i : "") + "." + (name ? name : ""));
        if (found != properties_.end()) value = found->second;
      }
      if (!value)
        return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.UnknownProperty", "no %s", name ? name : "");
      return sd_bus_reply_method_return(m, "v", "u", *value);
    }
    if (member == "Close") {
      {
        std::lock_guard lock(mu_);
        closed_.push_back(sd_bus_message_get_path(m));
      }
      return sd_bus_reply_method_return(m, "");
    }
    if (member == "OpenPipeWireRemote") {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return -errno;
      const int r = sd_bus_reply_method_return(m, "h", fds[0]);
      ::close(fds[0]);
      ::close(fds[1]);
      return r;
    }
    Call call{iface, member, sd_bus_message_get_sender(m), {}, {}, portal_bus::Message(sd_bus_message_ref(m))};
    read_tokens(m, call);
    Answer answer;
    {
      std::lock_guard lock(mu_);
      last_ = Call{call.iface, call.method, call.sender, call.request_path, call.session_path, {}};
      if (!call.session_path.empty()) session_ = call.session_path;
      if (const auto found = answers_.find(member); found != answers_.end()) answer = found->second;
    }
    if (answer) {
      answer(*this, call);
      return 1;
    }
    reply_handle(call);
    if (member == "CreateSession") {
      respond(call.request_path, 0, [&](sd_bus_message* r) { return session_handle(r, call.session_path); });
    } else if (member == "Start") {
      respond(call.request_path, 0, [](sd_bus_message* r) { return one_stream(r, 42); });
    } else {
      respond(call.request_path, 0, nullptr);
    }
    return 1;
  }

  // The request's and the session's paths from the options (the last argument, a{sv}).
  static void read_tokens(sd_bus_message* m, Call& call) {
    char type = 0;
    const char* contents = nullptr;
    while (sd_bus_message_peek_type(m, &type, &contents) > 0) {
      if (type == 'a' && contents && std::string_view(contents) == "{sv}") break;
      std::string sig(1, type);
      if (type == 'a') sig += contents;
      if (type == 'r') sig = "(" + std::string(contents) + ")";
      if (sd_bus_message_skip(m, sig.c_str()) < 0) return;
    }
    portal_bus::read_dict(m, [&](std::string_view key, std::string_view sig, sd_bus_message* v) {
      const char* text = nullptr;
      if (sig != "s" || sd_bus_message_read_basic(v, 's', &text) < 0 || !text) return false;
      if (key == "handle_token") call.request_path = portal_protocol::object_path("request", call.sender, text);
      if (key == "session_handle_token") call.session_path = portal_protocol::object_path("session", call.sender, text);
      return true;
    });
  }

  portal_bus::Bus portal_;
  portal_bus::Bus forger_;
  portal_bus::Slot object_;
  int wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::atomic<bool> stopping_{false};
  bool ok_ = false;
  std::map<std::string, std::uint32_t> properties_{{"org.freedesktop.portal.ScreenCast.version", 4},
                                                   {"org.freedesktop.portal.ScreenCast.AvailableSourceTypes", 3},
                                                   {"org.freedesktop.portal.ScreenCast.AvailableCursorModes", 7},
                                                   {"org.freedesktop.portal.GlobalShortcuts.version", 1}};
  std::map<std::string, Answer> answers_;
  mutable std::mutex mu_;
  std::vector<std::string> closed_;
  std::vector<std::string> methods_;
  std::optional<Call> last_;
  std::string session_;
  std::vector<std::function<void()>> jobs_;
  std::thread thread_;
};

}  // namespace qor::capture::test_support
