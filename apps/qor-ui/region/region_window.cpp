// The region viewport on X11: a GLFW window per viewport (window.hpp), shaped with the X Shape extension.
// X has no way to keep a window out of a screen capture, so the outline is taken off the screen before
// its monitor is captured, and the monitor outline is never shown while that monitor is recorded.
#include "qor-ui/desktop/fonts.hpp"
#include "qor-ui/region/region_window.hpp"

#include <algorithm>
#include <array>
#include <cfloat>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include <GLFW/glfw3.h>
#include <imgui.h>

#include "qor-core/log.hpp"
#include "qor-ui/model/i18n.hpp"
#include "qor-ui/widgets/theme.hpp"

#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <X11/extensions/shape.h>

namespace qor::ui::region {

namespace native {

namespace {

bool has_shape(Display* dpy) {
  int event_base = 0, error_base = 0;
  return XShapeQueryExtension(dpy, &event_base, &error_base) != 0;
}

unsigned int font_shape(Cursor c) {
  switch (c) {
    case Cursor::ResizeNwSe: return XC_bottom_right_corner;
    case Cursor::ResizeNeSw: return XC_bottom_left_corner;
    case Cursor::ResizeNs: return XC_sb_v_double_arrow;
    case Cursor::ResizeEw: return XC_sb_h_double_arrow;
    case Cursor::Move: return XC_fleur;
    case Cursor::Crosshair: break;
  }
  return XC_crosshair;
}

}  // namespace

bool shape_as_frame(void* display, unsigned long window, std::uint32_t width, std::uint32_t height) {
  auto* dpy = static_cast<Display*>(display);
  const auto frame = frame_rects(width, height);
  if (!dpy || !window || !frame || !has_shape(dpy)) return false;
  std::array<XRectangle, 4> rects{};
  for (std::size_t i = 0; i < rects.size(); ++i) {
    const Rect& r = (*frame)[i];
    // X rectangles are 16-bit; a screen never exceeds that.
    rects[i] = {static_cast<short>(r.x), static_cast<short>(r.y), static_cast<unsigned short>(r.width),
                static_cast<unsigned short>(r.height)};
  }
  XShapeCombineRectangles(dpy, window, ShapeBounding, 0, 0, rects.data(), static_cast<int>(rects.size()), ShapeSet,
                          Unsorted);
  XShapeCombineRectangles(dpy, window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  XFlush(dpy);
  return true;
}

void clear_shape(void* display, unsigned long window) {
  auto* dpy = static_cast<Display*>(display);
  if (!dpy || !window || !has_shape(dpy)) return;
  XShapeCombineMask(dpy, window, ShapeBounding, 0, 0, None, ShapeSet);
  XShapeCombineMask(dpy, window, ShapeInput, 0, 0, None, ShapeSet);
  XFlush(dpy);
}

void hide(void* display, unsigned long window) {
  auto* dpy = static_cast<Display*>(display);
  if (!dpy || !window) return;
  if (has_shape(dpy)) {
    XShapeCombineRectangles(dpy, window, ShapeBounding, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    XShapeCombineRectangles(dpy, window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  } else {
    XUnmapWindow(dpy, window);
  }
  XSync(dpy, False);
}

void set_cursor(void* display, unsigned long window, Cursor cursor) {
  auto* dpy = static_cast<Display*>(display);
  if (!dpy || !window) return;
  // The server keeps a cursor for as long as a window shows it, so ours is freed at once and no handle
  // outlives the connection.
  const ::Cursor xc = XCreateFontCursor(dpy, font_shape(cursor));
  XDefineCursor(dpy, window, xc);
  XFreeCursor(dpy, xc);
  XFlush(dpy);
}

bool take_keyboard(void* display, unsigned long window, bool focus) {
  auto* dpy = static_cast<Display*>(display);
  if (!dpy || !window) return false;
  if (focus) XSetInputFocus(dpy, window, RevertToParent, CurrentTime);
  // The grab ends by itself when the window goes.
  const int grabbed = XGrabKeyboard(dpy, window, False, GrabModeAsync, GrabModeAsync, CurrentTime);
  XFlush(dpy);
  return grabbed == GrabSuccess;
}

}  // namespace native

namespace {

// The selector and the outline are different windows (one takes the keyboard and the pointer, the other
// lets the pointer through), so switching between them makes a new window.
constexpr char kSelectorKey[] = "region";
constexpr char kOutlineKey[] = "region-outline";
constexpr auto kRepaintGrace = std::chrono::milliseconds(30);
// How much of the frozen picture goes up per frame: a 1080p picture in four frames, a 4K one in sixteen.
constexpr std::size_t kUploadBandBytes = std::size_t{2} << 20;
constexpr ImU32 kDim = IM_COL32(0, 0, 0, 140);
constexpr ImU32 kLabelFill = IM_COL32(0, 0, 0, 220);
constexpr ImU32 kWhite = IM_COL32(255, 255, 255, 255);

ImVec2 im(Vec2 v, ImVec2 origin) { return {origin.x + v.x, origin.y + v.y}; }

bool pressed(std::span<const window::KeyStroke> presses, std::initializer_list<int> keys) {
  return std::any_of(presses.begin(), presses.end(), [&](const window::KeyStroke& k) {
    return std::find(keys.begin(), keys.end(), k.key) != keys.end();
  });
}

void draw_selector(const RegionSelector& rs, const Rect& monitor, float scale, std::string_view hint, ImVec2 origin,
                   ImVec2 size) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->PushClipRect(origin, {origin.x + size.x, origin.y + size.y}, false);
  const ImVec2 end{origin.x + size.x, origin.y + size.y};
  if (rs.picture) {
    dl->AddImage(reinterpret_cast<ImTextureID>(rs.picture->id()), origin, end, {0, 0}, {1, 1}, kWhite);
  } else {
    dl->AddRectFilled(origin, end, IM_COL32(0, 0, 0, 255));
  }

  const RegionRect sel = rs.selection.value_or(default_selection(monitor));
  const PointRect pts = to_points(sel, monitor, scale);
  const std::string label = size_label(sel);
  ImFont* mono = theme::font_for(12.0f, fonts::mono_font());
  ImFont* prop = theme::font_for(13.0f);
  fonts::add_glyph_text(hint);
  const ImVec2 label_size = mono->CalcTextSizeA(12.0f, FLT_MAX, 0.0f, label.data(), label.data() + label.size());
  const ImVec2 hint_size = prop->CalcTextSizeA(13.0f, FLT_MAX, 0.0f, hint.data(), hint.data() + hint.size());
  const OverlayLayout l = overlay_layout(pts, {size.x, size.y}, {label_size.x, label_size.y},
                                         {hint_size.x, hint_size.y});

  for (const Box& b : l.dim) {
    if (b.max.x > b.min.x && b.max.y > b.min.y) dl->AddRectFilled(im(b.min, origin), im(b.max, origin), kDim);
  }
  const ImU32 green = theme::to_imgui(theme::GREEN);
  // Outside the selection's edge: the line's middle lies half its width out.
  dl->AddRect(im({pts.min.x - 0.75f, pts.min.y - 0.75f}, origin), im({pts.max.x + 0.75f, pts.max.y + 0.75f}, origin),
              green, 0.0f, 0, 1.5f);
  for (const Box& b : l.handles) {
    dl->AddRectFilled(im(b.min, origin), im(b.max, origin), kWhite, 1.0f);
    dl->AddRect(im({b.min.x + 0.5f, b.min.y + 0.5f}, origin), im({b.max.x - 0.5f, b.max.y - 0.5f}, origin), green,
                1.0f, 0, 1.0f);
  }
  const Vec2 c = pts.centre();
  dl->AddLine(im({c.x - 9.0f, c.y}, origin), im({c.x + 9.0f, c.y}, origin), green, 2.0f);
  dl->AddLine(im({c.x, c.y - 9.0f}, origin), im({c.x, c.y + 9.0f}, origin), green, 2.0f);

  const ImU32 text = theme::to_imgui(theme::TEXT);
  dl->AddRectFilled(im(l.label_box.min, origin), im(l.label_box.max, origin), kLabelFill, 4.0f);
  dl->AddText(mono, 12.0f, im(l.label_text, origin), text, label.data(), label.data() + label.size());
  if (!hint.empty()) {
    dl->AddRectFilled(im(l.hint_box.min, origin), im(l.hint_box.max, origin), kLabelFill, 6.0f);
    dl->AddText(prop, 13.0f, im(l.hint_text, origin), text, hint.data(), hint.data() + hint.size());
  }
  dl->PopClipRect();
}

// Shapes the native window for its mode once per title and rectangle.
void set_up_native(RegionSelector& rs, const window::ViewportFrame& frame, const std::string& title, const Rect& rect) {
  if (frame.appeared) rs.applied.reset();  // a window new on the screen is shaped for what it shows now
  if (rs.applied && rs.applied->first == title && rs.applied->second == rect) return;
  void* dpy = window::x11_display();
  if (!dpy || !frame.x11_window) return;  // not made yet: next frame
  if (rs.mode == RegionViewMode::Outline) {
    // Cut at the size asked for, in pixels; a window not yet at that size is shaped again next frame.
    Window root = 0;
    int x = 0, y = 0;
    unsigned int w = 0, h = 0, border = 0, depth = 0;
    if (!XGetGeometry(static_cast<Display*>(dpy), frame.x11_window, &root, &x, &y, &w, &h, &border, &depth)) return;
    native::shape_as_frame(dpy, frame.x11_window, w, h);
    if (w != rect.width || h != rect.height) return;
  } else {
    native::clear_shape(dpy, frame.x11_window);
    // The selector needs Enter and Esc, and no window manager focuses a window it does not manage. A
    // window still being mapped cannot take the keyboard yet; while another client holds the keyboard
    // (the hotkey that opened the selector, still held) the grab is tried again next frame, but the focus
    // is asked for once per window: a user who went on to another window keeps it.
    if (!frame.native || !glfwGetWindowAttrib(frame.native, GLFW_VISIBLE)) return;
    const bool focus = rs.focus_asked != frame.x11_window;
    rs.focus_asked = frame.x11_window;
    if (!native::take_keyboard(dpy, frame.x11_window, focus)) return;
  }
  rs.applied = std::pair{title, rect};
}

}  // namespace

SelectorOutcome selector_ui(RegionSelector& rs, const Rect& monitor, float pixels_per_point, std::string_view hint,
                            std::span<const window::KeyStroke> presses) {
  if (rs.mode == RegionViewMode::Closed) return {};
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  const ImVec2 origin = vp->Pos;
  const ImVec2 size{std::max(vp->Size.x, 1.0f), std::max(vp->Size.y, 1.0f)};
  if (rs.mode == RegionViewMode::Outline) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->PushClipRect(origin, {origin.x + size.x, origin.y + size.y}, false);
    dl->AddRectFilled(origin, {origin.x + size.x, origin.y + size.y}, theme::to_imgui(theme::RED));
    dl->PopClipRect();
    return {};
  }

  ImGui::SetCursorScreenPos(origin);
  ImGui::InvisibleButton("##region-panel", size);
  const ImGuiIO& io = ImGui::GetIO();
  FrameInput in;
  in.hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
  if (ImGui::IsMousePosValid()) in.pointer = Vec2{io.MousePos.x - origin.x, io.MousePos.y - origin.y};
  if (!rs.drag && ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left)) {
    // Grab by where the button went down, so a handle is taken where the user pressed it.
    in.drag_started = Vec2{io.MouseClickedPos[0].x - origin.x, io.MouseClickedPos[0].y - origin.y};
  }
  in.drag_ended = rs.drag.has_value() && !ImGui::IsMouseDown(ImGuiMouseButton_Left);
  in.double_clicked = in.hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left);
  in.enter = pressed(presses, {GLFW_KEY_ENTER, GLFW_KEY_KP_ENTER});
  in.escape = pressed(presses, {GLFW_KEY_ESCAPE});

  const FrameResult r = selector_frame(rs.selection, rs.drag, monitor, pixels_per_point, in);
  if (r.cursor) rs.cursor = r.cursor;
  draw_selector(rs, monitor, pixels_per_point, hint, origin, size);
  return r.outcome;
}

SelectorOutcome viewport_body(RegionSelector& rs, const Rect& monitor, float pixels_per_point, std::string_view hint,
                              std::span<const window::KeyStroke> presses) {
  // The pointer shapes are set on the X window, which has shapes GLFW 3.3 lacks.
  ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->Pos);
  ImGui::SetNextWindowSize(vp->Size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBackground |
                                     ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoNav;
  SelectorOutcome outcome;
  if (ImGui::Begin("##region-viewport", nullptr, flags)) outcome = selector_ui(rs, monitor, pixels_per_point, hint, presses);
  ImGui::End();
  ImGui::PopStyleVar(3);
  return outcome;
}

void hide_now(RegionSelector& rs) {
  if (!rs.native) return;
  native::hide(window::x11_display(), rs.native);
  rs.applied.reset();
  // Without a compositor the windows below repaint the uncovered strip only when their clients answer
  // the expose; give them a moment before the screen is read.
  std::this_thread::sleep_for(kRepaintGrace);
}

namespace {

// On the freeze worker: the capture, converted for the texture; none (a black background) when it failed.
std::optional<FrozenPicture> freeze(const FreezeCapture& capture) {
  auto image = capture();
  if (!image) {
    log::warn("Quorin::app", "擷取不到畫面，選取介面用純黑背景", {log::field("error", image.error().to_string())});
    return std::nullopt;
  }
  auto rgba = to_rgba(*image);
  if (!rgba) return std::nullopt;
  return FrozenPicture{image->width, image->height, std::move(*rgba)};
}

// Takes a picture that came in: an empty texture of its size, filled by `upload_band`.
void begin_upload(RegionSelector& rs, FrozenPicture picture) {
  rs.picture = window::Texture::blank(picture.width, picture.height);
  rs.uploaded_rows = 0;
  if (rs.picture) rs.uploading = std::move(picture);
}

// One band of the picture up; true once it is all up (or the upload failed, which shows black).
bool upload_band(RegionSelector& rs) {
  const FrozenPicture& p = *rs.uploading;
  const std::size_t row_bytes = std::size_t{p.width} * 4;
  const auto band = static_cast<std::uint32_t>(std::max<std::size_t>(1, kUploadBandBytes / row_bytes));
  const std::uint32_t rows = std::min(band, p.height - rs.uploaded_rows);
  const std::span<const std::uint8_t> pixels(p.rgba.data() + rs.uploaded_rows * row_bytes, rows * row_bytes);
  if (!rs.picture->upload_rows(rs.uploaded_rows, rows, pixels)) {
    rs.picture.reset();
    return true;
  }
  rs.uploaded_rows += rows;
  return rs.uploaded_rows >= p.height;
}

// The freeze of a selector frame: begun when due, its picture taken once in and uploaded over the next
// frames. True while the selector waits for it (it is not shown then).
bool follow_freeze(RegionSelector& rs) {
  if (auto frozen = rs.freeze_job.take()) {
    // The picture of an earlier opening is not this one's.
    if (!rs.pending_freeze) {
      if (*frozen) begin_upload(rs, std::move(**frozen));
      if (!rs.uploading) {
        log::debug("Quorin::region", "選取介面的凍結畫面已就緒", {log::field("picture", rs.picture.has_value())});
      }
    }
  } else if (rs.uploading && upload_band(rs)) {
    rs.uploading.reset();
    log::debug("Quorin::region", "選取介面的凍結畫面已就緒", {log::field("picture", rs.picture.has_value())});
  }
  // The next band comes with the next frame, which nothing else would ask for.
  if (rs.uploading && rs.freeze_done) rs.freeze_done();
  if (rs.pending_freeze && !rs.freeze_next_frame && !rs.freeze_job.busy()) {
    const FreezeCapture capture = std::exchange(rs.pending_freeze, nullptr);
    auto begun = rs.freeze_job.start("qor-freeze", [capture] { return freeze(capture); }, rs.freeze_done);
    if (!begun) {
      log::warn("Quorin::app", "擷取不到畫面，選取介面用純黑背景", {log::field("error", begun.error().to_string())});
    }
  }
  // Shown from the next frame on; the window closing at the end of this one brings that frame.
  rs.freeze_next_frame = false;
  return rs.pending_freeze || rs.freeze_job.busy() || rs.uploading;
}

}  // namespace

void open_selector(RegionSelector& rs, const std::optional<RegionRect>& saved, const Rect& monitor,
                   const FreezeCapture& capture, std::function<void()> done) {
  // The frozen picture must not show our own outline. Other programs repaint what it covered while
  // hide_now waits; our own windows only at the end of this frame, so then the freeze waits a frame.
  const bool outline_on_screen = rs.native != 0;
  hide_now(rs);
  rs.selection = clamp_region(saved.value_or(default_selection(monitor)), monitor);
  rs.drag.reset();
  rs.mode = RegionViewMode::Selector;
  rs.applied.reset();
  rs.focus_asked = 0;
  rs.picture.reset();
  rs.uploading.reset();
  rs.pending_freeze = capture;
  rs.freeze_next_frame = outline_on_screen && capture;
  rs.freeze_done = std::move(done);
}

namespace {

// The region viewport's window over `rect` (desktop pixels), as the selector or as the outline.
window::WindowOptions viewport_options(i18n::Lang lang, const Rect& rect, bool selector) {
  window::WindowOptions options;
  options.title = std::string(i18n::tr(lang, Text::RegionWindowTitle));
  options.wm_class = "Quorin";
  options.position = std::pair{rect.x, rect.y};
  constexpr std::uint32_t kMaxSide = std::numeric_limits<std::int32_t>::max();
  options.inner_size = {static_cast<int>(std::min(rect.width, kMaxSide)),
                        static_cast<int>(std::min(rect.height, kMaxSide))};
  options.decorated = false;
  options.resizable = false;
  options.always_on_top = true;
  options.focus_on_show = selector;
  options.taskbar = false;
  options.tool = true;
  // Neither is handed to the window manager: it keeps managed windows inside the work area, clear of
  // panels, which would pull a frame around a region at the screen's edge onto the region itself and
  // shift the selector (and its frozen picture) off the monitor it must cover exactly.
  options.unmanaged = true;
  // Both come and go with the user's choices; made once, so that neither holds a frame when it comes.
  options.keep_when_hidden = true;
  return options;
}

}  // namespace

void prepare_selector_window(RegionSelector& rs, i18n::Lang lang, const Rect& monitor) {
  if (std::exchange(rs.window_prepared, true)) return;
  window::prepare_viewport(kSelectorKey, viewport_options(lang, monitor, true));
}

bool update_viewport(RegionSelector& rs, settings::Settings& s, const ViewFacts& facts, const ViewportBody& body) {
  const ViewPlan plan = begin_view(rs, s, facts);
  if (plan.kind == ViewPlan::Kind::Selector && follow_freeze(rs)) {
    rs.native = 0;
    return false;
  }
  if (plan.kind != ViewPlan::Kind::Selector && plan.kind != ViewPlan::Kind::Outline) {
    // Not shown in this frame, so the window goes off the screen at its end.
    rs.native = 0;
    return false;
  }

  const bool selector = rs.mode == RegionViewMode::Selector;
  const window::WindowOptions options = viewport_options(s.lang, plan.rect, selector);
  SelectorOutcome outcome;
  window::show_viewport(selector ? kSelectorKey : kOutlineKey, options, [&](const window::ViewportFrame& frame) {
    rs.native = frame.x11_window;
    if (frame.appeared) rs.cursor_shown.reset();
    set_up_native(rs, frame, options.title, plan.rect);
    outcome = body(frame);
    if (selector && rs.cursor && rs.cursor_shown != std::pair{frame.x11_window, *rs.cursor}) {
      native::set_cursor(window::x11_display(), frame.x11_window, *rs.cursor);
      rs.cursor_shown = std::pair{frame.x11_window, *rs.cursor};
    }
  });
  return apply_outcome(rs, s, *facts.monitor, outcome);
}

}  // namespace qor::ui::region
