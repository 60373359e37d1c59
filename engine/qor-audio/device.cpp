/*
 * Finds, lists and opens audio endpoints on a PulseAudio server. Listing devices, finding the
 * default and opening an endpoint each make their own connection and iterate its mainloop until
 * the answer is in, so callbacks run on the calling thread. They write into structs on the
 * caller's stack, which is why a failed wait cancels its request. Server data passes through
 * NodeInfo and leaves as an AudioDevice, or as an Endpoint that takes over the connection.
 */
#include "qor-audio/device.hpp"
#include "qor-core/thread_role.hpp"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>

#include <algorithm>

#include "qor-core/handle.hpp"
#include "qor-core/log.hpp"
#include "qor-core/text.hpp"

namespace qor::audio::device {

using core::EngineError;
using core::Result;
using core::Status;
using core::fail;

namespace {

constexpr std::string_view kTarget = "qor_audio::device";

void free_context(pa_context* c) {
  // Unref only drops this reference; disconnecting first ends the session with the server.
  pa_context_disconnect(c);
  pa_context_unref(c);
}

using MainloopPtr = core::Handle<pa_mainloop, pa_mainloop_free>;
using ContextPtr = core::Handle<pa_context, free_context>;
using OperationPtr = core::Handle<pa_operation, pa_operation_unref>;

EngineError pulse_error(int code) { return EngineError::platform(code, pa_strerror(code)); }

// What the server tells about one sink or source.
struct NodeInfo {
  std::string name;
  std::optional<std::string> description;
  std::string monitor_source;  // sinks only
  bool is_monitor = false;     // sources only
  bool running = false;        // something plays into the sink, or records from the source
  pa_sample_spec sample_spec{};
  pa_channel_map channel_map{};
};

std::optional<std::string> optional_text(const char* s) {
  if (!s) return std::nullopt;
  return std::string(s);
}

NodeInfo node_of(const pa_sink_info& i) {
  // Libpulse keeps `i` and its strings valid only during the callback, so everything is copied.
  // The initialisers must follow the field order of NodeInfo.
  return {i.name ? i.name : "", optional_text(i.description), i.monitor_source_name ? i.monitor_source_name : "",
          false, i.state == PA_SINK_RUNNING, i.sample_spec, i.channel_map};
}

NodeInfo node_of(const pa_source_info& i) {
  return {i.name ? i.name : "", optional_text(i.description), {}, i.monitor_of_sink != PA_INVALID_INDEX,
          i.state == PA_SOURCE_RUNNING, i.sample_spec, i.channel_map};
}

// Collects the entries of an introspection list (or a lookup by name) into `out`.
struct Collect {
  std::vector<NodeInfo>* out;
  bool done = false;
  int error = 0;
};

// Libpulse calls this once per entry with eol 0, then a last time with eol above 0 at the end of
// the list or below 0 on failure.
template <class Info>
void collect_cb(pa_context* c, const Info* info, int eol, void* userdata) {
  auto* col = static_cast<Collect*>(userdata);
  if (eol < 0) {
    col->error = pa_context_errno(c);
    // With an error of 0, query() would take the failed request for an empty list.
    if (col->error == 0) col->error = PA_ERR_UNKNOWN;
    col->done = true;
    return;
  }
  if (eol > 0) {
    col->done = true;
    return;
  }
  if (info) col->out->push_back(node_of(*info));
}

// Takes ownership of `raw`, which is null when the request could not be issued. Success means only
// that the operation is over: a dropped connection cancels it without its callback, so callers
// still have to look at `done`.
Status wait_operation(const PulseConnection& conn, pa_operation* raw, const bool& done) {
  if (!raw) return fail(conn.last_error());
  OperationPtr op(raw);
  auto s = conn.run_until([&] { return done || pa_operation_get_state(op.get()) != PA_OPERATION_RUNNING; });
  // A request given up on must not call back into the caller's frame later.
  if (!s) pa_operation_cancel(op.get());
  return s;
}

// Runs one introspection request and returns what it listed.
template <class Start>
Result<std::vector<NodeInfo>> query(const PulseConnection& conn, Start start) {
  std::vector<NodeInfo> nodes;
  Collect col{&nodes};
  if (auto s = wait_operation(conn, start(&col), col.done); !s) return fail(s.error());
  if (col.error != 0) return fail(pulse_error(col.error));
  if (!col.done) return fail(pulse_error(PA_ERR_CONNECTIONTERMINATED));
  return nodes;
}

Result<std::vector<NodeInfo>> list_nodes(const PulseConnection& conn, AudioRole role) {
  pa_context* c = conn.context();
  if (role == AudioRole::System) {
    return query(conn, [&](Collect* col) {
      return pa_context_get_sink_info_list(c, collect_cb<pa_sink_info>, col);
    });
  }
  // This list includes the monitors of sinks; list_devices() leaves them out.
  return query(conn, [&](Collect* col) {
    return pa_context_get_source_info_list(c, collect_cb<pa_source_info>, col);
  });
}

Result<NodeInfo> lookup_node(const PulseConnection& conn, AudioRole role, const std::string& name) {
  pa_context* c = conn.context();
  auto nodes = role == AudioRole::System
                   ? query(conn,
                           [&](Collect* col) {
                             return pa_context_get_sink_info_by_name(c, name.c_str(), collect_cb<pa_sink_info>,
                                                                     col);
                           })
                   : query(conn, [&](Collect* col) {
                       return pa_context_get_source_info_by_name(c, name.c_str(), collect_cb<pa_source_info>,
                                                                 col);
                     });
  if (!nodes) return fail(nodes.error());
  if (nodes->empty()) return fail(pulse_error(PA_ERR_NOENTITY));
  return std::move(nodes->front());
}

// The server's default sink (System) or source (Mic); an error when the server names none.
Result<std::string> default_name(const PulseConnection& conn, AudioRole role) {
  struct Answer {
    AudioRole role;
    std::string name;
    bool done = false;
  } answer{role, {}};
  // Without captures the lambda converts to a C callback, so the role travels in the answer.
  // `done` is set for a null `info` as well, which leaves the name empty and ends as
  // PA_ERR_NOENTITY below.
  auto cb = [](pa_context*, const pa_server_info* info, void* userdata) {
    auto* a = static_cast<Answer*>(userdata);
    if (info) {
      const char* n = a->role == AudioRole::System ? info->default_sink_name : info->default_source_name;
      if (n) a->name = n;
    }
    a->done = true;
  };
  if (auto s = wait_operation(conn, pa_context_get_server_info(conn.context(), cb, &answer), answer.done); !s) {
    return fail(s.error());
  }
  if (!answer.done) return fail(pulse_error(PA_ERR_CONNECTIONTERMINATED));
  if (answer.name.empty()) return fail(pulse_error(PA_ERR_NOENTITY));
  return answer.name;
}

Result<NodeInfo> default_node(const PulseConnection& conn, AudioRole role) {
  auto name = default_name(conn, role);
  if (!name) return fail(name.error());
  auto node = lookup_node(conn, role, *name);
  // Without a microphone the server's default source is a sink's monitor: taking it would record
  // the speakers into the microphone track, so it counts as no default at all.
  if (node && node->is_monitor) return fail(pulse_error(PA_ERR_NOENTITY));
  return node;
}

std::optional<std::string> usable_name(const std::optional<std::string>& description) {
  if (!description || description->empty() || !core::is_utf8(*description)) return std::nullopt;
  return description;
}

std::string display_name(const std::optional<std::string>& description) {
  return usable_name(description).value_or(std::string(kUnnamedDevice));
}

Endpoint make_endpoint(PulseConnection conn, AudioRole role, NodeInfo node) {
  Endpoint e{std::move(conn), {}, {}, role, {}, node.running, {}, {}};
  e.id = std::move(node.name);
  e.description = std::move(node.description);
  e.role = role;
  // Reads `e.id`, so it must come after that is filled. A sink cannot be recorded itself; its
  // monitor source carries what it plays.
  e.record_source = role == AudioRole::System ? std::move(node.monitor_source) : e.id;
  e.sample_spec = node.sample_spec;
  e.channel_map = node.channel_map;
  return e;
}

}  // namespace

std::string_view debug_text(AudioRole role) { return role == AudioRole::System ? "System" : "Mic"; }

// --- PulseConnection -----------------------------------------------------------------------------

struct PulseConnection::Impl {
  MainloopPtr mainloop;  // declared first: the context must go before its loop
  ContextPtr context;
};

PulseConnection::PulseConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to destroy it. Loop
// and context keep their heap addresses when a connection moves, so pointers already handed out
// stay valid. A moved-from connection may only be assigned to or destroyed.
PulseConnection::PulseConnection(PulseConnection&&) noexcept = default;
PulseConnection& PulseConnection::operator=(PulseConnection&&) noexcept = default;
PulseConnection::~PulseConnection() = default;

pa_mainloop* PulseConnection::mainloop() const { return impl_->mainloop.get(); }
pa_context* PulseConnection::context() const { return impl_->context.get(); }

EngineError PulseConnection::last_error() const {
  int code = pa_context_errno(context());
  if (code == 0) code = PA_ERR_UNKNOWN;
  return pulse_error(code);
}

Result<PulseConnection> PulseConnection::connect() {
  auto impl = std::make_unique<Impl>();
  impl->mainloop.reset(pa_mainloop_new());
  if (!impl->mainloop) return fail(pulse_error(PA_ERR_INTERNAL));
  impl->context.reset(pa_context_new(pa_mainloop_get_api(impl->mainloop.get()), "Quorin"));
  if (!impl->context) return fail(pulse_error(PA_ERR_INTERNAL));
  // Wrapped before connecting, so that last_error() and run_until() can be used and each later
  // error return frees context and loop.
  PulseConnection conn(std::move(impl));
  // Never start a server of our own: a missing server is the user's situation to report.
  if (pa_context_connect(conn.context(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return fail(conn.last_error());
  }
  // A refused connection puts the context in a failed state, which run_until() reports without
  // waiting for the timeout.
  if (auto s = conn.run_until([&] { return pa_context_get_state(conn.context()) == PA_CONTEXT_READY; }); !s) {
    return fail(s.error());
  }
  return conn;
}

Status PulseConnection::run_until(const std::function<bool()>& done, std::chrono::microseconds timeout) const {
  using std::chrono::steady_clock;
  const auto deadline = steady_clock::now() + timeout;
  pa_mainloop* ml = mainloop();
  for (;;) {
    // Tested before state and deadline, so an answer from the last dispatch counts even if the
    // connection broke with it.
    if (done()) return {};
    const auto state = pa_context_get_state(context());
    if (!PA_CONTEXT_IS_GOOD(state)) return fail(last_error());
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - steady_clock::now());
    // A negative wait could make the poll below block without limit, so the call ends here first.
    // The time left is passed as an int of microseconds, which limits `timeout` to about 35
    // minutes.
    if (left.count() <= 0) return fail(pulse_error(PA_ERR_TIMEOUT));
    // Three separate steps because prepare takes a time limit, while pa_mainloop_iterate can only
    // block or not. The poll may wake for unrelated events, hence the loop with a shrinking limit.
    if (pa_mainloop_prepare(ml, static_cast<int>(left.count())) < 0 || pa_mainloop_poll(ml) < 0 ||
        pa_mainloop_dispatch(ml) < 0) {
      return fail(last_error());
    }
  }
}

Status PulseConnection::dispatch_pending() const {
  // Bounded so a flood of events cannot keep the owner here.
  for (int i = 0; i < 256; ++i) {
    // Gives the number of events dispatched, 0 once nothing is ready. Whatever is left after 256
    // rounds waits for the next call.
    const int n = pa_mainloop_iterate(mainloop(), 0, nullptr);
    if (n < 0) return fail(last_error());
    if (n == 0) break;
  }
  // Stricter than run_until(), which accepts a context that is still connecting, so this is for
  // use after connect().
  if (pa_context_get_state(context()) != PA_CONTEXT_READY) return fail(last_error());
  return {};
}

// --- endpoints -----------------------------------------------------------------------------------

void order_devices(std::vector<AudioDevice>& devices) {
  // std::string compares through char_traits<char>, which orders bytes as unsigned values.
  std::stable_sort(devices.begin(), devices.end(), [](const AudioDevice& a, const AudioDevice& b) {
    if (a.is_default != b.is_default) return a.is_default;
    return a.name < b.name;
  });
}

Result<std::vector<AudioDevice>> list_devices(AudioRole role) {
  core::thread_role::may_wait("device::list_devices");
  auto conn = PulseConnection::connect();
  if (!conn) return fail(conn.error());
  const auto def = default_name(*conn, role);  // no default is not an error for a list
  auto nodes = list_nodes(*conn, role);
  if (!nodes) return fail(nodes.error());
  std::vector<AudioDevice> devices;
  for (auto& node : *nodes) {
    if (node.is_monitor || node.name.empty()) continue;
    // Must come before the next line, which moves the name away. If the default could not be had,
    // `def` holds an error and no device is marked.
    const bool is_default = def && *def == node.name;
    devices.push_back(AudioDevice{std::move(node.name), display_name(node.description), role, is_default});
  }
  order_devices(devices);
  return devices;
}

Result<AudioDevice> default_device(AudioRole role) {
  auto conn = PulseConnection::connect();
  if (!conn) return fail(conn.error());
  auto node = default_node(*conn, role);
  // Whatever made the default unavailable, a timeout included, becomes source_not_found with the
  // cause appended; a failed connect is passed on as it is.
  if (!node) {
    const std::string_view text = role == AudioRole::Mic ? "找不到預設錄音裝置，無法錄製麥克風："
                                                          : "找不到預設播放裝置，無法錄製系統音效：";
    return fail(EngineError::source_not_found(std::string(text) + node.error().to_string()));
  }
  return AudioDevice{std::move(node->name), display_name(node->description), role, true};
}

std::optional<std::string> friendly_name(const Endpoint& endpoint) { return usable_name(endpoint.description); }

Result<std::string> device_id(const Endpoint& endpoint) {
  // An id can be empty because node_of() turns a missing server name into an empty string.
  if (endpoint.id.empty()) return fail(EngineError::other("裝置沒有 ID"));
  return endpoint.id;
}

// Blocks for up to four exchanges: connecting, looking up the id, asking for the default's name
// and looking that up. At 3 seconds each they can add up to 12.
Result<Endpoint> open_endpoint(const std::optional<std::string>& id, AudioRole role) {
  auto conn = PulseConnection::connect();
  if (!conn) return fail(conn.error());
  if (id && !id->empty()) {
    auto node = lookup_node(*conn, role, *id);
    // The connection is given away only once the node is found; otherwise the default is looked up
    // on the same one. Any failed lookup goes that way, not just an unknown id.
    if (node) return make_endpoint(std::move(*conn), role, std::move(*node));
    log::warn(kTarget, "指定的音訊裝置不存在，改用系統預設",
              {log::field("device_id", *id), log::field("error", node.error().to_string())});
  }
  auto node = default_node(*conn, role);
  if (!node) return fail(EngineError::source_not_found("找不到預設音訊裝置：" + node.error().to_string()));
  return make_endpoint(std::move(*conn), role, std::move(*node));
}

}  // namespace qor::audio::device
