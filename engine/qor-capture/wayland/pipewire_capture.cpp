#include "qor-capture/wayland/pipewire_capture.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "qor-capture/wayland/pipewire_handoff.hpp"
#include "qor-capture/wayland/pipewire_intake.hpp"
#include "qor-capture/wayland/pipewire_params.hpp"
#include "qor-core/clock.hpp"
#include "qor-core/log.hpp"
#include "qor-core/thread.hpp"

namespace qor::capture::pipewire_capture {
namespace {

using portal_screencast::SourceType;

constexpr std::string_view kLog = "qor_capture::pipewire_capture";
// How long the stream may take to agree on a format with the compositor.
constexpr std::chrono::seconds kStartTimeout{10};
// How long the compositor may then take to send its first picture. It renders the whole screen for
// it, which takes a second on a busy machine without a GPU; after it, a still screen sends nothing.
constexpr std::chrono::seconds kFirstPictureTimeout{10};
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
        intake(cursor_meta, c),
        store(static_cast<std::size_t>(options.clamped_buffers()) + kExtraTextures, report_dirty, cursor_meta) {}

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

  // What the buffers carry: the format is set on the loop's thread, the buffers are read on the stream's
  // data thread.
  std::mutex intake_mu;
  pipewire_intake::Intake intake;
  // Pictures copied out on the stream's data thread, converted on `converter`.
  pipewire_handoff::Handoff handoff;
  core::NamedThread converter;
  // Pictures that could not be read whole, counted on the data thread.
  std::atomic<std::uint64_t> unreadable{0};

  // Between PipeWire's thread and the owner's, under `mu`.
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;  // the stream reached a format (or failed)
  bool closed = false;
  std::string end_reason;
  pipewire_frames::FrameStore store;
  // The cursor as the stream last described it: a picture converted after the cursor moved on shows it
  // where it is now.
  pipewire_frames::CursorCache cursor;
  std::optional<std::int64_t> last_taken_ns;
  bool dropped_logged = false;
  // For the log at the end: pictures the compositor sent (also those a newer one replaced before it was
  // copied), those lost for want of a texture, and frames handed out.
  std::atomic<std::uint64_t> pictures{0};
  std::uint64_t lost = 0;
  std::uint64_t frames = 0;

  void end(std::string why) {
    if (!closed) {
      closed = true;
      end_reason = std::move(why);
      log::info(kLog, "PipeWire 擷取已結束", {log::field("source", label), log::field("reason", end_reason)});
    }
    started = true;
    cv.notify_all();
  }

  // PipeWire callbacks, on the loop's thread; `on_process` on the stream's data thread, in the graph's cycle.
  void on_state(pw_stream_state old, pw_stream_state state, const char* error);
  void on_param(std::uint32_t id, const spa_pod* param);
  void on_process();
  void on_core_error(std::uint32_t id, int res, const char* message);
  void on_core_done(std::uint32_t id, int seq);
  void on_global(std::uint32_t id, const spa_dict* props);
  void on_global_remove(std::uint32_t id);

  // On the data thread: false when the picture could not be copied out.
  bool hand_over(const spa_buffer& buffer, bool cursor_moved);
  void take_cursor_only();
  // On `converter`, until the hand-off closes.
  void convert();
  core::Result<void> start_converter();
  void shut_down();

  // On the owner's thread, the loop's lock held: the remote, its registry, then the stream.
  core::Result<void> connect(int fd, const OpenBound& bound);
  core::Result<void> connect_stream();
  core::Result<void> wait_first_picture(const OpenBound& bound);
};

void PipeWireCaptureSource::State::on_state(pw_stream_state old, pw_stream_state state, const char* error) {
  log::debug(kLog, "PipeWire 串流狀態", {log::field("from", pw_stream_state_as_string(old)),
                                          log::field("to", pw_stream_state_as_string(state))});
  std::lock_guard lock(mu);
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
  {
    std::lock_guard intake_lock(intake_mu);
    intake.set_format(format, buffer_size);
  }
  if (!format) {
    std::lock_guard lock(mu);
    end(fmt::format("桌面選了不支援的畫面格式（{}）", static_cast<std::uint32_t>(info.format)));
    return;
  }
  log::debug(kLog, "PipeWire 格式", {log::field("format", static_cast<std::uint32_t>(info.format)),
                                       log::field("size", buffer_size)});
  pipewire_params::Params params;
  pipewire_params::buffers(params, kDamageSlots, cursor_meta, pipewire_frames::CursorCache::kMaxSide);
  pw_stream_update_params(stream, params.pods.data(), static_cast<std::uint32_t>(params.pods.size()));
  std::lock_guard lock(mu);
  started = true;
  cv.notify_all();
}

// Only a lost connection ends the capture: the server also reports requests on objects already gone
// (a stream whose node was just removed), which change nothing.
void PipeWireCaptureSource::State::on_core_error(std::uint32_t id, int res, const char* message) {
  log::debug(kLog, "PipeWire 錯誤", {log::field("id", id), log::field("error", message ? message : "")});
  if (id != PW_ID_CORE || res != -EPIPE) return;
  std::lock_guard lock(mu);
  end(std::string(kPipeWireLost));
}

// The compositor ends a stream by removing its node: our stream only pauses, so the registry tells.
void PipeWireCaptureSource::State::on_global_remove(std::uint32_t id) {
  if (id != session->node_id()) return;
  std::lock_guard lock(mu);
  end(std::string(session->source_type() == SourceType::Window ? kWindowClosed : kScreenStreamEnded));
}

// Takes every buffer that is waiting, copies only the newest picture out (what the others changed is
// found in it: their damage joined, or the comparison with the last picture), and gives every buffer back
// before it returns. It runs in the cycle that brought the buffer: a stream hands one buffer back to the
// compositor per cycle, and the compositor starts a cycle only with a buffer to send. Buffers given back
// after their own cycle pile up on our side whenever this falls behind, until the compositor has none
// left; the stream then stops for good. So this only copies the picture's bytes, and `convert` does the
// rest on a thread of its own: nothing here allocates, logs or holds a lock longer than a few swaps.
void PipeWireCaptureSource::State::on_process() {
  std::lock_guard intake_lock(intake_mu);
  pw_buffer* newest = nullptr;
  while (pw_buffer* b = pw_stream_dequeue_buffer(stream)) {
    if (!intake.arrive(*b->buffer)) {
      pw_stream_queue_buffer(stream, b);
      continue;
    }
    if (newest) pw_stream_queue_buffer(stream, newest);
    newest = b;
    ++pictures;
  }
  const bool cursor_moved = intake.take_cursor_moved();
  if (cursor_moved) {
    // Before the picture is handed over, so that its conversion finds the cursor as it came with it.
    std::lock_guard lock(mu);
    cursor = intake.cursor();
  }
  bool handed = false;
  if (newest) {
    handed = hand_over(*newest->buffer, cursor_moved);
    pw_stream_queue_buffer(stream, newest);
  }
  // A picture that could not be kept still brings where the cursor went: the compositor may send
  // nothing more until the next change.
  if (!handed && cursor_moved) take_cursor_only();
}

bool PipeWireCaptureSource::State::hand_over(const spa_buffer& buffer, bool cursor_moved) {
  const std::int64_t now = core::clock::counter_now();
  if (buffer.n_datas == 0) return false;
  const pipewire_intake::BufferMemory memory(buffer.datas[0]);
  pipewire_intake::RawPicture& slot = handoff.slot();
  if (!intake.copy_out(buffer, memory, slot)) {
    ++unreadable;
    return false;
  }
  slot.cursor_moved = cursor_moved;
  slot.time_ns = now;
  intake.stored();
  handoff.publish();
  return true;
}

// The cursor moved over a picture that stayed: the same picture again, with the cursor where it is now.
void PipeWireCaptureSource::State::take_cursor_only() {
  std::lock_guard lock(mu);
  store.put_cursor(cursor.state(store.area()), core::clock::counter_now());
  cv.notify_all();
}

// The picture is converted outside `mu`, so that the owner taking a frame never waits for a whole copy.
void PipeWireCaptureSource::State::convert() {
  while (pipewire_intake::RawPicture* raw = handoff.take()) {
    std::unique_lock lock(mu);
    auto write = store.begin_picture(raw->area, raw->damage_known ? std::optional(raw->damage) : std::nullopt);
    if (!write) {
      ++lost;
      // Every texture is held by frames not yet dropped: this picture is lost, the next one counts whole.
      if (!std::exchange(dropped_logged, true)) log::warn(kLog, "所有畫格緩衝都在使用中，略過一格", {log::field("source", label)});
      if (raw->cursor_moved) store.put_cursor(cursor.state(store.area()), raw->time_ns);
      cv.notify_all();
      continue;
    }
    lock.unlock();
    pipewire_frames::FrameStore::write_picture(*write, raw->picture, raw->within);
    lock.lock();
    store.end_picture(std::move(*write), cursor.state(raw->area), raw->time_ns);
    cv.notify_all();
  }
}

core::Result<void> PipeWireCaptureSource::State::start_converter() {
  auto thread = core::NamedThread::spawn("qor-pw-convert", [this] { convert(); });
  if (!thread) return core::fail(thread.error());
  converter = std::move(*thread);
  return {};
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
  handoff.close();
  if (converter.joinable()) converter.join();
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
    e.add_buffer = [](void*, pw_buffer* b) {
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

// Like every source, this one has its first frame at start: a recording counts its length from then,
// and one that began before the first picture could end without any.
core::Result<void> PipeWireCaptureSource::State::wait_first_picture(const OpenBound& bound) {
  const std::stop_callback called_off(bound.cancel, [this] {
    { const std::lock_guard wake(mu); }
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  const auto off = [&] { return bound.cancel.stop_requested(); };
  if (!cv.wait_until(lock, bound.within(kStartTimeout), [&] { return started || off(); })) {
    return core::fail(core::EngineError::other("螢幕分享串流沒有談定畫面格式"));
  }
  if (off()) return core::fail(open_called_off());
  if (!closed && !cv.wait_until(lock, bound.within(kFirstPictureTimeout), [&] { return store.waiting() || closed || off(); })) {
    return core::fail(core::EngineError::other("螢幕分享串流沒有送來任何畫面"));
  }
  if (off()) return core::fail(open_called_off());
  if (closed && !store.waiting()) return core::fail(core::EngineError::other(fmt::format("螢幕分享失敗：{}", end_reason)));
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
  if (auto started = s.start_converter(); !started) {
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

  s.session->on_closed([&s] {
    std::lock_guard lock(s.mu);
    s.end(std::string(kSharingStopped));
  });
  if (auto first = s.wait_first_picture(bound); !first) return core::fail(first.error());
  std::unique_lock intake_lock(s.intake_mu);
  const core::Size size = s.intake.size();
  intake_lock.unlock();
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
  std::unique_lock lock(s.mu);
  if (!s.running) return core::fail(core::EngineError::closed());
  const std::int64_t deadline = core::clock::counter_now() + std::max<std::int64_t>(timeout.count(), 0);
  for (;;) {
    const std::int64_t now = core::clock::counter_now();
    // A picture that came before the end is still the screen's last state: it is handed out first.
    if (s.store.waiting()) {
      const std::int64_t due = s.last_taken_ns ? *s.last_taken_ns + s.interval_ns : now;
      if (now >= due || s.closed) {
        s.last_taken_ns = now;
        ++s.frames;
        return s.store.take();
      }
      if (due <= deadline) {
        s.cv.wait_for(lock, std::chrono::nanoseconds(due - now));
        continue;
      }
    }
    if (s.closed) return core::fail(core::EngineError::closed());
    if (now >= deadline) return std::nullopt;
    s.cv.wait_for(lock, std::chrono::nanoseconds(deadline - now));
  }
}

void PipeWireCaptureSource::stop() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (!s.running) return;
    s.running = false;
  }
  s.shut_down();
  // Closes the portal's session, which ends the desktop's sharing indicator.
  s.session.reset();
  std::lock_guard lock(s.mu);
  log::info(kLog, "PipeWire 擷取已停止", {log::field("source", s.label), log::field("pictures", s.pictures.load()),
                                          log::field("unreadable", s.unreadable.load()), log::field("lost", s.lost),
                                          log::field("frames", s.frames)});
}

std::string PipeWireCaptureSource::end_reason() const {
  std::lock_guard lock(state_->mu);
  return state_->end_reason;
}

}  // namespace qor::capture::pipewire_capture
