#pragma once
// Plain records shared by every engine component: geometry, adapters, capture targets, images, placement.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace qor::core {

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// A point in pixels, on the screen or on a picture.
struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Point&) const = default;
};

struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  // The part of this rectangle inside a surface of the given size; may be empty.
  Rect clamp_to(std::uint32_t surface_width, std::uint32_t surface_height) const;
  bool operator==(const Rect&) const = default;
};

// Which 16×16 blocks of a picture may differ from the picture sent before it down the same path.
// A block is "unchanged" only when it is known to hold the very same pixels; when in doubt it is changed.
class BlockChanges {
 public:
  static constexpr std::uint32_t block_size = 16;

  BlockChanges() = default;
  // A map for a picture of this size with every block unchanged.
  BlockChanges(std::uint32_t picture_width, std::uint32_t picture_height);

  std::uint32_t columns() const { return columns_; }
  std::uint32_t rows() const { return rows_; }
  // Marks every block the rectangle touches (clamped to the picture) as changed.
  void mark(const Rect& r);
  void mark_all();
  bool changed(std::uint32_t column, std::uint32_t row) const { return flags_[std::size_t{row} * columns_ + column] != 0; }
  bool row_changed(std::uint32_t row) const;
  bool any() const;
  // One byte per block, row-major, 1 = changed.
  const std::vector<std::uint8_t>& flags() const { return flags_; }

 private:
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t columns_ = 0;
  std::uint32_t rows_ = 0;
  std::vector<std::uint8_t> flags_;
};

struct Luid {
  std::uint32_t low = 0;
  std::int32_t high = 0;
  bool operator==(const Luid&) const = default;
};

// "Rect { x: 10, y: 20, width: 300, height: 200 }"
std::string debug_string(const Rect& r);
// "None" or "Some(Rect { ... })"
std::string debug_string(const std::optional<Rect>& r);
// "Luid { low: 812, high: 0 }"
std::string debug_string(const Luid& l);

struct AdapterInfo {
  std::string name;
  Luid luid;
  std::uint64_t dedicated_video_memory_mb = 0;
  bool software = false;
  bool operator==(const AdapterInfo&) const = default;
};

struct MonitorInfo {
  std::string device_name;
  // Opaque: only the platform that listed the monitor reads it (on X11 the RandR monitor's name atom).
  std::uint64_t platform_handle = 0;
  Rect rect;
  Luid adapter_luid;
  bool primary = false;
  bool operator==(const MonitorInfo&) const = default;
};

struct WindowInfo {
  std::string title;
  std::string class_name;
  std::string process_name;
  // Opaque: only the platform that listed the window reads it (on X11 the top-level window's id).
  std::uint64_t platform_handle = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool minimized = false;
  bool operator==(const WindowInfo&) const = default;
};

struct CameraInfo {
  std::string id;
  std::string name;
  bool operator==(const CameraInfo&) const = default;
};

struct TestPatternTarget {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const TestPatternTarget&) const = default;
};

// A screen-cast session the desktop has already granted, held until the source that records it takes it
// over. What it holds is the capture component's business.
class PortalGrant {
 public:
  virtual ~PortalGrant() = default;
};

// A screen or a window picked in the desktop's own sharing dialog (Wayland sessions, where no program may
// list or read the screen itself).
struct PortalTarget {
  enum class Kind : std::uint8_t { Monitor, Window };
  Kind kind = Kind::Monitor;
  // The part of a monitor's stream to record, in the stream's pixels; none = all of it.
  std::optional<Rect> region;
  // The answered dialog; none (or one already taken) asks the desktop again when the source opens.
  std::shared_ptr<PortalGrant> grant;
  std::string label;
  Size size;  // the stream's size as the desktop reported it; 0x0 when it did not
  bool operator==(const PortalTarget&) const = default;
};

// What a recording captures: a monitor, a window, the test pattern or a screen-cast stream.
using CaptureTarget = std::variant<MonitorInfo, WindowInfo, TestPatternTarget, PortalTarget>;

// A top-down BGRA picture, row pitch width × 4.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

enum class Anchor : std::uint8_t {
  TopLeft = 0,
  TopCenter = 1,
  TopRight = 2,
  CenterLeft = 3,
  Center = 4,
  CenterRight = 5,
  BottomLeft = 6,
  BottomRight = 7,
  BottomCenter = 8,
};

enum class AnchorColumn : std::uint8_t { Left, Center, Right };
enum class AnchorRow : std::uint8_t { Top, Middle, Bottom };
AnchorColumn anchor_column(Anchor a);
AnchorRow anchor_row(Anchor a);

enum class MarginUnit : std::uint8_t { Percent = 0, Pixels = 1 };

struct Placement {
  float margin_x = 0.0f;
  float margin_y = 0.0f;
  Anchor anchor = Anchor::BottomRight;
  MarginUnit unit = MarginUnit::Percent;
  bool operator==(const Placement&) const = default;
};

struct WatermarkSizeOriginal {
  bool operator==(const WatermarkSizeOriginal&) const = default;
};
struct WatermarkSizePercent {
  float percent = 0.0f;
  bool operator==(const WatermarkSizePercent&) const = default;
};
using WatermarkSize = std::variant<WatermarkSizeOriginal, WatermarkSizePercent>;

}  // namespace qor::core

template <>
struct fmt::formatter<qor::core::Size> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qor::core::Size& s, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}x{}", s.width, s.height);
  }
};
