/*
 * Samples the pointer with a server query and, where XInput2 offers raw events, counts the presses
 * since the sample before. The constructor selects those events and copies the button mapping;
 * each read then queries position and button state first and drains the event queue second. The
 * opcode the constructor stores decides whether reads touch the queue at all. Window origins are
 * looked up apart from this, over a connection opened for the one call.
 */
#include "qor-capture/x11/x11_pointer.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "qor-capture/x11/x11.hpp"
#include "qor-core/log.hpp"

// Xlib last: its macros clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace qor::capture::x11_pointer {

namespace {

constexpr std::string_view kTarget = "qor_capture::x11_pointer";

class X11Pointer final : public pointer::PointerReader {
 public:
  explicit X11Pointer(x11::Connection c) : connection_(std::move(c)) { listen_for_presses(); }

  pointer::PointerSample read() override {
    pointer::PointerSample s;
    // Checked before and after the query: a connection lost during it leaves no answer to use, so
    // the caller gets an empty sample.
    if (connection_.lost()) return s;
    Display* d = connection_.get();
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    const Bool same_screen = XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
    if (connection_.lost()) return pointer::PointerSample{};
    // False means the pointer is on another screen of the display: the position stays empty, while
    // the buttons are still reported.
    if (same_screen) s.screen = core::Point{rx, ry};
    s.left = (mask & Button1Mask) != 0;
    s.right = (mask & Button3Mask) != 0;
    // The server sends a press's event before the state that shows it: after the query's reply,
    // every press up to the state just read is queued here.
    if (xi_opcode_ >= 0) s.presses = take_presses();
    return s;
  }

 private:
  void listen_for_presses() {
    Display* d = connection_.get();
    const auto opcode = connection_.raw_input_opcode();
    if (!opcode) {
      log::debug(kTarget, "滑鼠按鍵改為逐格讀取",
                 {log::field("error", "no XInput 2.1: a click shorter than a frame is missed")});
      return;
    }
    xi_opcode_ = *opcode;
    x11::ErrorTrap trap(connection_);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawButtonPress);
    XIEventMask events{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(d, DefaultRootWindow(d), &events, 1);
    // Raw events carry the device's button number; the pointer's button mapping says which logical
    // button it is (a left-handed mouse swaps them).
    unsigned char map[256] = {};
    const int buttons = XGetPointerMapping(d, map, static_cast<int>(sizeof map));
    mapping_.assign(map, map + std::max(buttons, 0));
    // Selecting events has no reply, so a refusal shows up only at this sync. Back at -1, reads
    // leave the queue alone and report the button state alone.
    if (trap.sync() != 0 || connection_.lost()) {
      xi_opcode_ = -1;
      log::debug(kTarget, "滑鼠按鍵改為逐格讀取", {log::field("error", trap.to_error("XISelectEvents").to_string())});
    }
  }

  pointer::ButtonPresses take_presses() {
    pointer::ButtonPresses presses;
    Display* d = connection_.get();
    // XNextEvent blocks on an empty queue, hence the XPending test before each call.
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      XGenericEventCookie* cookie = &e.xcookie;
      // XGetEventData comes last in the test, so an event skipped here has no claimed data that
      // would need freeing.
      if (cookie->type != GenericEvent || cookie->extension != xi_opcode_ || !XGetEventData(d, cookie)) continue;
      if (cookie->evtype == XI_RawButtonPress) {
        const int device_button = static_cast<const XIRawEvent*>(cookie->data)->detail;
        const bool mapped = device_button >= 1 && static_cast<std::size_t>(device_button) <= mapping_.size();
        // The map is indexed from 0 and buttons count from 1. With a map of {3, 2, 1}, device
        // button 1 reads entry 0 and counts as button 3, a right press. A number outside the map
        // is taken as it is.
        const int button = mapped ? mapping_[static_cast<std::size_t>(device_button) - 1] : device_button;
        if (button == Button1) ++presses.left;
        if (button == Button3) ++presses.right;
      }
      XFreeEventData(d, cookie);
    }
    return presses;
  }

  x11::Connection connection_;
  // -1 while presses are not counted.
  int xi_opcode_ = -1;
  std::vector<unsigned char> mapping_;
};

}  // namespace

std::unique_ptr<pointer::PointerReader> open() {
  auto c = x11::Connection::open();
  if (!c) return nullptr;
  return std::make_unique<X11Pointer>(std::move(*c));
}

std::optional<core::Point> window_origin(std::uint64_t window) {
  auto c = x11::Connection::open();
  if (!c) return std::nullopt;
  Display* d = c->get();
  x11::ErrorTrap trap(*c);
  int x = 0, y = 0;
  Window child = 0;
  const Bool ok = XTranslateCoordinates(d, static_cast<Window>(window), DefaultRootWindow(d), 0, 0, &x, &y, &child);
  // A window that no longer exists raises an X error; the trap takes it and the sync makes sure it
  // has arrived before the result is judged.
  if (trap.sync() != 0 || !ok || c->lost()) return std::nullopt;
  return core::Point{x, y};
}

}  // namespace qor::capture::x11_pointer
