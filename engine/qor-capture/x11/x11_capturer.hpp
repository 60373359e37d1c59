#pragma once
// What capturing a monitor and capturing a window share, owned by the capturer of each kind: the pool of
// buffers the server grabs into, the changes XDamage reports, the refresh band that finds the changes it
// does not report, the cursor, the minimum interval and the wait for the next frame. The owner says where
// the picture lies and follows what its own events mean.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qor-capture/compose/changed_area.hpp"
#include "qor-capture/source.hpp"
#include "qor-capture/x11/x11_band.hpp"
#include "qor-capture/x11/x11.hpp"
#include "qor-core/errors.hpp"
#include "qor-core/frame.hpp"

// Brings Xlib: last, its macros clash with other headers.
#include "qor-capture/x11/x11_pool.hpp"
#include "qor-capture/x11/x11_rows.hpp"

namespace qor::capture::x11_capture {

inline constexpr std::string_view kLog = "qor_capture::x11_capture";

// A connection of the source's own; Other (no X server to capture from) when none answers.
core::Result<x11::Connection> open_connection();

// The common part of two rectangles; empty when they do not meet.
core::Rect intersect(const core::Rect& a, const core::Rect& b);

// The owner's part in the wait for a frame.
struct Follower {
  std::function<void(XEvent&)> event;  // an event the grabber has no use for
  std::function<void()> look;          // before every attempt: for what no event announces
};

class Grabber final {
 public:
  // Checks the extensions, watches `watched` for damage, follows the cursor and applies the options;
  // logs the start under `label`.
  static core::Result<std::unique_ptr<Grabber>> start(const x11::Connection& c, Window watched,
                                                      const x11_rows::Geometry& g,
                                                      const source::CaptureOptions& options, std::string label,
                                                      std::string_view adapter_name);
  Grabber(const Grabber&) = delete;
  Grabber& operator=(const Grabber&) = delete;
  ~Grabber();

  const std::string& label() const { return label_; }
  const x11_rows::Geometry& geometry() const { return geometry_; }
  // Where the picture lies now. A new size gets a new pool at once; any change makes the next frame
  // count as wholly changed.
  void set_geometry(const x11_rows::Geometry& g);
  // The picture's source has gone: every later call is Closed.
  void close() { closed_ = true; }
  // A frame at start, after every change of the picture, and on pointer motion when the cursor is drawn;
  // never sooner than the minimum interval after the previous one. Nothing when none came in `timeout`.
  core::Result<std::optional<source::CapturedFrame>> next_frame(std::chrono::nanoseconds timeout,
                                                                const Follower& follower);
  // Frees the pool and what it holds on the server, and logs the stop; later calls do nothing.
  void stop();

 private:
  Grabber(const x11::Connection& c, Window watched, const x11_rows::Geometry& g, std::string label);

  core::Status set_up(const source::CaptureOptions& options);
  void select_cursor_input();
  Display* display() const { return connection_.get(); }
  bool handle(XEvent& event);
  void drain(const Follower& follower);
  void note_change(const core::Rect& r, std::optional<std::size_t> except = std::nullopt);
  void take_damage();
  bool damage_came();
  core::Status read_stale(std::size_t i);
  core::Status bring_up_to_date(std::size_t i);
  void draw_cursor(std::size_t i);
  std::pair<std::int64_t, std::int64_t> content_on_root() const;
  void refresh_band(std::int64_t now);
  void look_at_pointer(std::int64_t now);
  core::Result<std::optional<source::CapturedFrame>> try_frame(std::int64_t now);
  void wait(std::int64_t deadline);
  void release();

  const x11::Connection& connection_;
  std::string label_;
  Window root_ = 0;
  Window watched_ = 0;
  x11_rows::Geometry geometry_;

  Damage damage_ = 0;
  XserverRegion damage_region_ = 0;
  int damage_event_ = 0;
  int xfixes_event_ = 0;
  int xi_opcode_ = -1;
  bool shm_ = false;

  x11_pool::BufferPool pool_;
  std::size_t buffers_ = 2;
  std::optional<std::size_t> latest_;      // the slot of the last frame handed out
  changed_area::ChangedArea since_last_;   // what changed on screen since that frame
  core::Rect cursor_before_;               // where that frame shows the cursor

  x11_rows::Memory band_memory_;
  x11_band::RefreshBand band_;

  bool include_cursor_ = false;
  std::optional<std::pair<int, int>> pointer_drawn_;  // where the last frame shows the pointer, on the root
  std::int64_t pointer_ns_ = 0;

  bool due_ = true;  // the first frame is due at once
  bool closed_ = false;
  bool running_ = false;
  bool report_dirty_ = false;
  std::int64_t interval_ns_ = 0;
  std::optional<std::int64_t> last_frame_ns_;
};

}  // namespace qor::capture::x11_capture
