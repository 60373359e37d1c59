#pragma once
// The capture region: its clamping rule, the selector's state and per-frame logic (drag, handles, cursor,
// outcome), the layout of the selector overlay, and when the region viewport shows what.
// The drawing, the region viewport's native window and its outline are in region_window.cpp.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qor-core/errors.hpp"
#include "qor-core/frame.hpp"
#include "qor-ui/desktop/texture.hpp"
#include "qor-ui/desktop/window.hpp"
#include "qor-ui/desktop/worker_job.hpp"
#include "qor-ui/model/region_clamp.hpp"
#include "qor-ui/model/settings.hpp"

namespace qor::ui::region {

using core::Rect;
using settings::RegionRect;

using region_clamp::clamp_edges;
using region_clamp::clamp_region;
using region_clamp::kMinSide;
inline constexpr std::int32_t kFramePixels = 3;    // width of the red outline, desktop pixels
inline constexpr float kHandleReach = 11.0f;       // how near (points) the pointer must be to grab a handle

// The selection offered when none is saved: half the monitor each way (at least 32), centred, clamped.
RegionRect default_selection(const Rect& monitor);

// What a finished selection becomes: the saved region clamped to the monitor it was chosen on.
RegionRect confirmed_region(const RegionRect& r, const Rect& monitor);

struct Vec2 {
  float x = 0.0f;
  float y = 0.0f;
  bool operator==(const Vec2&) const = default;
};

enum class DragHandle : std::uint8_t {
  Move = 0, Top, Bottom, Right, Left, TopRight, TopLeft, BottomRight, BottomLeft
};

// Moving or resizing the selection: the handle, the selection and the pointer (points) at the start.
struct DragAdjust {
  DragHandle handle = DragHandle::Move;
  RegionRect start_rect;
  Vec2 start;
  bool operator==(const DragAdjust&) const = default;
};

// Drawing a new selection from the point (points) where the drag started.
struct DragNew {
  Vec2 anchor;
  bool operator==(const DragNew&) const = default;
};

using Drag = std::variant<DragAdjust, DragNew>;

enum class RegionViewMode : std::uint8_t { Closed = 0, Selector = 1, Outline = 2 };

// The cursors the selector asks for.
enum class Cursor : std::uint8_t { ResizeNwSe, ResizeNeSw, ResizeNs, ResizeEw, Move, Crosshair };

// A monitor's picture as the selector shows it: opaque RGBA.
struct FrozenPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct RegionSelector {
  std::optional<window::Texture> picture;  // the frozen monitor; none when the capture failed or closed
  // The title and rectangle the native window was last set up for; none = set it up again.
  std::optional<std::pair<std::string, Rect>> applied;
  std::optional<RegionRect> selection;  // desktop pixels
  std::optional<Drag> drag;             // none while no drag is in progress
  RegionViewMode mode = RegionViewMode::Closed;
  unsigned long native = 0;             // the viewport's X window while it exists, else 0
  std::optional<Cursor> cursor;         // the pointer shape the selector asked for last
  // The window and the pointer shape last given to it, so the shape is sent only when it changes.
  std::optional<std::pair<unsigned long, Cursor>> cursor_shown;
  // The frozen picture is taken on a worker (a capture may take over a second) and the selector shows
  // once it is in, so the picture never holds the selector itself. A freeze to begin: in the coming frame,
  // or in the one after when our own windows must first repaint what the outline covered.
  std::function<core::Result<core::Image>()> pending_freeze;
  bool freeze_next_frame = false;
  std::function<void()> freeze_done;  // runs on the worker once the picture is in (a repaint request)
  worker_job::WorkerJob<std::optional<FrozenPicture>> freeze_job;
  // A picture that came in goes up to `picture` a band of rows per frame, so a 4K monitor never holds
  // one frame for the whole upload; the selector shows once it is all up.
  std::optional<FrozenPicture> uploading;
  std::uint32_t uploaded_rows = 0;
  // The X window the keyboard was last asked for: asked once per window, so the selector never takes the
  // focus back from the window the user went to while another client held the keyboard.
  unsigned long focus_asked = 0;
  bool window_prepared = false;  // the selector's window was made ahead (or tried)
};

struct SelectorOutcome {
  enum class Kind : std::uint8_t { Pending = 0, Confirm = 1, Cancel = 2 };
  Kind kind = Kind::Pending;
  RegionRect rect;  // the selection, for Confirm
  bool operator==(const SelectorOutcome&) const = default;
};

// Selection corners in points, relative to the viewport (the monitor's top-left corner).
struct PointRect {
  Vec2 min;
  Vec2 max;
  Vec2 centre() const { return {(min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f}; }
};

// The viewport scale as used everywhere here: physical pixels per point, at least 0.1.
float effective_scale(float pixels_per_point);

PointRect to_points(const RegionRect& r, const Rect& monitor, float scale);

// The handle a pointer position grabs, tested top-left, top, top-right, left, right, bottom-left,
// bottom, bottom-right; the first within reach wins. None when no handle is within reach.
std::optional<DragHandle> handle_at(const PointRect& sel, Vec2 p);

// The drag a press at `p` starts on the current selection.
Drag drag_start(const RegionRect& sel, const Rect& monitor, float scale, Vec2 p);

// The selection while a drag goes on, with the pointer at `p` (points); always clamped to the monitor.
RegionRect drag_update(const Drag& drag, const Rect& monitor, float scale, Vec2 p);

// The cursor for a pointer resting at `p` while no drag is in progress.
Cursor cursor_at(const PointRect& sel, Vec2 p);

// One frame of pointer and key input on the selector's panel (positions in points, viewport-relative).
struct FrameInput {
  bool hovered = false;              // the pointer is over the panel
  std::optional<Vec2> pointer{};     // where the pointer is, when known
  std::optional<Vec2> drag_started{};  // a drag starts this frame, pressed at this position
  bool drag_ended = false;           // the primary button was released after a drag this frame
  bool double_clicked = false;
  bool enter = false;
  bool escape = false;
};

struct FrameResult {
  SelectorOutcome outcome;
  std::optional<Cursor> cursor;  // none: ask for nothing
};

// Runs the selector's logic for one frame: starts, follows and ends drags, stores the selection, and
// tells what the user asked for. Esc wins over Enter and a double click.
FrameResult selector_frame(std::optional<RegionRect>& selection, std::optional<Drag>& drag, const Rect& monitor,
                           float scale, const FrameInput& in);

// "1280 × 720   (320, 180, 1280, 720)"
std::string size_label(const RegionRect& r);

// Where the overlay's parts go, in points relative to the viewport.
struct Box {
  Vec2 min;
  Vec2 max;
  bool operator==(const Box&) const = default;
};
struct OverlayLayout {
  Box dim[4];        // above, below, left of and right of the selection (may be empty)
  Box handles[8];    // 9 × 9 squares, in the handle order
  Box label_box;     // the size label's background
  Vec2 label_text;   // where the label text starts
  Box hint_box;
  Vec2 hint_text;
};
// `panel` is the viewport's size in points; `label_size` and `hint_size` the measured text sizes.
OverlayLayout overlay_layout(const PointRect& sel, Vec2 panel, Vec2 label_size, Vec2 hint_size);

// What the region viewport shows this frame.
struct ViewPlan {
  enum class Kind : std::uint8_t { Close, Selector, Outline, Hidden };
  Kind kind = Kind::Close;
  Rect rect;  // desktop pixels covered by the viewport (Selector, Outline)
  bool operator==(const ViewPlan&) const = default;
};

// The facts the choice depends on.
struct ViewFacts {
  std::optional<Rect> monitor;   // the monitor of the current source; none for a window or test pattern
  RegionViewMode mode = RegionViewMode::Closed;
  bool use_region = false;
  std::optional<RegionRect> region;  // the saved region
  bool mark_screen = false;
  bool video_mode = true;
  bool recording = false;       // a recording is in progress (a recorder without a status counts)
  bool outline_due = false;     // the brief outline after a source change has not yet expired
};

// The selector while it is open; else the outline just outside the saved region as it is recorded
// (clamped to the monitor); else, briefly
// after a source change, the outline of the monitor; else nothing. A monitor being recorded is never
// outlined: an X server cannot keep a window out of the recording.
ViewPlan plan_view(const ViewFacts& facts);

// Moves the selector's state to what `plan_view` chooses for this frame (closing releases the picture;
// an outline takes the saved region as its selection) and returns the plan.
ViewPlan begin_view(RegionSelector& rs, const settings::Settings& s, const ViewFacts& facts);

// Acts on what the selector reported: a confirm stores the region clamped to `monitor` and switches
// region capture on (returns true: save the settings); a confirm or a cancel leaves the selector for
// the outline.
bool apply_outcome(RegionSelector& rs, settings::Settings& s, const Rect& monitor, const SelectorOutcome& outcome);

// The region outline's rectangle: the region grown by the frame width on every side.
Rect outline_around(const RegionRect& r);

// The three-pixel frame of a window of the given size, as rectangles (top, bottom, left, right);
// none when the window is too small to hold a frame with a hole.
std::optional<std::array<Rect, 4>> frame_rects(std::uint32_t width, std::uint32_t height);

// Converts captured BGRA pixels to opaque RGBA; none when the pixel data is too short.
std::optional<std::vector<std::uint8_t>> to_rgba(const core::Image& image);

// ---- The region viewport (UI thread, inside the GUI loop) ----------------------------------------------

// One frame of the viewport's content, drawn into the current ImGui window over the whole viewport:
// the outline's red, or the frozen picture with the selection, its handles, size label and hint.
// Reports what the user asked for. `presses` are the window's key presses since its last frame (Enter
// confirms, Esc cancels), so a key pressed and released between two frames still counts.
SelectorOutcome selector_ui(RegionSelector& rs, const Rect& monitor, float pixels_per_point, std::string_view hint,
                            std::span<const window::KeyStroke> presses);

// The whole viewport body: a frameless window covering the viewport with `selector_ui` in it.
SelectorOutcome viewport_body(RegionSelector& rs, const Rect& monitor, float pixels_per_point,
                              std::string_view hint, std::span<const window::KeyStroke> presses);

// Opens the selector over `monitor`: takes the outline off the screen, freezes the monitor through
// `capture` (empty: no picture, black background), starts from `saved` or the centred default. The capture
// runs on a worker from the coming frame on (one frame later when an outline was on screen), so it must own
// what it uses; `done` runs on that worker once it has ended. The selector is shown once the picture is in.
using FreezeCapture = std::function<core::Result<core::Image>()>;
void open_selector(RegionSelector& rs, const std::optional<RegionRect>& saved, const Rect& monitor,
                   const FreezeCapture& capture, std::function<void()> done = {});

// The facts of `plan_view` from the settings and the program's state (the mode is the selector's own).
ViewFacts view_facts(const RegionSelector& rs, const settings::Settings& s, std::optional<Rect> monitor,
                     bool recording, bool outline_due);

// The region viewport for this frame: chooses what it shows, shows it through `window::show_viewport`
// with `body` as content, shapes the native window, and applies a confirm or a cancel.
// Returns true when the settings changed (a confirmed region) and should be saved.
using ViewportBody = std::function<SelectorOutcome(const window::ViewportFrame&)>;
bool update_viewport(RegionSelector& rs, settings::Settings& s, const ViewFacts& facts, const ViewportBody& body);

// Makes the selector's window ahead, hidden, over the monitor it will most likely cover, so that opening
// the selector only shows it: a window with a GL context of its own takes a good tenth of a second to
// make, and its buffers as much again to set up at a new size. UI thread, during the update; only the
// first call does anything.
void prepare_selector_window(RegionSelector& rs, i18n::Lang lang, const Rect& monitor);

// Takes the viewport off the screen at once (the X server has it before this returns), for a capture
// of its monitor about to begin; the next frame that shows it sets it up again.
void hide_now(RegionSelector& rs);

}  // namespace qor::ui::region
