#include "qor-record/effects.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "qor-capture/x11/x11.hpp"
#include "qor-core/log.hpp"

// Xlib last: its macros clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace qor::record::effects {

namespace {

constexpr std::string_view kTarget = "qor_record::effects";

std::uint8_t alpha_byte(float a) {
  a = std::clamp(a, 0.0f, 1.0f);
  return static_cast<std::uint8_t>(std::min(a * 255.0f + 0.5f, 255.0f));
}

template <class AlphaOf>
std::vector<std::uint8_t> draw_sprite(const core::Rgb& rgb, AlphaOf&& alpha_of) {
  std::vector<std::uint8_t> px(std::size_t{kSpriteSide} * kSpriteSide * 4);
  std::size_t i = 0;
  for (std::uint32_t r = 0; r < kSpriteSide; ++r) {
    for (std::uint32_t c = 0; c < kSpriteSide; ++c, i += 4) {
      const float dx = static_cast<float>(c) + 0.5f - 128.0f;
      const float dy = static_cast<float>(r) + 0.5f - 128.0f;
      const float d = std::sqrt(dx * dx + dy * dy);
      px[i] = rgb[2];
      px[i + 1] = rgb[1];
      px[i + 2] = rgb[0];
      px[i + 3] = alpha_byte(alpha_of(d));
    }
  }
  return px;
}

std::int64_t age_of(const Ripple& r, std::int64_t now) { return now > r.started ? now - r.started : 0; }

}  // namespace

std::int32_t saturate_i32(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

float ring_half_width(std::uint32_t size, std::uint32_t thickness) {
  const float ratio = static_cast<float>(thickness) / static_cast<float>(std::max<std::uint32_t>(size, 1));
  return std::clamp(ratio, 0.02f, 0.45f) * 128.0f;
}

std::vector<std::uint8_t> draw_ring(const core::ClickConfig& style) {
  const float w = ring_half_width(style.size, style.thickness);
  const float r0 = 128.0f - w - 1.0f;
  return draw_sprite(style.color, [&](float d) { return w - std::fabs(d - r0) + 0.5f; });
}

std::vector<std::uint8_t> draw_highlight(const core::HighlightConfig& style) {
  return draw_sprite(style.color, [](float d) {
    const float q = std::min(d / 127.0f, 1.0f);
    if (q < 0.6f) return 1.0f;
    const float t = (1.0f - q) / 0.4f;
    return t * t * (3.0f - 2.0f * t);
  });
}

core::Rect centred_square(Point centre, std::uint32_t side) {
  const std::int64_t half = side / 2;
  return {saturate_i32(std::int64_t{centre.x} - half), saturate_i32(std::int64_t{centre.y} - half), side, side};
}

SpriteLayer highlight_layer(const core::HighlightConfig& style, Point cursor) {
  const float opacity = std::isnan(style.opacity) ? 0.0f : std::clamp(style.opacity, 0.0f, 1.0f);
  return {centred_square(cursor, style.size), opacity};
}

SpriteLayer ripple_layer(const Ripple& ripple, std::int64_t now) {
  const float age = static_cast<float>(age_of(ripple, now)) / 1.0e7f;
  const float duration = static_cast<float>(ripple.style.duration.count()) / 1.0e9f;
  const float p = std::min(age / std::max(duration, 0.001f), 1.0f);
  const std::uint32_t side = std::max<std::uint32_t>(
      round_saturating<std::uint32_t>(static_cast<float>(ripple.style.size) * (0.35f + 0.65f * p)), 2);
  return {centred_square({ripple.x, ripple.y}, side), (1.0f - p) * (1.0f - p)};
}

EffectsState::EffectsState(std::optional<core::ClickConfig> left, std::optional<core::ClickConfig> right,
                           std::optional<core::HighlightConfig> highlight)
    : left_(std::move(left)), right_(std::move(right)), highlight_(std::move(highlight)) {}

void EffectsState::update(std::optional<Point> cursor, bool left, bool right, std::int64_t now, ButtonPresses presses) {
  // Presses within one look draw one ring: they would all be drawn at the same place and time.
  const bool left_pressed = presses.left > 0 || (left && !last_left_);
  const bool right_pressed = presses.right > 0 || (right && !last_right_);
  if (cursor) {
    if (left_pressed && left_) ripples_.push_back({cursor->x, cursor->y, 0, *left_, now});
    if (right_pressed && right_) ripples_.push_back({cursor->x, cursor->y, 1, *right_, now});
  }
  if (left != last_left_ || right != last_right_ || left_pressed || right_pressed) {
    log::debug(kTarget, "滑鼠狀態改變",
               {log::field("left", left), log::field("right", right), log::field("cursor", debug_string(cursor)),
                log::field("ripples", ripples_.size())});
  }
  last_left_ = left;
  last_right_ = right;
  std::erase_if(ripples_, [&](const Ripple& r) {
    const std::int64_t age_ns = age_of(r, now) > std::numeric_limits<std::int64_t>::max() / 100
                                    ? std::numeric_limits<std::int64_t>::max()
                                    : age_of(r, now) * 100;
    return age_ns >= r.style.duration.count();
  });
}

std::string debug_string(const std::optional<Point>& p) {
  return p ? fmt::format("Some(({}, {}))", p->x, p->y) : std::string("None");
}

// --- X server ---------------------------------------------------------------------------------------

namespace {

class X11Pointer final : public PointerReader {
 public:
  explicit X11Pointer(capture::x11::Connection c) : connection_(std::move(c)) { listen_for_presses(); }

  PointerSample read() override {
    PointerSample s;
    if (connection_.lost()) return s;
    Display* d = connection_.get();
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    const Bool same_screen = XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
    if (connection_.lost()) return PointerSample{};
    if (same_screen) s.screen = Point{rx, ry};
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
    int event = 0, error = 0, major = 2, minor = 2;
    const bool xi = XQueryExtension(d, "XInputExtension", &xi_opcode_, &event, &error) &&
                    XIQueryVersion(d, &major, &minor) == Success && (major > 2 || minor >= 1);
    if (!xi) {
      // Raw events reach a client that holds no grab only from version 2.1 on.
      xi_opcode_ = -1;
      log::debug(kTarget, "滑鼠按鍵改為逐格讀取",
                 {log::field("error", "no XInput 2.1: a click shorter than a frame is missed")});
      return;
    }
    capture::x11::ErrorTrap trap(connection_);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawButtonPress);
    XIEventMask events{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(d, DefaultRootWindow(d), &events, 1);
    // Raw events carry the device's button number; the pointer's button mapping says which logical
    // button it is (a left-handed mouse swaps them).
    unsigned char map[256] = {};
    const int buttons = XGetPointerMapping(d, map, static_cast<int>(sizeof map));
    mapping_.assign(map, map + std::max(buttons, 0));
    if (trap.sync() != 0 || connection_.lost()) {
      xi_opcode_ = -1;
      log::debug(kTarget, "滑鼠按鍵改為逐格讀取", {log::field("error", trap.to_error("XISelectEvents").to_string())});
    }
  }

  ButtonPresses take_presses() {
    ButtonPresses presses;
    Display* d = connection_.get();
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      XGenericEventCookie* cookie = &e.xcookie;
      if (cookie->type != GenericEvent || cookie->extension != xi_opcode_ || !XGetEventData(d, cookie)) continue;
      if (cookie->evtype == XI_RawButtonPress) {
        const int device_button = static_cast<const XIRawEvent*>(cookie->data)->detail;
        const bool mapped = device_button >= 1 && static_cast<std::size_t>(device_button) <= mapping_.size();
        const int button = mapped ? mapping_[static_cast<std::size_t>(device_button) - 1] : device_button;
        if (button == Button1) ++presses.left;
        if (button == Button3) ++presses.right;
      }
      XFreeEventData(d, cookie);
    }
    return presses;
  }

  capture::x11::Connection connection_;
  int xi_opcode_ = -1;
  std::vector<unsigned char> mapping_;
};

}  // namespace

std::unique_ptr<PointerReader> open_x11_pointer() {
  auto c = capture::x11::Connection::open();
  if (!c) return nullptr;
  return std::make_unique<X11Pointer>(std::move(*c));
}

std::optional<Point> x11_window_origin(std::uint64_t window) {
  auto c = capture::x11::Connection::open();
  if (!c) return std::nullopt;
  Display* d = c->get();
  capture::x11::ErrorTrap trap(*c);
  int x = 0, y = 0;
  Window child = 0;
  const Bool ok = XTranslateCoordinates(d, static_cast<Window>(window), DefaultRootWindow(d), 0, 0, &x, &y, &child);
  if (trap.sync() != 0 || !ok || c->lost()) return std::nullopt;
  return Point{x, y};
}

}  // namespace qor::record::effects
