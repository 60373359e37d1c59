// Opens a screen cast through the real portal (org.freedesktop.portal.ScreenCast) and runs a command
// on its PipeWire stream: the tests' and benches' independent reader of what the session offers.
//
//   qor-test-screencast [--window] [--cursor 1|2|4] [--persist] [--restore-token T] [--token-out FILE]
//                       -- COMMAND [ARGS...]
//
// In COMMAND's arguments %FD% becomes the portal's PipeWire descriptor (inherited by COMMAND) and
// %NODE% the stream's node, e.g. `gst-launch-1.0 pipewiresrc fd=%FD% path=%NODE% ...`. The session
// stays open while COMMAND runs and is closed afterwards. Exit status: COMMAND's; 10 + the portal's
// response when a request is not granted (11 cancelled, 12 refused); 20 when the session was closed
// by the desktop while COMMAND ran ("closed" is printed on stderr as well); 3 on a bus fault.
#include "bus.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <vector>

namespace {

using namespace qor::testenv;

constexpr const char* kDesktop = "org.freedesktop.portal.Desktop";
constexpr const char* kDesktopPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";

struct Response {
  bool done = false;
  uint32_t code = 0;
  MessageOwner results;  // positioned at the results vardict
};

int on_response(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* r = static_cast<Response*>(userdata);
  sd_bus_message_read(m, "u", &r->code);
  r->results.m = sd_bus_message_ref(m);
  r->done = true;
  return 0;
}

int g_token = 0;

// Calls a portal method with the Request/Response pattern: subscribes to the Response of the request
// path the portal will use before calling, so the answer cannot come first.
Response request(sd_bus* bus, const char* method, const std::function<void(sd_bus_message*)>& args,
                 const std::function<void(sd_bus_message*)>& options) {
  const std::string token = "qortest" + std::to_string(++g_token);
  const std::string path = std::string(kDesktopPath) + "/request/" + munged_sender(bus) + "/" + token;
  Response response;
  sd_bus_slot* slot = nullptr;
  check(sd_bus_match_signal(bus, &slot, kDesktop, path.c_str(), "org.freedesktop.portal.Request", "Response",
                            on_response, &response),
        "match Response");
  MessageOwner call;
  check(sd_bus_message_new_method_call(bus, &call.m, kDesktop, kDesktopPath, kScreenCast, method), "call");
  args(call.m);
  sd_bus_message_open_container(call.m, 'a', "{sv}");
  sd_bus_message_append(call.m, "{sv}", "handle_token", "s", token.c_str());
  options(call.m);
  sd_bus_message_close_container(call.m);
  ErrorOwner err;
  int r = sd_bus_call(bus, call.m, 0, &err.e, nullptr);
  if (r < 0) die(std::string(method) + ": " + err.text(), r);
  while (!response.done) {
    r = sd_bus_process(bus, nullptr);
    if (r < 0) die("bus", r);
    if (r == 0) sd_bus_wait(bus, UINT64_MAX);
  }
  sd_bus_slot_unref(slot);
  if (response.code != 0) {
    std::fprintf(stderr, "%s: response %u\n", method, response.code);
    std::exit(10 + int(response.code));
  }
  return response;
}

bool g_closed = false;

int on_closed(sd_bus_message*, void*, sd_bus_error*) {
  g_closed = true;
  std::fprintf(stderr, "closed\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t types = 1, cursor = 1, persist = 0;
  std::string restore_token, token_out;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") { ++i; break; }
    if (a == "--window") types = 2;
    else if (a == "--persist") persist = 2;
    else if (a == "--cursor" && i + 1 < argc) cursor = uint32_t(std::stoul(argv[++i]));
    else if (a == "--restore-token" && i + 1 < argc) restore_token = argv[++i];
    else if (a == "--token-out" && i + 1 < argc) token_out = argv[++i];
    else {
      std::fprintf(stderr, "qor-test-screencast: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (i >= argc) {
    std::fprintf(stderr, "qor-test-screencast: no command after --\n");
    return 2;
  }

  BusOwner owner;
  check(sd_bus_open_user(&owner.bus), "session bus");
  sd_bus* bus = owner.bus;

  Response created = request(bus, "CreateSession", [](sd_bus_message*) {},
                             [](sd_bus_message* m) { sd_bus_message_append(m, "{sv}", "session_handle_token", "s", "qortest"); });
  std::string session;
  read_vardict(created.results.m, [&](const std::string& key) {
    const char* s = nullptr;
    if (key == "session_handle" && read_variant(created.results.m, "s", &s)) return session = s, true;
    return false;
  });
  if (session.empty()) die("CreateSession gave no session_handle", EPROTO);
  sd_bus_slot* closed = nullptr;
  check(sd_bus_match_signal(bus, &closed, kDesktop, session.c_str(), "org.freedesktop.portal.Session", "Closed",
                            on_closed, nullptr),
        "match Closed");

  request(bus, "SelectSources", [&](sd_bus_message* m) { sd_bus_message_append(m, "o", session.c_str()); },
          [&](sd_bus_message* m) {
            sd_bus_message_append(m, "{sv}", "types", "u", types);
            sd_bus_message_append(m, "{sv}", "cursor_mode", "u", cursor);
            if (persist) sd_bus_message_append(m, "{sv}", "persist_mode", "u", persist);
            if (!restore_token.empty()) sd_bus_message_append(m, "{sv}", "restore_token", "s", restore_token.c_str());
          });
  Response started = request(bus, "Start", [&](sd_bus_message* m) { sd_bus_message_append(m, "os", session.c_str(), ""); },
                             [](sd_bus_message*) {});
  uint32_t node = 0;
  std::string new_token;
  read_vardict(started.results.m, [&](const std::string& key) {
    sd_bus_message* m = started.results.m;
    if (key == "restore_token") {
      const char* t = nullptr;
      if (read_variant(m, "s", &t)) return new_token = t, true;
      return false;
    }
    if (key != "streams") return false;
    check(sd_bus_message_enter_container(m, 'v', "a(ua{sv})"), "streams");
    check(sd_bus_message_enter_container(m, 'a', "(ua{sv})"), "streams");
    check(sd_bus_message_enter_container(m, 'r', "ua{sv}"), "stream");
    check(sd_bus_message_read(m, "u", &node), "node");
    check(sd_bus_message_skip(m, "a{sv}"), "stream properties");
    sd_bus_message_exit_container(m);
    sd_bus_message_skip(m, nullptr);
    sd_bus_message_exit_container(m);
    sd_bus_message_exit_container(m);
    return true;
  });
  if (!token_out.empty()) std::ofstream(token_out) << new_token << '\n';

  MessageOwner remote;
  ErrorOwner err;
  int r = sd_bus_call_method(bus, kDesktop, kDesktopPath, kScreenCast, "OpenPipeWireRemote", &err.e, &remote.m,
                             "oa{sv}", session.c_str(), 0);
  if (r < 0) die("OpenPipeWireRemote: " + err.text(), r);
  int fd = -1;
  check(sd_bus_message_read(remote.m, "h", &fd), "fd");
  fd = dup(fd);  // without close-on-exec: the command inherits it

  std::vector<std::string> words(argv + i, argv + argc);
  for (auto& w : words) {
    for (auto [key, value] : {std::pair{"%FD%", std::to_string(fd)}, std::pair{"%NODE%", std::to_string(node)}})
      for (size_t at; (at = w.find(key)) != std::string::npos;) w.replace(at, std::strlen(key), value);
  }
  std::vector<char*> cargv;
  for (auto& w : words) cargv.push_back(w.data());
  cargv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    execvp(cargv[0], cargv.data());
    _exit(127);
  }
  close(fd);
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) break;
    r = sd_bus_process(bus, nullptr);
    if (r == 0) sd_bus_wait(bus, 50'000);
  }
  if (!g_closed)
    sd_bus_call_method(bus, kDesktop, session.c_str(), "org.freedesktop.portal.Session", "Close", nullptr, nullptr, "");
  sd_bus_slot_unref(closed);
  if (g_closed) return 20;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
