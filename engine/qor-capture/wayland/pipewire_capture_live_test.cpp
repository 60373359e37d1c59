// The PipeWire source against a real compositor: mutter on a Wayland session, its own screen-cast API
// (no dialog) for most cases and the desktop's portal where one answers. Needs WAYLAND_DISPLAY with mutter
// on the session bus and its Xwayland in DISPLAY, which draws the known content.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <stop_token>
#include <thread>

#include <systemd/sd-bus.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <pipewire/pipewire.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#pragma GCC diagnostic pop

#include "qor-capture/enumerate.hpp"
#include "qor-capture/wayland/pipewire_capture.hpp"
#include "qor-capture/wayland/portal_screencast.hpp"
#include "qor-core/handle.hpp"

// Brings Xlib: last, its macros clash with other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>

namespace qor::capture::pipewire_capture {
namespace {

using namespace std::chrono_literals;
using portal_screencast::SourceType;
using Bus = core::Handle<sd_bus, sd_bus_flush_close_unref>;
using Message = core::Handle<sd_bus_message, sd_bus_message_unref>;

constexpr const char* kMutter = "org.gnome.Mutter.ScreenCast";
constexpr const char* kRemote = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kRemoteSession = "org.gnome.Mutter.RemoteDesktop.Session";

bool on_bus(sd_bus* bus, const char* name) {
  return sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                            nullptr, nullptr, "s", name) >= 0;
}

// Skips outside a Wayland session with mutter; fails inside the Wayland test environment.
#define QOR_REQUIRE_MUTTER()                                                                       \
  do {                                                                                             \
    sd_bus* probe = nullptr;                                                                       \
    const bool ok = std::getenv("WAYLAND_DISPLAY") && std::getenv("DISPLAY") &&                    \
                    sd_bus_open_user(&probe) >= 0 && on_bus(probe, kMutter);                      \
    if (probe) sd_bus_flush_close_unref(probe);                                                    \
    if (!ok) {                                                                                     \
      if (std::getenv("QOR_WAYLAND_TEST_ENV")) FAIL() << "no mutter on the Wayland session";      \
      GTEST_SKIP() << "needs a Wayland session with mutter (scripts/test-env --wayland)";          \
    }                                                                                              \
  } while (0)

// A connection to the session's PipeWire daemon, where mutter's own casts are: what the portal hands
// over, without its restrictions.
int default_remote() {
  const char* dir = std::getenv("PIPEWIRE_RUNTIME_DIR");
  if (!dir) dir = std::getenv("XDG_RUNTIME_DIR");
  const char* name = std::getenv("PIPEWIRE_REMOTE");
  if (!name) name = "pipewire-0";
  const std::string path = name[0] == '/' || !dir ? std::string(name) : std::string(dir) + "/" + name;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A screen cast straight from mutter, standing where the portal's session stands: the stream comes from
// the session's own PipeWire daemon, and "the user stops sharing" is a call of the test's.
class MutterSession final : public portal_screencast::Session {
 public:
  // With `pointer`, the cast belongs to a remote-desktop session, through which the test moves the pointer.
  static std::unique_ptr<MutterSession> record(SourceType type, bool pointer = false) {
    auto s = std::make_unique<MutterSession>();
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return nullptr;
    s->bus_.reset(bus);
    s->type_ = type;
    sd_bus_message* reply = nullptr;
    const char* path = nullptr;
    std::string remote_id;
    if (pointer) {
      if (sd_bus_call_method(bus, kRemote, "/org/gnome/Mutter/RemoteDesktop", kRemote, "CreateSession", nullptr, &reply, "") < 0 ||
          sd_bus_message_read(reply, "o", &path) < 0) {
        return nullptr;
      }
      s->remote_ = path;
      sd_bus_message_unref(reply);
      char* id = nullptr;
      if (sd_bus_get_property_string(bus, kRemote, s->remote_.c_str(), kRemoteSession, "SessionId", nullptr, &id) < 0) return nullptr;
      remote_id = id;
      free(id);
    }
    const int created = pointer ? sd_bus_call_method(bus, kMutter, "/org/gnome/Mutter/ScreenCast", kMutter, "CreateSession",
                                                     nullptr, &reply, "a{sv}", 1, "remote-desktop-session-id", "s", remote_id.c_str())
                                : sd_bus_call_method(bus, kMutter, "/org/gnome/Mutter/ScreenCast", kMutter, "CreateSession",
                                                     nullptr, &reply, "a{sv}", 0);
    if (created < 0 || sd_bus_message_read(reply, "o", &path) < 0) return nullptr;
    s->session_ = path;
    sd_bus_message_unref(reply);
    // Mutter numbers cursor modes 0 hidden, 1 embedded, 2 metadata.
    const std::string session_iface = std::string(kMutter) + ".Session";
    int r = type == SourceType::Window
                ? sd_bus_call_method(bus, kMutter, s->session_.c_str(), session_iface.c_str(), "RecordWindow", nullptr,
                                     &reply, "a{sv}", 1, "cursor-mode", "u", 2)
                : sd_bus_call_method(bus, kMutter, s->session_.c_str(), session_iface.c_str(), "RecordMonitor", nullptr,
                                     &reply, "sa{sv}", "", 1, "cursor-mode", "u", 2);
    if (r < 0 || sd_bus_message_read(reply, "o", &path) < 0) return nullptr;
    s->stream_ = path;
    const std::string& stream = s->stream_;
    sd_bus_message_unref(reply);
    sd_bus_slot* slot = nullptr;
    r = sd_bus_match_signal(bus, &slot, nullptr, stream.c_str(), (std::string(kMutter) + ".Stream").c_str(),
                            "PipeWireStreamAdded", &MutterSession::on_added, s.get());
    if (r < 0) return nullptr;
    // A cast of a remote-desktop session starts with it.
    r = pointer ? sd_bus_call_method(bus, kRemote, s->remote_.c_str(), kRemoteSession, "Start", nullptr, nullptr, "")
                : sd_bus_call_method(bus, kMutter, s->session_.c_str(), session_iface.c_str(), "Start", nullptr, nullptr, "");
    if (r < 0) return nullptr;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (s->node_ == 0 && std::chrono::steady_clock::now() < deadline) {
      if (sd_bus_process(bus, nullptr) > 0) continue;
      sd_bus_wait(bus, 100'000);
    }
    sd_bus_slot_unref(slot);
    if (s->node_ == 0) return nullptr;
    return s;
  }

  // Moves the pointer to a place of the recorded monitor.
  bool move_pointer(double x, double y) {
    return sd_bus_call_method(bus_.get(), kRemote, remote_.c_str(), kRemoteSession, "NotifyPointerMotionAbsolute", nullptr,
                              nullptr, "sdd", stream_.c_str(), x, y) >= 0;
  }

  // What the portal does when the user presses the sharing indicator's Stop.
  // The session's Closed is told first: otherwise the stream's node, which Stop removes, may be seen
  // gone before it, and the source would rightly name that as the end.
  void stop_sharing() {
    closed_ = true;
    if (on_closed_) on_closed_();
    sd_bus_call_method(bus_.get(), kMutter, session_.c_str(), (std::string(kMutter) + ".Session").c_str(), "Stop",
                       nullptr, nullptr, "");
  }

  std::uint32_t node_id() const override { return node_; }
  std::optional<core::Size> size() const override { return std::nullopt; }
  std::optional<core::Rect> monitor_rect() const override { return std::nullopt; }
  SourceType source_type() const override { return type_; }
  bool cursor_as_metadata() const override { return true; }
  const std::string& restore_token() const override { return token_; }
  int take_pipewire_fd() override { return default_remote(); }
  bool closed() const override { return closed_; }
  void on_closed(std::function<void()> callback) override { on_closed_ = std::move(callback); }

 private:
  static int on_added(sd_bus_message* m, void* self, sd_bus_error*) {
    sd_bus_message_read(m, "u", &static_cast<MutterSession*>(self)->node_);
    return 0;
  }

  Bus bus_;
  std::string remote_;
  std::string stream_;
  std::string session_;
  SourceType type_ = SourceType::Monitor;
  std::uint32_t node_ = 0;
  std::string token_;
  std::atomic<bool> closed_{false};
  std::function<void()> on_closed_;
};

// A compositor of the test's own on the session's PipeWire daemon: one still picture of one colour, sent
// as a compositor sends a still window's, each time the stream starts and never again; the first start's
// picture is lost on the way, as a busy compositor's may be before the consumer's buffers are in place.
class StillProducer {
 public:
  static constexpr std::uint32_t kWidth = 64;
  static constexpr std::uint32_t kHeight = 48;

  explicit StillProducer(std::uint32_t bgrx) : colour_(bgrx) {
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new("still-producer", nullptr);
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    pw_thread_loop_start(loop_);
    pw_thread_loop_lock(loop_);
    core_ = pw_context_connect_fd(context_, default_remote(), nullptr, 0);
    if (core_) connect();
    timespec until{};
    pw_thread_loop_get_time(loop_, &until, std::chrono::nanoseconds(10s).count());
    while (core_ && node_ == SPA_ID_INVALID && pw_thread_loop_timed_wait_full(loop_, &until) == 0) {}
    pw_thread_loop_unlock(loop_);
  }
  ~StillProducer() {
    pw_thread_loop_lock(loop_);
    if (stream_) pw_stream_destroy(stream_);
    if (core_) pw_core_disconnect(core_);
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
    pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
  }
  std::uint32_t node() const { return node_; }
  int starts() const { return starts_; }

 private:
  void connect() {
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = [](void* self, pw_stream_state, pw_stream_state state, const char*) {
        static_cast<StillProducer*>(self)->on_state(state);
      };
      e.param_changed = [](void* self, std::uint32_t id, const spa_pod* param) {
        static_cast<StillProducer*>(self)->on_param(id, param);
      };
      e.process = [](void* self) { static_cast<StillProducer*>(self)->on_process(); };
      return e;
    }();
    stream_ = pw_stream_new(core_, "still-producer",
                            pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video",
                                              PW_KEY_MEDIA_CATEGORY, "Source", nullptr));
    pw_stream_add_listener(stream_, &listener_, &events, this);
    std::uint8_t storage[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const spa_rectangle size{kWidth, kHeight};
    const spa_fraction rate{0, 1};
    const spa_pod* format = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)));
    pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                      static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), &format, 1);
  }
  void on_state(pw_stream_state state) {
    if (state == PW_STREAM_STATE_PAUSED && node_ == SPA_ID_INVALID) {
      node_ = pw_stream_get_node_id(stream_);
      pw_thread_loop_signal(loop_, false);
    }
    if (state != PW_STREAM_STATE_STREAMING) return;
    if (++starts_ == 1) return;
    owed_ = true;
    pw_stream_trigger_process(stream_);
  }
  void on_param(std::uint32_t id, const spa_pod* param) {
    if (id != SPA_PARAM_Format || !param) return;
    std::uint8_t storage[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const spa_pod* buffers = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 16),
        SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size, SPA_POD_Int(kWidth * kHeight * 4),
        SPA_PARAM_BUFFERS_stride, SPA_POD_Int(kWidth * 4),
        SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)));
    pw_stream_update_params(stream_, &buffers, 1);
  }
  void on_process() {
    if (!owed_) return;
    pw_buffer* b = pw_stream_dequeue_buffer(stream_);
    if (!b) return;
    spa_data& d = b->buffer->datas[0];
    if (d.data) {
      auto* words = static_cast<std::uint32_t*>(d.data);
      std::fill(words, words + kWidth * kHeight, colour_);
      d.chunk->offset = 0;
      d.chunk->stride = kWidth * 4;
      d.chunk->size = kWidth * kHeight * 4;
      owed_ = false;
    }
    pw_stream_queue_buffer(stream_, b);
  }

  std::uint32_t colour_;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  std::atomic<std::uint32_t> node_{SPA_ID_INVALID};
  std::atomic<int> starts_{0};
  bool owed_ = false;
};

// The producer's stream, handed over as the portal hands over the compositor's.
class ProducerSession final : public portal_screencast::Session {
 public:
  explicit ProducerSession(std::uint32_t node) : node_(node) {}
  std::uint32_t node_id() const override { return node_; }
  std::optional<core::Size> size() const override { return std::nullopt; }
  std::optional<core::Rect> monitor_rect() const override { return std::nullopt; }
  SourceType source_type() const override { return SourceType::Window; }
  bool cursor_as_metadata() const override { return false; }
  const std::string& restore_token() const override { return token_; }
  int take_pipewire_fd() override { return default_remote(); }
  bool closed() const override { return false; }
  void on_closed(std::function<void()>) override {}

 private:
  std::uint32_t node_;
  std::string token_;
};

// An X window on Xwayland, filled with one colour, that mutter composites onto the screen.
class ColourWindow {
 public:
  ColourWindow(int x, int y, unsigned w, unsigned h, unsigned long rgb, bool managed) : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    XSetWindowAttributes a{};
    a.background_pixel = rgb;
    a.override_redirect = managed ? False : True;
    window_ = XCreateWindow(display_, DefaultRootWindow(display_), x, y, w, h, 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWBackPixel | CWOverrideRedirect, &a);
    XMapRaised(display_, window_);
    XSync(display_, False);
  }
  ~ColourWindow() {
    if (!display_) return;
    destroy();
    XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  // The pointer's shape over the window: an X font cursor, which Xwayland hands to the compositor.
  void set_cursor(unsigned shape) {
    XDefineCursor(display_, window_, XCreateFontCursor(display_, shape));
    XSync(display_, False);
  }
  void paint(unsigned long rgb) {
    XSetWindowBackground(display_, window_, rgb);
    XClearWindow(display_, window_);
    XSync(display_, False);
  }
  void resize(unsigned w, unsigned h) {
    XResizeWindow(display_, window_, w, h);
    XSync(display_, False);
  }
  void destroy() {
    if (!window_) return;
    XDestroyWindow(display_, window_);
    XSync(display_, False);
    window_ = 0;
  }

 private:
  Display* display_;
  Window window_ = 0;
};

std::uint32_t pixel(const source::CapturedFrame& f, std::uint32_t x, std::uint32_t y) {
  std::uint32_t p = 0;
  std::memcpy(&p, f.texture.row(y) + std::size_t{x} * 4, 4);
  return p;
}

// Frames until one passes `done`, for at most `limit`; the last one seen.
std::optional<source::CapturedFrame> frame_where(PipeWireCaptureSource& source, std::chrono::milliseconds limit,
                                                 const std::function<bool(const source::CapturedFrame&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto f = source.next_frame(100ms);
    if (!f || !*f) continue;
    if (done(**f)) return std::move(*f);
  }
  return std::nullopt;
}

source::CaptureOptions recording_options() {
  source::CaptureOptions o;
  o.dirty_regions = true;
  o.min_update_interval = 16'666'667ns;
  return o;
}

surface::DevicePtr software_device() { return surface::create_device(enumerate::kSoftwareLuid).value(); }

constexpr std::uint32_t kRed = 0xFFFF0000;   // BGRA bytes 00 00 FF FF read as a little-endian word
constexpr std::uint32_t kBlue = 0xFF0000FF;

TEST(PipeWireCaptureLive, MonitorStreamShowsTheScreenAndWhatChanged) {
  QOR_REQUIRE_MUTTER();
  ColourWindow window(200, 150, 320, 240, 0xFF0000, false);
  ASSERT_TRUE(window.ok());
  auto session = MutterSession::record(SourceType::Monitor);
  ASSERT_TRUE(session);
  auto source = PipeWireCaptureSource::open(software_device(), std::move(session), recording_options());
  ASSERT_TRUE(source) << source.error().to_string();
  auto& s = **source;

  auto red = frame_where(s, 10s, [](const auto& f) { return f.width == 1920 && pixel(f, 360, 270) == kRed; });
  ASSERT_TRUE(red) << "the window never showed";
  EXPECT_EQ(red->height, 1080u);
  EXPECT_EQ(pixel(*red, 5, 5) >> 24, 0xFFu) << "alpha is opaque";
  ASSERT_TRUE(red->cursor) << "mutter sends the cursor as metadata";

  window.paint(0x0000FF);
  auto blue = frame_where(s, 5s, [](const auto& f) { return pixel(f, 360, 270) == kBlue; });
  ASSERT_TRUE(blue) << "the change never came";
  ASSERT_TRUE(blue->dirty) << "a change of part of the screen is not the whole screen";
  bool covers = false;
  for (const auto& r : *blue->dirty) {
    covers |= r.x <= 360 && r.x + static_cast<std::int32_t>(r.width) > 360 && r.y <= 270 && r.y + static_cast<std::int32_t>(r.height) > 270;
    EXPECT_TRUE(r.y + static_cast<std::int32_t>(r.height) <= 150 + 240 + 16 && r.y >= 150 - 16) << core::debug_string(r);
  }
  EXPECT_TRUE(covers);

  // A still screen: whatever still comes shows nothing changed.
  for (const auto stop = std::chrono::steady_clock::now() + 600ms; std::chrono::steady_clock::now() < stop;) {
    auto f = s.next_frame(100ms);
    ASSERT_TRUE(f);
    if (*f && (**f).time > blue->time + 2'000'000) {
      EXPECT_EQ((**f).dirty, std::vector<core::Rect>{});
    }
  }
  EXPECT_TRUE(s.end_reason().empty());
}

TEST(PipeWireCaptureLive, RegionIsACropOfTheStream) {
  QOR_REQUIRE_MUTTER();
  ColourWindow window(200, 150, 320, 240, 0xFF0000, false);
  ASSERT_TRUE(window.ok());
  auto source = PipeWireCaptureSource::open(software_device(), MutterSession::record(SourceType::Monitor),
                                            recording_options(), core::Rect{210, 160, 100, 80});
  ASSERT_TRUE(source) << source.error().to_string();
  auto f = frame_where(**source, 10s, [](const auto& f) { return pixel(f, 0, 0) == kRed && pixel(f, 99, 79) == kRed; });
  ASSERT_TRUE(f);
  EXPECT_EQ(f->width, 100u);
  EXPECT_EQ(f->height, 80u);
}

TEST(PipeWireCaptureLive, CursorComesBesideThePictureAndFollowsThePointer) {
  QOR_REQUIRE_MUTTER();
  ColourWindow under(0, 0, 1920, 1080, 0x204060, false);
  ASSERT_TRUE(under.ok());
  under.set_cursor(XC_crosshair);
  auto session = MutterSession::record(SourceType::Monitor, true);
  ASSERT_TRUE(session);
  auto* remote = session.get();
  auto source = PipeWireCaptureSource::open(software_device(), std::move(session), recording_options(),
                                            core::Rect{100, 100, 1600, 900});
  ASSERT_TRUE(source) << source.error().to_string();
  ASSERT_TRUE(frame_where(**source, 10s, [](const auto&) { return true; }));
  std::shared_ptr<const core::Image> shape;
  for (const auto& [x, y] : {std::pair{400, 300}, std::pair{900, 700}, std::pair{905, 702}, std::pair{1000, 750}, std::pair{1003, 751}}) {
    ASSERT_TRUE(remote->move_pointer(x, y));
    // The cursor's image sits at the position less its hotspot, in the region's coordinates. Without a
    // cursor theme mutter sends the position alone, with no shape (and so no hotspot).
    auto f = frame_where(**source, 5s, [&](const auto& f) {
      if (!f.cursor) return false;
      const std::int32_t hot_x = f.cursor->image ? x - 100 - f.cursor->x : 0;
      const std::int32_t hot_y = f.cursor->image ? y - 100 - f.cursor->y : 0;
      return f.cursor->x == x - 100 - hot_x && f.cursor->y == y - 100 - hot_y && hot_x >= 0 && hot_x < 64 &&
             hot_y >= 0 && hot_y < 64;
    });
    ASSERT_TRUE(f) << "no frame shows the pointer at " << x << "," << y;
    EXPECT_EQ(f->cursor->visible, f->cursor->image != nullptr);
    if (shape) {
      EXPECT_EQ(f->cursor->image, shape) << "the shape stays the same image while it does not change";
    }
    shape = f->cursor->image;
    // A pointer move alone changes nothing of the picture.
    if (f->dirty && x != 400) {
      EXPECT_EQ(*f->dirty, std::vector<core::Rect>{});
    }
  }
}

TEST(PipeWireCaptureLive, MinimumIntervalSpacesFramesAndTheLastStateStillComes) {
  QOR_REQUIRE_MUTTER();
  auto session = MutterSession::record(SourceType::Monitor, true);
  ASSERT_TRUE(session);
  auto* remote = session.get();
  auto options = recording_options();
  options.min_update_interval = 100ms;
  auto source = PipeWireCaptureSource::open(software_device(), std::move(session), options);
  ASSERT_TRUE(source) << source.error().to_string();
  ASSERT_TRUE(frame_where(**source, 10s, [](const auto&) { return true; }));
  // A pointer moved every 30 ms or so: the compositor sends three times more frames than are taken.
  // A copy slower than the moves, as a sanitizer's build makes it, leaves the compositor without a free
  // buffer for a while: it drops the moves it cannot send then, and sends none of them again. So the last
  // two moves wait until the reader has taken everything it was sent (no frame for three intervals): the
  // first is then taken at once, and the last comes within the interval after it and is held until the
  // interval has passed. A stream that stalls for good once it fell behind fails here.
  constexpr int kMoves = 30;
  using Clock = std::chrono::steady_clock;
  std::atomic<Clock::rep> last_taken_at{Clock::now().time_since_epoch().count()};
  std::atomic<bool> moved{false};
  std::atomic<int> failed_moves{0};
  // Each frame's time since the first move and the cursor's x, and the times of the last two moves.
  const auto began = Clock::now();
  std::vector<std::pair<std::int64_t, std::int32_t>> cursor_x;
  std::atomic<std::int64_t> last_moves_at[2] = {-1, -1};
  std::jthread mover([&] {
    for (int i = 0; i < kMoves; ++i) {
      if (i == kMoves - 2) {
        const auto give_up = Clock::now() + 10s;
        while (Clock::now() < give_up &&
               Clock::now() - Clock::time_point(Clock::duration(last_taken_at.load())) < 300ms) {
          std::this_thread::sleep_for(20ms);
        }
      }
      if (!remote->move_pointer(100 + 5 * i, 500)) ++failed_moves;
      if (i >= kMoves - 2) last_moves_at[i - (kMoves - 2)] = (Clock::now() - began) / 1ms;
      std::this_thread::sleep_for(30ms);
    }
    moved = true;
  });
  std::vector<Clock::time_point> taken;
  std::optional<source::CapturedFrame> last;
  // Until a while after the last move, however long the moves take on a busy machine.
  auto stop = Clock::now() + 60s;
  while (Clock::now() < stop) {
    if (moved.exchange(false)) stop = Clock::now() + 1s;
    auto f = (**source).next_frame(50ms);
    ASSERT_TRUE(f) << f.error().to_string();
    if (!*f) continue;
    taken.push_back(Clock::now());
    last_taken_at = taken.back().time_since_epoch().count();
    cursor_x.emplace_back((taken.back() - began) / 1ms, (*f)->cursor ? (*f)->cursor->x : -1);
    last = std::move(*f);
  }
  EXPECT_EQ(failed_moves, 0);
  ASSERT_GE(taken.size(), 3u) << "the cursor's places frame by frame (ms, x): " << ::testing::PrintToString(cursor_x)
                              << "; the last two moves at " << last_moves_at[0] << " and " << last_moves_at[1] << " ms";
  for (std::size_t i = 1; i < taken.size(); ++i) {
    // Measured after each return, so a late return can make one gap look shorter; never by this much.
    EXPECT_GE(taken[i] - taken[i - 1], 80ms) << "frame " << i;
  }
  ASSERT_TRUE(last && last->cursor);
  // The pointer's last place is in the last frame (less a hotspot when a shape came).
  const std::int32_t hot = 100 + 5 * (kMoves - 1) - last->cursor->x;
  EXPECT_TRUE(last->cursor->image ? hot >= 0 && hot < 64 : hot == 0)
      << "the cursor's places frame by frame (ms, x): " << ::testing::PrintToString(cursor_x)
      << "; the last two moves at " << last_moves_at[0] << " and " << last_moves_at[1] << " ms";
  EXPECT_EQ(last->cursor->y, 500 - (last->cursor->image ? 500 - last->cursor->y : 0));
}

TEST(PipeWireCaptureLive, StoppedSharingEndsTheSource) {
  QOR_REQUIRE_MUTTER();
  auto session = MutterSession::record(SourceType::Monitor);
  ASSERT_TRUE(session);
  auto* sharing = session.get();
  auto source = PipeWireCaptureSource::open(software_device(), std::move(session), recording_options());
  ASSERT_TRUE(source) << source.error().to_string();
  ASSERT_TRUE(frame_where(**source, 10s, [](const auto&) { return true; }));
  sharing->stop_sharing();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  core::Result<std::optional<source::CapturedFrame>> f = std::nullopt;
  while (f && std::chrono::steady_clock::now() < deadline) f = (**source).next_frame(100ms);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind(), core::ErrorKind::Closed);
  EXPECT_EQ((**source).end_reason(), kSharingStopped);
  EXPECT_FALSE((**source).next_frame(0ns)) << "closed stays closed";
}

TEST(PipeWireCaptureLive, WindowStreamIsTheWindowFollowsItsSizeAndEndsWhenItCloses) {
  QOR_REQUIRE_MUTTER();
  ColourWindow window(300, 200, 400, 300, 0xFF0000, true);
  ASSERT_TRUE(window.ok());
  std::this_thread::sleep_for(500ms);  // mapped and focused
  auto source = PipeWireCaptureSource::open(software_device(), MutterSession::record(SourceType::Window),
                                            recording_options());
  ASSERT_TRUE(source) << source.error().to_string();
  auto f = frame_where(**source, 10s, [](const auto& f) { return f.width > 0 && pixel(f, f.width / 2, f.height / 2) == kRed; });
  ASSERT_TRUE(f) << "the window never showed";
  // Mutter's window stream holds the window with its frame.
  EXPECT_GE(f->width, 400u);
  EXPECT_GE(f->height, 300u);
  EXPECT_LT(f->width, 1920u);
  // A resize: the picture takes the new size, wholly new, and shows the window's colour throughout.
  const std::uint32_t framed_w = f->width - 400;
  const std::uint32_t framed_h = f->height - 300;
  window.resize(600, 200);
  auto resized = frame_where(**source, 5s, [&](const auto& f) { return f.width == 600 + framed_w && f.height == 200 + framed_h; });
  ASSERT_TRUE(resized) << "the resize never showed";
  EXPECT_FALSE(resized->dirty) << "a new size is wholly new";
  // The window's new part shows once the client has painted it at its new size (Xwayland leaves it black
  // until then, and the window manager may apply the size after a paint): painted until it shows, for
  // as long as a busy machine takes.
  bool shown = false;
  for (int i = 0; i < 40 && !shown; ++i) {
    window.paint(0xFF0000);
    shown = frame_where(**source, 500ms, [&](const auto& f) {
              return f.width == resized->width && pixel(f, f.width - framed_w, f.height / 2) == kRed &&
                     pixel(f, f.width / 2, f.height / 2) == kRed;
            }).has_value();
  }
  EXPECT_TRUE(shown) << "the resized window's whole picture never showed";
  window.destroy();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  core::Result<std::optional<source::CapturedFrame>> next = std::nullopt;
  while (next && std::chrono::steady_clock::now() < deadline) next = (**source).next_frame(100ms);
  ASSERT_FALSE(next) << "the closed window's stream never ended";
  EXPECT_EQ(next.error().kind(), core::ErrorKind::Closed);
  EXPECT_EQ((**source).end_reason(), kWindowClosed);
}

// A still stream sends nothing more once its first picture is lost: the source asks for it again, and
// the recording starts with the picture instead of failing after its wait.
TEST(PipeWireCaptureLive, AStillStreamWhoseFirstPictureWasLostIsAskedAgain) {
  QOR_REQUIRE_MUTTER();
  StillProducer producer(kBlue);
  ASSERT_NE(producer.node(), SPA_ID_INVALID) << "the test's producer never reached the daemon";
  const auto asked = std::chrono::steady_clock::now();
  auto source = PipeWireCaptureSource::open(software_device(), std::make_unique<ProducerSession>(producer.node()),
                                            recording_options());
  ASSERT_TRUE(source) << source.error().to_string();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 8s);
  auto f = frame_where(**source, 5s, [](const auto&) { return true; });
  ASSERT_TRUE(f);
  EXPECT_EQ(f->width, StillProducer::kWidth);
  EXPECT_EQ(f->height, StillProducer::kHeight);
  EXPECT_EQ(pixel(*f, 10, 10), kBlue);
  EXPECT_GE(producer.starts(), 2);
}

// The test environment's portal backend answers without a dialog and takes orders from files in this
// folder (cancel or refuse the next dialog, hold it open, end the session later; it counts dialogs).
std::optional<std::filesystem::path> portal_controls() {
  const char* dir = std::getenv("QOR_TEST_ENV_DIR");
  if (!dir || !std::filesystem::is_directory(std::filesystem::path(dir) / "screencast")) return std::nullopt;
  return std::filesystem::path(dir) / "screencast";
}

void order(const std::filesystem::path& controls, const char* name, const std::string& value) {
  std::ofstream(controls / name) << value << "\n";
}

std::string control(const std::filesystem::path& controls, const char* name) {
  std::string value;
  std::ifstream in(controls / name);
  std::getline(in, value);
  return value;
}

#define QOR_REQUIRE_PORTAL(controls)                                                           \
  QOR_REQUIRE_MUTTER();                                                                        \
  const auto controls = portal_controls();                                                     \
  if (!controls) {                                                                             \
    if (std::getenv("QOR_WAYLAND_TEST_ENV")) FAIL() << "no screen-cast backend controls";      \
    GTEST_SKIP() << "needs the test environment's screen-cast portal backend";                 \
  }

TEST(PortalScreenCastLive, StreamIsHandedOverAndTheTokenSparesTheNextDialog) {
  QOR_REQUIRE_PORTAL(controls);
  const std::string before = control(*controls, "dialogs");
  portal_screencast::Request request;
  auto session = portal_screencast::Session::start(request);
  ASSERT_TRUE(session) << session.error().to_string();
  EXPECT_NE((**session).node_id(), 0u);
  EXPECT_EQ((**session).source_type(), SourceType::Monitor);
  EXPECT_TRUE((**session).cursor_as_metadata());
  EXPECT_EQ((**session).size(), (core::Size{1920, 1080}));
  EXPECT_NE(control(*controls, "last-start").find("persist_mode=2"), std::string::npos);
  const std::string token = (**session).restore_token();
  ASSERT_FALSE(token.empty());
  auto source = PipeWireCaptureSource::open(software_device(), std::move(*session), recording_options());
  ASSERT_TRUE(source) << source.error().to_string();
  EXPECT_TRUE(frame_where(**source, 10s, [](const auto& f) { return f.width == 1920; }));
  source->reset();

  const std::string dialogs = control(*controls, "dialogs");
  EXPECT_NE(dialogs, before);
  request.restore_token = token;
  auto again = portal_screencast::Session::start(request);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(control(*controls, "dialogs"), dialogs) << "the token was not honoured";
  EXPECT_NE(control(*controls, "last-start").find("restored=1"), std::string::npos);
  EXPECT_FALSE((**again).restore_token().empty()) << "every start hands out the token for the next";
}

TEST(PortalScreenCastLive, EveryAnswerOfTheDialogHasItsFailure) {
  QOR_REQUIRE_PORTAL(controls);
  using portal_screencast::Failure;
  const std::pair<const char*, Failure> cases[] = {{"cancel", Failure::Cancelled}, {"refuse", Failure::Refused}};
  for (const auto& [answer, failure] : cases) {
    order(*controls, "response", answer);
    auto session = portal_screencast::Session::start({});
    ASSERT_FALSE(session) << answer;
    EXPECT_EQ(portal_screencast::Session::failure_of(session.error()), failure) << answer;
  }

  // A dialog left open: the caller's cancel ends the wait at once.
  order(*controls, "dialog-delay", "30");
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(500ms);
    stop.request_stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto session = portal_screencast::Session::start({}, stop.get_token());
  ASSERT_FALSE(session);
  EXPECT_EQ(portal_screencast::Session::failure_of(session.error()), Failure::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);

  // No portal on the bus at all.
  const char* bare = std::getenv("QOR_TEST_BARE_BUS_ADDRESS");
  ASSERT_TRUE(bare);
  const std::string own = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  setenv("DBUS_SESSION_BUS_ADDRESS", bare, 1);
  auto none = portal_screencast::Session::start({});
  setenv("DBUS_SESSION_BUS_ADDRESS", own.c_str(), 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(portal_screencast::Session::failure_of(none.error()), Failure::NoPortal);
  EXPECT_NE(none.error().to_string().find("xdg-desktop-portal"), std::string::npos);
}

TEST(PortalScreenCastLive, SharingStoppedOnTheDesktopEndsTheSource) {
  QOR_REQUIRE_PORTAL(controls);
  // Long enough for the first picture on a busy machine, a sanitizer's build among its tests: the source
  // only opens once it has one, and four seconds were not always enough.
  order(*controls, "close-after", "8");
  auto session = portal_screencast::Session::start({});
  ASSERT_TRUE(session) << session.error().to_string();
  auto source = PipeWireCaptureSource::open(software_device(), std::move(*session), recording_options());
  ASSERT_TRUE(source) << source.error().to_string();
  ASSERT_TRUE(frame_where(**source, 10s, [](const auto&) { return true; }));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  core::Result<std::optional<source::CapturedFrame>> f = std::nullopt;
  while (f && std::chrono::steady_clock::now() < deadline) f = (**source).next_frame(100ms);
  ASSERT_FALSE(f) << "the source never ended";
  EXPECT_EQ(f.error().kind(), core::ErrorKind::Closed);
  // The portal's word and the stream's end race; either names the end.
  const auto reason = (**source).end_reason();
  EXPECT_TRUE(reason == kSharingStopped || reason == kScreenStreamEnded) << reason;
}

}  // namespace
}  // namespace qor::capture::pipewire_capture
