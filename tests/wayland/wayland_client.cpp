// A Wayland client that shows known content (content.hpp) in shared memory, for the tests to record:
//
//   qor-test-wayland-client [--fullscreen | --size WxH] [--content bands|still|motion] [--period-ms N]
//                           [--title T]
//
// bands: the counter starts at 0 and steps every period (default 100 ms); motion: every pixel changes
// at each step (for benches, e.g. --period-ms 16). The pointer, while over the
// client, shows the cursor picture of content.hpp. Commands, one per line on stdin:
//   resize W H     the window takes that size (windowed only)
//   content bands|still|motion
//   pause          the counter stops stepping; answered "paused N"
//   quit           (also when stdin ends)
// Printed on stdout, flushed at once: "ready W H" after the first picture is committed, "shown N MS"
// after each picture (N the counter, MS milliseconds since start), "size W H" after a resize took
// hold, "mapped" when the compositor has first shown the window (from then on it is the focused
// window a window screen cast records), "closed" when the compositor asks the window to close.
#include "content.hpp"
#include "xdg-shell-client-protocol.h"

#include <poll.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

namespace {

using namespace qor::testenv;

// Paints frames into shared memory and hands them to the compositor from one poll loop that also
// serves Wayland events and commands on stdin. Callbacks and commands mostly just change the
// shared state `c` and mark it dirty; the loop then works out the counter from the clock and calls
// draw(), which paints whichever of two buffers the compositor is not holding. Nothing is painted
// before the first configure has been acknowledged, so setup has to end with a commit that carries
// no buffer. A committed buffer stays busy until its release event, and only then may it be
// painted or resized again.
struct Buffer {
  wl_buffer* buffer = nullptr;
  uint32_t* pixels = nullptr;
  size_t bytes = 0;
  int width = 0, height = 0;
  bool busy = false;
};

// One global instance, because most listeners are registered with null user data and reach their
// state through `c`. Only the buffer listener gets a pointer of its own, the Buffer it belongs to.
struct Client {
  wl_display* display = nullptr;
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  xdg_wm_base* wm_base = nullptr;
  wl_seat* seat = nullptr;
  wl_pointer* pointer = nullptr;
  wl_surface* surface = nullptr;
  wl_surface* cursor_surface = nullptr;
  Buffer cursor;
  xdg_surface* xsurface = nullptr;
  xdg_toplevel* toplevel = nullptr;
  Buffer buffers[2];
  bool configured = false;
  bool fullscreen = false;
  bool running = true;
  // Set by the first commit; until then draw() also asks for the frame callback behind "mapped"
  // and prints "ready".
  bool ready = false;
  // A picture is owed. Only a draw() that really commits clears it, so one that returns early is
  // tried again by the loop.
  bool dirty = true;
  int width = 640, height = 480;       // what we draw
  // Zero means that the compositor leaves the size to the client.
  int want_width = 0, want_height = 0;  // what the compositor asked for
  std::string content = "bands";
  int period_ms = 100;
  uint32_t counter = 0;
  timespec start{};
} c;

// The nanosecond part may be negative and still adds up: from 1 s 900,000,000 ns to 3 s
// 100,000,000 ns gives 2000 - 800 = 1200 ms. The monotonic clock keeps changes of the wall clock
// out of the counter.
long ms_since_start() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - c.start.tv_sec) * 1000 + (now.tv_nsec - c.start.tv_nsec) / 1'000'000;
}

void buffer_release(void* data, wl_buffer*) { static_cast<Buffer*>(data)->busy = false; }
const wl_buffer_listener kBufferListener = {buffer_release};

// Safe to call on an empty Buffer. The final reset also clears the size, so draw() sees a mismatch
// and allocates before painting. The compositor must not be using the buffer any more.
void free_buffer(Buffer& b) {
  if (b.buffer) wl_buffer_destroy(b.buffer);
  if (b.pixels) munmap(b.pixels, b.bytes);
  b = Buffer{};
}

// Replaces the contents of `b` with a new mapping of width x height pixels at 4 bytes each:
// 640x480 has a stride of 2560 and takes 1,228,800 bytes. The address of `b` goes to the release
// listener, so a Buffer must not move while its wl_buffer lives; those in the global `c` do not.
bool make_buffer(Buffer& b, int width, int height) {
  free_buffer(b);
  const int stride = width * 4;
  b.bytes = size_t(stride) * size_t(height);
  const int fd = memfd_create("qor-test-client", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, off_t(b.bytes)) < 0) return false;
  // Shared, so that what is painted through this mapping is what the compositor reads.
  void* map = mmap(nullptr, b.bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return close(fd), false;
  b.pixels = static_cast<uint32_t*>(map);
  wl_shm_pool* pool = wl_shm_create_pool(c.shm, fd, int32_t(b.bytes));
  b.buffer = wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_XRGB8888);
  // The buffer keeps the pool's memory alive, and the mapping outlives the descriptor, so both
  // handles can go now.
  wl_shm_pool_destroy(pool);
  close(fd);
  wl_buffer_add_listener(b.buffer, &kBufferListener, &b);
  b.width = width;
  b.height = height;
  return true;
}

void first_frame_done(void*, wl_callback* callback, uint32_t) {
  wl_callback_destroy(callback);
  std::printf("mapped\n");
  std::fflush(stdout);
}
const wl_callback_listener kFirstFrameListener = {first_frame_done};

// Commits one whole picture of the current content, or returns with `dirty` still set when there
// is no configure yet or no free buffer.
void draw() {
  if (!c.configured) return;
  Buffer* free = nullptr;
  for (auto& b : c.buffers)
    if (!b.busy) free = &b;
  if (!free) return;  // both with the compositor: drawn again on release
  // Buffers are resized lazily: after a resize each is reallocated when it is next picked, by
  // which time the compositor has released it.
  if (free->width != c.width || free->height != c.height) {
    if (!make_buffer(*free, c.width, c.height)) {
      std::fprintf(stderr, "qor-test-wayland-client: no shared memory buffer\n");
      std::exit(1);
    }
  }
  // Any other content name, including an unknown one, draws the still picture.
  const bool bands = c.content == "bands";
  const bool motion = c.content == "motion";
  for (int y = 0; y < c.height; ++y)
    for (int x = 0; x < c.width; ++x)
      free->pixels[size_t(y) * size_t(c.width) + size_t(x)] =
          bands    ? bands_pixel(c.counter, x, y, c.width, c.height)
          : motion ? motion_pixel(c.counter, x, y)
                   : still_pixel(x, y, c.width, c.height);
  // A frame request belongs to the surface's pending state, so it must come before the commit it
  // is to report on.
  if (!c.ready) wl_callback_add_listener(wl_surface_frame(c.surface), &kFirstFrameListener, nullptr);
  wl_surface_attach(c.surface, free->buffer, 0, 0);
  wl_surface_damage_buffer(c.surface, 0, 0, c.width, c.height);
  wl_surface_commit(c.surface);
  free->busy = true;
  c.dirty = false;
  wl_display_flush(c.display);
  if (!c.ready) {
    c.ready = true;
    std::printf("ready %d %d\n", c.width, c.height);
  }
  std::printf("shown %u %ld\n", bands || motion ? c.counter : 0u, ms_since_start());
  std::fflush(stdout);
}

void wm_ping(void*, xdg_wm_base* base, uint32_t serial) { xdg_wm_base_pong(base, serial); }
const xdg_wm_base_listener kWmListener = {wm_ping};

// Ends a configure sequence: toplevel_configure has stored the size by now, and this applies it.
// The acknowledgement must reach the compositor before the commit that answers it. A windowed
// client takes a proposed size only the first time, so that later configures do not undo a resize
// command; a fullscreen one follows each nonzero size. A first proposal of 0x0 leaves 640x480 or
// the --size value.
void surface_configure(void*, xdg_surface* surface, uint32_t serial) {
  xdg_surface_ack_configure(surface, serial);
  if (c.want_width > 0 && c.want_height > 0 && (c.fullscreen || !c.configured)) {
    c.width = c.want_width;
    c.height = c.want_height;
  }
  c.configured = true;
  c.dirty = true;
}
const xdg_surface_listener kSurfaceListener = {surface_configure};

void toplevel_configure(void*, xdg_toplevel*, int32_t width, int32_t height, wl_array*) {
  c.want_width = width;
  c.want_height = height;
}
void toplevel_close(void*, xdg_toplevel*) {
  std::printf("closed\n");
  std::fflush(stdout);
  c.running = false;
}
// The empty handlers are needed: libwayland aborts when an event arrives whose listener slot is
// null.
void toplevel_bounds(void*, xdg_toplevel*, int32_t, int32_t) {}
void toplevel_caps(void*, xdg_toplevel*, wl_array*) {}
const xdg_toplevel_listener kToplevelListener = {toplevel_configure, toplevel_close, toplevel_bounds, toplevel_caps};

// Once the compositor has taken the cursor set on entry (it answers a sync after every earlier request),
// the pointer over the window has the client's picture.
void cursor_taken(void*, wl_callback* callback, uint32_t) {
  wl_callback_destroy(callback);
  std::printf("pointer in\n");
  std::fflush(stdout);
}
const wl_callback_listener kCursorTakenListener = {cursor_taken};

void pointer_enter(void*, wl_pointer* pointer, uint32_t serial, wl_surface*, wl_fixed_t, wl_fixed_t) {
  // The compositor accepts a cursor only with the serial of the enter event, so it is set again on
  // each entry. The hotspot is the picture's top left corner.
  wl_pointer_set_cursor(pointer, serial, c.cursor_surface, 0, 0);
  wl_callback_add_listener(wl_display_sync(c.display), &kCursorTakenListener, nullptr);
}
void pointer_leave(void*, wl_pointer*, uint32_t, wl_surface*) {}
void pointer_motion(void*, wl_pointer*, uint32_t, wl_fixed_t, wl_fixed_t) {}
void pointer_button(void*, wl_pointer*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void pointer_axis(void*, wl_pointer*, uint32_t, uint32_t, wl_fixed_t) {}
void pointer_frame(void*, wl_pointer*) {}
void pointer_axis_source(void*, wl_pointer*, uint32_t) {}
void pointer_axis_stop(void*, wl_pointer*, uint32_t, uint32_t) {}
void pointer_axis_discrete(void*, wl_pointer*, uint32_t, int32_t) {}
void pointer_axis_value120(void*, wl_pointer*, uint32_t, int32_t) {}
const wl_pointer_listener kPointerListener = {pointer_enter, pointer_leave,       pointer_motion,
                                              pointer_button, pointer_axis,       pointer_frame,
                                              pointer_axis_source, pointer_axis_stop, pointer_axis_discrete,
                                              pointer_axis_value120};

void seat_caps(void*, wl_seat* seat, uint32_t caps) {

  // Capabilities may be announced more than once; the check keeps it to one pointer object.
  if ((caps & WL_SEAT_CAPABILITY_POINTER) && !c.pointer) {
    c.pointer = wl_seat_get_pointer(seat);
    wl_pointer_add_listener(c.pointer, &kPointerListener, nullptr);
  }
}
void seat_name(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeatListener = {seat_caps, seat_name};

// Called once per announced global, during main's roundtrip. The compositor is bound at version 4
// because wl_surface_damage_buffer needs it. The first seat is kept, at version 5 at most: a seat
// offering 8 is bound at 5, one offering 3 at 3.
void global(void*, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  const std::string i = interface;
  if (i == wl_compositor_interface.name)
    c.compositor = static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
  else if (i == wl_shm_interface.name)
    c.shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  else if (i == xdg_wm_base_interface.name)
    c.wm_base = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
  else if (i == wl_seat_interface.name && !c.seat)
    c.seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, version < 5 ? version : 5));
}
void global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {global, global_remove};

// Runs one line without its newline; unknown words are ignored. Drawing is left to the loop.
void command(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  if (word == "quit") {
    c.running = false;
  } else if (word == "resize") {
    int w = 0, h = 0;
    in >> w >> h;
    // A missing or unreadable number leaves 0, so such a resize is dropped without an answer, as
    // is one in fullscreen.
    if (w > 0 && h > 0 && !c.fullscreen) {
      c.width = w;
      c.height = h;
      c.dirty = true;
      std::printf("size %d %d\n", w, h);
      std::fflush(stdout);
    }
  } else if (word == "content") {
    in >> c.content;
    c.dirty = true;
  } else if (word == "pause") {
    // The counter stays where it is; the answer names the state the screen keeps from now on.
    c.period_ms = 0;
    std::printf("paused %u\n", c.counter);
    std::fflush(stdout);
  }
}

}  // namespace

// Exits with 2 for a bad option, 1 when the display, a needed global or the memory for a picture
// is missing, and 0 once the loop has ended.
int main(int argc, char** argv) {
  std::string title = "Quorin test client";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--fullscreen") c.fullscreen = true;
    else if (a == "--size" && i + 1 < argc) std::sscanf(argv[++i], "%dx%d", &c.width, &c.height);
    else if (a == "--content" && i + 1 < argc) c.content = argv[++i];
    else if (a == "--period-ms" && i + 1 < argc) c.period_ms = std::atoi(argv[++i]);
    else if (a == "--title" && i + 1 < argc) title = argv[++i];
    else {
      // An option lacking its value also lands here, since each test above requires a following
      // argument.
      std::fprintf(stderr, "qor-test-wayland-client: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  clock_gettime(CLOCK_MONOTONIC, &c.start);
  c.display = wl_display_connect(nullptr);
  if (!c.display) {
    std::fprintf(stderr, "qor-test-wayland-client: cannot connect to the Wayland display\n");
    return 1;
  }
  wl_registry* registry = wl_display_get_registry(c.display);
  wl_registry_add_listener(registry, &kRegistryListener, nullptr);
  // The globals are announced during this roundtrip, so the pointers in `c` can be checked right
  // after it.
  wl_display_roundtrip(c.display);
  if (!c.compositor || !c.shm || !c.wm_base) {
    std::fprintf(stderr, "qor-test-wayland-client: the compositor lacks wl_shm or xdg_wm_base\n");
    return 1;
  }
  xdg_wm_base_add_listener(c.wm_base, &kWmListener, nullptr);
  if (c.seat) wl_seat_add_listener(c.seat, &kSeatListener, nullptr);

  c.cursor_surface = wl_compositor_create_surface(c.compositor);
  make_buffer(c.cursor, kCursorSize, kCursorSize);
  for (int y = 0; y < kCursorSize; ++y)
    for (int x = 0; x < kCursorSize; ++x) c.cursor.pixels[y * kCursorSize + x] = cursor_pixel(x, y);
  wl_surface_attach(c.cursor_surface, c.cursor.buffer, 0, 0);
  wl_surface_damage_buffer(c.cursor_surface, 0, 0, kCursorSize, kCursorSize);
  // The cursor picture is committed once here; pointer_enter only has to point at this surface.
  wl_surface_commit(c.cursor_surface);

  c.surface = wl_compositor_create_surface(c.compositor);
  c.xsurface = xdg_wm_base_get_xdg_surface(c.wm_base, c.surface);
  xdg_surface_add_listener(c.xsurface, &kSurfaceListener, nullptr);
  c.toplevel = xdg_surface_get_toplevel(c.xsurface);
  xdg_toplevel_add_listener(c.toplevel, &kToplevelListener, nullptr);
  xdg_toplevel_set_title(c.toplevel, title.c_str());
  xdg_toplevel_set_app_id(c.toplevel, "org.quorin.TestClient");
  // Requested before the first commit, so that the first configure can already bring the
  // fullscreen size.
  if (c.fullscreen) xdg_toplevel_set_fullscreen(c.toplevel, nullptr);
  // A commit without a buffer asks for the first configure. Attaching a picture before that is a
  // protocol error.
  wl_surface_commit(c.surface);

  std::string pending;
  bool stdin_open = true;
  while (c.running) {
    const bool moving = c.content == "bands" || c.content == "motion";
    if (moving && c.period_ms > 0) {
      // The counter comes from elapsed time rather than from counting wakeups, so a late loop
      // skips steps instead of drifting: with a period of 100, 250 ms gives 2, and a next look at
      // 470 ms gives 4. Returning to moving content after "still" likewise jumps to the current
      // step.
      const uint32_t due = uint32_t(ms_since_start() / c.period_ms);
      if (due != c.counter) {
        c.counter = due;
        c.dirty = true;
      }
    }
    if (c.dirty) draw();
    while (wl_display_prepare_read(c.display) != 0) wl_display_dispatch_pending(c.display);
    // Requests are only queued until flushed; sleeping in poll without this could mean waiting for
    // replies to requests never sent.
    wl_display_flush(c.display);
    // poll ignores a negative descriptor.
    pollfd fds[2] = {{wl_display_get_fd(c.display), POLLIN, 0}, {stdin_open ? 0 : -1, POLLIN, 0}};
    int timeout = -1;
    // Sleeps just to the next step: at 250 ms with a period of 100 that is 50 ms. Still or paused
    // content waits for events alone.
    if (moving && c.period_ms > 0) timeout = int(c.period_ms - ms_since_start() % c.period_ms);
    // This also covers the wait for the first configure.
    if (c.dirty) timeout = 5;  // waiting for a buffer back
    if (poll(fds, 2, timeout) < 0) {
      // Each successful prepare_read must be matched by one read or one cancel, on this path as
      // well as below.
      wl_display_cancel_read(c.display);
      continue;
    }
    if (fds[0].revents & POLLIN) {
      if (wl_display_read_events(c.display) < 0) break;
    } else {
      wl_display_cancel_read(c.display);
    }
    if (wl_display_dispatch_pending(c.display) < 0) break;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char chunk[256];
      const ssize_t n = read(0, chunk, sizeof chunk);
      if (n <= 0) {
        stdin_open = false;
        c.running = false;
      } else {
        // A read may end in the middle of a command, so the tail waits in `pending`: "resi"
        // followed by "ze 800 600" and a newline runs as one resize.
        pending.append(chunk, size_t(n));
        for (size_t at; (at = pending.find('\n')) != std::string::npos; pending.erase(0, at + 1))
          command(pending.substr(0, at));
      }
    }
  }
  // xdg-shell requires this order: the toplevel role first, then its xdg_surface, then the
  // wl_surface underneath.
  xdg_toplevel_destroy(c.toplevel);
  xdg_surface_destroy(c.xsurface);
  wl_surface_destroy(c.surface);
  // Disconnecting frees no proxy of ours: one left behind is reported as a leak by the sanitizer build.
  wl_registry_destroy(registry);
  // Waits until the compositor has handled the destroy requests before the connection closes.
  wl_display_roundtrip(c.display);
  wl_display_disconnect(c.display);
  return 0;
}
