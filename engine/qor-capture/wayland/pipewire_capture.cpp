#include "qor-capture/wayland/pipewire_capture.hpp"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include <fmt/format.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#pragma GCC diagnostic pop

#include "qor-capture/wayland/pipewire_frames.hpp"
#include "qor-capture/wayland/pipewire_intake.hpp"
#include "qor-capture/wayland/pipewire_params.hpp"
#include "qor-capture/wayland/pipewire_receive.hpp"
#include "qor-core/clock.hpp"
#include "qor-core/log.hpp"

namespace qor::capture::pipewire_capture {
namespace {

using portal_screencast::SourceType;

constexpr std::string_view kLog = "qor_capture::pipewire_capture";
// How long the stream may take to agree on a format with the compositor.
constexpr std::chrono::seconds kStartTimeout{10};
// How long the compositor may then take to send its first picture. It renders the whole screen for
// it, which takes a second on a busy machine without a GPU; after it, a still screen sends nothing.
constexpr std::chrono::seconds kFirstPictureTimeout{10};
// A compositor sends a picture when the stream starts and then only when something changes: one lost on
// the way (a busy compositor's, sent before the stream had its buffers) leaves a still window sending
// nothing. Without a picture for this long, the stream is paused and started again, which the
// compositor answers with a new picture.
constexpr std::chrono::seconds kAskAgainAfter{3};
// The compositor's damage metadata has room for this many rectangles; a full list means "everything".
constexpr std::uint32_t kDamageSlots = 16;
// Pictures held at once by frames beyond the buffer count asked for, before a picture is dropped.
constexpr std::size_t kExtraTextures = 4;

std::once_flag pipewire_init;

// The start's bound on the open: each wait ends at the sooner of its own limit and the start's, and at
// once when the start is called off.
struct OpenBound {
  std::optional<std::chrono::steady_clock::time_point> by;
  std::stop_token cancel;

  std::chrono::steady_clock::time_point within(std::chrono::steady_clock::duration own) const {
    const auto mine = std::chrono::steady_clock::now() + own;
    return by ? std::min(mine, *by) : mine;
  }
};

core::EngineError open_called_off() { return core::EngineError::other("螢幕分享串流的開啟已取消"); }

std::string label_for(SourceType type, std::optional<core::Size> size, std::optional<core::Rect> crop) {
  const auto shown = [](std::optional<core::Size> s) { return s ? fmt::format("{}", *s) : std::string("?"); };
  if (crop) return fmt::format("螢幕區域 ({})", core::Size{crop->width, crop->height});
  return fmt::format("{} ({})", type == SourceType::Window ? "視窗" : "螢幕", shown(size));
}

}  // namespace

struct PipeWireCaptureSource::State {
  State(surface::DevicePtr d, std::unique_ptr<portal_screencast::Session> s, const source::CaptureOptions& options,
        std::optional<core::Rect> c)
      : device(std::move(d)),
        session(std::move(s)),
        region(c),
        report_dirty(options.dirty_regions),
        cursor_meta(session->cursor_as_metadata() && options.include_cursor),
        interval_ns(options.min_update_interval ? std::max<std::int64_t>(options.min_update_interval->count(), 0) : 0),
        rx(cursor_meta, c, static_cast<std::size_t>(options.clamped_buffers()) + kExtraTextures, report_dirty) {}

  // Set at open, read-only after.
  surface::DevicePtr device;
  std::unique_ptr<portal_screencast::Session> session;
  std::optional<core::Rect> region;
  bool report_dirty;
  bool cursor_meta;
  std::int64_t interval_ns;
  std::string label;

  // PipeWire's objects: touched under the loop's lock (its callbacks run with it held).
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  pw_registry* registry = nullptr;
  spa_hook core_listener{};
  spa_hook registry_listener{};
  spa_hook stream_listener{};
  // The registry's first listing, and in it the serial by which the session manager finds our node.
  int registry_sync = 0;
  bool registry_listed = false;
  std::string node_serial;
  bool running = false;

  // The pictures from the stream's data thread to the frames taken; its `mu` also guards what follows,
  // between PipeWire's thread and the owner's.
  pipewire_receive::Receiver rx;
  bool started = false;  // the stream reached a format (or failed)
  bool closed = false;
  std::string end_reason;
  std::optional<std::int64_t> last_taken_ns;
  // Frames handed out, for the log at the end.
  std::uint64_t frames = 0;

  // Ends the source for `why`; logged once `rx.mu` is no longer held, since a log line can wait on its
  // output, and the converting thread and the owner wait on that lock.
  void end(std::string why) {
    {
      std::lock_guard lock(rx.mu);
      started = true;
      rx.cv.notify_all();
      if (closed) return;
      closed = true;
      end_reason = why;
    }
    log::info(kLog, "PipeWire 擷取已結束", {log::field("source", label), log::field("reason", why)});
  }

  // PipeWire callbacks, on the loop's thread; `on_process` on the stream's data thread, in the graph's cycle.
  void on_state(pw_stream_state old, pw_stream_state state, const char* error);
  void on_param(std::uint32_t id, const spa_pod* param);
  void on_process();
  void on_core_error(std::uint32_t id, int res, const char* message);
  void on_core_done(std::uint32_t id, int seq);
  void on_global(std::uint32_t id, const spa_dict* props);
  void on_global_remove(std::uint32_t id);

  void shut_down();

  // On the owner's thread, the loop's lock held: the remote, its registry, then the stream.
  core::Result<void> connect(int fd, const OpenBound& bound);
  core::Result<void> connect_stream();
  core::Result<void> wait_first_picture(const OpenBound& bound);
  // Pauses the stream and starts it again: the compositor sends its picture anew. Without `rx.mu` held.
  void ask_again();
};

void PipeWireCaptureSource::State::on_state(pw_stream_state old, pw_stream_state state, const char* error) {
  log::debug(kLog, "PipeWire 串流狀態", {log::field("from", pw_stream_state_as_string(old)),
                                          log::field("to", pw_stream_state_as_string(state))});
  if (state == PW_STREAM_STATE_ERROR) {
    end(fmt::format("分享串流出錯：{}", error ? error : "原因不明"));
  } else if (state == PW_STREAM_STATE_UNCONNECTED) {
    end(std::string(session->source_type() == SourceType::Window ? kWindowClosed : kScreenStreamEnded));
  }
}

void PipeWireCaptureSource::State::on_param(std::uint32_t id, const spa_pod* param) {
  if (id != SPA_PARAM_Format || !param) return;
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0) return;
  const auto format = pipewire_frames::pixel_format(info.format);
  const core::Size buffer_size{info.size.width, info.size.height};
  rx.set_format(format, buffer_size);
  if (!format) {
    end(fmt::format("桌面選了不支援的畫面格式（{}）", static_cast<std::uint32_t>(info.format)));
    return;
  }
  log::debug(kLog, "PipeWire 格式", {log::field("format", static_cast<std::uint32_t>(info.format)),
                                       log::field("size", buffer_size)});
  pipewire_params::Params params;
  pipewire_params::buffers(params, kDamageSlots, cursor_meta, pipewire_frames::CursorCache::kMaxSide);
  pw_stream_update_params(stream, params.pods.data(), static_cast<std::uint32_t>(params.pods.size()));
  std::lock_guard lock(rx.mu);
  started = true;
  rx.cv.notify_all();
}

// Only a lost connection ends the capture: the server also reports requests on objects already gone
// (a stream whose node was just removed), which change nothing.
void PipeWireCaptureSource::State::on_core_error(std::uint32_t id, int res, const char* message) {
  log::debug(kLog, "PipeWire 錯誤", {log::field("id", id), log::field("error", message ? message : "")});
  if (id != PW_ID_CORE || res != -EPIPE) return;
  end(std::string(kPipeWireLost));
}

// The compositor ends a stream by removing its node: our stream only pauses, so the registry tells.
void PipeWireCaptureSource::State::on_global_remove(std::uint32_t id) {
  if (id != session->node_id()) return;
  end(std::string(session->source_type() == SourceType::Window ? kWindowClosed : kScreenStreamEnded));
}

// The stream's own queue of buffers.
class StreamBuffers final : public pipewire_receive::BufferQueue {
 public:
  explicit StreamBuffers(pw_stream* stream) : stream_(stream) {}
  pw_buffer* dequeue() override { return pw_stream_dequeue_buffer(stream_); }
  void queue(pw_buffer* buffer) override { pw_stream_queue_buffer(stream_, buffer); }

 private:
  pw_stream* stream_;
};

void PipeWireCaptureSource::State::on_process() {
  StreamBuffers buffers(stream);
  rx.process(buffers);
}

void PipeWireCaptureSource::State::shut_down() {
  if (loop) {
    pw_thread_loop_lock(loop);
    if (stream) {
      spa_hook_remove(&stream_listener);
      pw_stream_disconnect(stream);
      pw_stream_destroy(stream);
      stream = nullptr;
    }
    if (registry) {
      spa_hook_remove(&registry_listener);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
      registry = nullptr;
    }
    if (core) {
      spa_hook_remove(&core_listener);
      pw_core_disconnect(core);
      core = nullptr;
    }
    pw_thread_loop_unlock(loop);
    pw_thread_loop_stop(loop);
  }
  if (context) pw_context_destroy(context);
  context = nullptr;
  if (loop) pw_thread_loop_destroy(loop);
  loop = nullptr;
  // The stream is gone, so nothing more is handed over.
  rx.close();
}

core::Result<void> PipeWireCaptureSource::State::connect(int fd, const OpenBound& bound) {
  static const pw_core_events core_events = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.done = [](void* data, std::uint32_t id, int seq) { static_cast<State*>(data)->on_core_done(id, seq); };
    e.error = [](void* data, std::uint32_t id, int, int res, const char* message) {
      static_cast<State*>(data)->on_core_error(id, res, message);
    };
    return e;
  }();
  static const pw_registry_events registry_events = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = [](void* data, std::uint32_t id, std::uint32_t, const char*, std::uint32_t, const spa_dict* props) {
      static_cast<State*>(data)->on_global(id, props);
    };
    e.global_remove = [](void* data, std::uint32_t id) { static_cast<State*>(data)->on_global_remove(id); };
    return e;
  }();
  core = pw_context_connect_fd(context, fd, nullptr, 0);
  if (!core) {
    return core::fail(core::EngineError::other(
        fmt::format("螢幕分享服務沒有交出 PipeWire 連線，請確認 PipeWire 正在執行：{}", std::strerror(errno))));
  }
  pw_core_add_listener(core, &core_listener, &core_events, this);
  registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
  if (!registry) return core::fail(core::EngineError::io_errno(errno));
  pw_registry_add_listener(registry, &registry_listener, &registry_events, this);
  // The registry lists every node this remote may see before the server answers the sync.
  registry_sync = pw_core_sync(core, PW_ID_CORE, 0);
  const auto deadline = bound.within(kStartTimeout);
  // Waited in short slices: waking the loop from the thread that calls the start off would need the
  // loop's lock, which this thread holds between its waits.
  constexpr std::chrono::nanoseconds kSlice = std::chrono::milliseconds(20);
  while (!registry_listed && !bound.cancel.stop_requested() && std::chrono::steady_clock::now() < deadline) {
    timespec until{};
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
    pw_thread_loop_get_time(loop, &until, std::clamp(left, std::chrono::nanoseconds{0}, kSlice).count());
    pw_thread_loop_timed_wait_full(loop, &until);
  }
  if (bound.cancel.stop_requested()) return core::fail(open_called_off());
  return connect_stream();
}

// The session manager links the stream to its target object, which it looks up by serial; a server
// without serials takes the node's id.
core::Result<void> PipeWireCaptureSource::State::connect_stream() {
  static const pw_stream_events stream_events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = [](void* data, pw_stream_state old, pw_stream_state state, const char* error) {
      static_cast<State*>(data)->on_state(old, state, error);
    };
    e.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) { static_cast<State*>(data)->on_param(id, param); };
    e.process = [](void* data) { static_cast<State*>(data)->on_process(); };
    e.add_buffer = [](void* state, pw_buffer* b) {
      static_cast<State*>(state)->rx.add_buffer(*b);
      if (b->buffer->n_datas == 0) return;
      const spa_data& data = b->buffer->datas[0];
      const pipewire_intake::BufferMemory memory(data);
      const char* read = memory.size() == 0       ? "no"
                         : !memory.mapped()       ? "by read calls"
                         : memory.guarded()       ? "mapped, not sealed"
                                                  : "mapped, sealed";
      log::debug(kLog, "PipeWire 緩衝", {log::field("bytes", data.maxsize), log::field("type", data.type), log::field("read", read)});
    };
    return e;
  }();
  const std::string target = node_serial.empty() ? std::to_string(session->node_id()) : node_serial;
  stream = pw_stream_new(core, "Quorin",
                         pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE,
                                           "Screen", PW_KEY_TARGET_OBJECT, target.c_str(), nullptr));
  if (!stream) return core::fail(core::EngineError::io_errno(errno));
  pw_stream_add_listener(stream, &stream_listener, &stream_events, this);
  pipewire_params::Params formats;
  pipewire_params::formats(formats);
  const int r = pw_stream_connect(stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                                  static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                               PW_STREAM_FLAG_DONT_RECONNECT | PW_STREAM_FLAG_RT_PROCESS),
                                  formats.pods.data(), static_cast<std::uint32_t>(formats.pods.size()));
  if (r < 0) return core::fail(core::EngineError::platform(r, fmt::format("pw_stream_connect: {}", std::strerror(-r))));
  log::debug(kLog, "PipeWire 串流連線", {log::field("node", session->node_id()), log::field("target", target)});
  return {};
}

void PipeWireCaptureSource::State::on_core_done(std::uint32_t id, int seq) {
  if (id != PW_ID_CORE || seq != registry_sync) return;
  registry_listed = true;
  pw_thread_loop_signal(loop, false);
}

void PipeWireCaptureSource::State::on_global(std::uint32_t id, const spa_dict* props) {
  if (id != session->node_id() || !props) return;
  if (const char* serial = spa_dict_lookup(props, PW_KEY_OBJECT_SERIAL)) node_serial = serial;
}

void PipeWireCaptureSource::State::ask_again() {
  pw_thread_loop_lock(loop);
  if (stream) {
    pw_stream_set_active(stream, false);
    pw_stream_set_active(stream, true);
  }
  pw_thread_loop_unlock(loop);
  log::info(kLog, "還沒有收到畫面，再向桌面要一次", {log::field("source", label)});
}

// Like every source, this one has its first frame at start: a recording counts its length from then,
// and one that began before the first picture could end without any.
core::Result<void> PipeWireCaptureSource::State::wait_first_picture(const OpenBound& bound) {
  const std::stop_callback called_off(bound.cancel, [this] {
    { const std::lock_guard wake(rx.mu); }
    rx.cv.notify_all();
  });
  std::unique_lock lock(rx.mu);
  const auto off = [&] { return bound.cancel.stop_requested(); };
  if (!rx.cv.wait_until(lock, bound.within(kStartTimeout), [&] { return started || off(); })) {
    return core::fail(core::EngineError::other("螢幕分享串流沒有談定畫面格式"));
  }
  if (off()) return core::fail(open_called_off());
  const auto deadline = bound.within(kFirstPictureTimeout);
  const auto come = [&] { return rx.store.waiting() || closed || off(); };
  for (auto nudge = std::chrono::steady_clock::now() + kAskAgainAfter; !come();) {
    if (rx.cv.wait_until(lock, std::min(nudge, deadline), come)) break;
    if (std::chrono::steady_clock::now() >= deadline) return core::fail(core::EngineError::other("螢幕分享串流沒有送來任何畫面"));
    lock.unlock();
    ask_again();
    lock.lock();
    nudge = std::chrono::steady_clock::now() + kAskAgainAfter;
  }
  if (off()) return core::fail(open_called_off());
  if (closed && !rx.store.waiting()) return core::fail(core::EngineError::other(fmt::format("螢幕分享失敗：{}", end_reason)));
  return {};
}

core::Result<std::unique_ptr<PipeWireCaptureSource>> PipeWireCaptureSource::open(
    surface::DevicePtr device, std::unique_ptr<portal_screencast::Session> session,
    const source::CaptureOptions& options, std::optional<core::Rect> crop) {
  if (!session) return core::fail(core::EngineError::other("沒有螢幕分享工作階段"));
  // Only the portal's remote carries the grant: the default one would show whatever node has that number.
  const int fd = session->take_pipewire_fd();
  if (fd < 0) return core::fail(core::EngineError::other("螢幕分享服務沒有交出 PipeWire 連線"));
  std::call_once(pipewire_init, [] { pw_init(nullptr, nullptr); });
  auto state = std::make_unique<State>(std::move(device), std::move(session), options, crop);
  State& s = *state;
  s.label = label_for(s.session->source_type(), s.session->size(), crop);
  auto source = std::unique_ptr<PipeWireCaptureSource>(new PipeWireCaptureSource(std::move(state)));
  if (auto started = s.rx.start(s.label); !started) {
    close(fd);
    return core::fail(started.error());
  }

  s.loop = pw_thread_loop_new("qor-pipewire", nullptr);
  s.context = s.loop ? pw_context_new(pw_thread_loop_get_loop(s.loop), nullptr, 0) : nullptr;
  if (!s.context || pw_thread_loop_start(s.loop) < 0) {
    close(fd);
    return core::fail(core::EngineError::io_errno(errno));
  }
  pw_thread_loop_lock(s.loop);
  const OpenBound bound{options.open_by, options.cancel};
  auto connected = s.connect(fd, bound);
  pw_thread_loop_unlock(s.loop);
  if (!connected) return core::fail(connected.error());
  s.running = true;

  s.session->on_closed([&s] { s.end(std::string(kSharingStopped)); });
  if (auto first = s.wait_first_picture(bound); !first) return core::fail(first.error());
  const core::Size size = s.rx.size();
  log::info(kLog, "PipeWire 擷取已啟動",
            {log::field("source", s.label), log::field("node", s.session->node_id()),
             log::field("size", size), log::field("cursor", s.cursor_meta ? "metadata" : "in picture"),
             log::field("adapter", s.device->adapter_name)});
  return source;
}

PipeWireCaptureSource::PipeWireCaptureSource(std::unique_ptr<State> state) : state_(std::move(state)) {}

PipeWireCaptureSource::~PipeWireCaptureSource() {
  stop();
  state_->shut_down();
}

const std::string& PipeWireCaptureSource::name() const { return state_->label; }

// The pictures are copied into the device's memory.
core::Luid PipeWireCaptureSource::adapter_luid() const { return state_->device->luid; }

core::Result<std::optional<source::CapturedFrame>> PipeWireCaptureSource::next_frame(std::chrono::nanoseconds timeout) {
  State& s = *state_;
  std::unique_lock lock(s.rx.mu);
  if (!s.running) return core::fail(core::EngineError::closed());
  const std::int64_t deadline = core::clock::counter_now() + std::max<std::int64_t>(timeout.count(), 0);
  for (;;) {
    const std::int64_t now = core::clock::counter_now();
    // A picture that came before the end is still the screen's last state: it is handed out first.
    if (s.rx.store.waiting()) {
      const std::int64_t due = s.last_taken_ns ? *s.last_taken_ns + s.interval_ns : now;
      if (now >= due || s.closed) {
        s.last_taken_ns = now;
        ++s.frames;
        return s.rx.store.take();
      }
      if (due <= deadline) {
        s.rx.cv.wait_for(lock, std::chrono::nanoseconds(due - now));
        continue;
      }
    }
    if (s.closed) return core::fail(core::EngineError::closed());
    if (now >= deadline) return std::nullopt;
    s.rx.cv.wait_for(lock, std::chrono::nanoseconds(deadline - now));
  }
}

void PipeWireCaptureSource::stop() {
  State& s = *state_;
  {
    std::lock_guard lock(s.rx.mu);
    if (!s.running) return;
    s.running = false;
  }
  s.shut_down();
  // Closes the portal's session, which ends the desktop's sharing indicator.
  s.session.reset();
  std::unique_lock lock(s.rx.mu);
  const std::uint64_t lost = s.rx.lost;
  const std::uint64_t frames = s.frames;
  lock.unlock();
  log::info(kLog, "PipeWire 擷取已停止", {log::field("source", s.label), log::field("pictures", s.rx.pictures()),
                                          log::field("unreadable", s.rx.unreadable()), log::field("lost", lost),
                                          log::field("frames", frames)});
}

std::string PipeWireCaptureSource::end_reason() const {
  std::lock_guard lock(state_->rx.mu);
  return state_->end_reason;
}

}  // namespace qor::capture::pipewire_capture
