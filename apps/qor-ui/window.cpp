#include "qor-ui/window.hpp"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <map>
#include <mutex>
#include <utility>

#include <fontconfig/fontconfig.h>

// Before Xlib: its macros (Status) clash with the engine's names.
#include "qor-capture/x11.hpp"

#include <imgui.h>
#include <imgui_freetype.h>
#include <imgui_internal.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <GL/gl.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "qor-core/log.hpp"
#include "qor-ui/wm_check.hpp"

namespace qor::ui::window {
namespace {

// Point sizes the interface draws text at. Each is baked at its own pixel size (times the desktop's
// scale), so no text is a resampled copy of another size.
constexpr float kDefaultPoints = 15.0f;  // the toolkit's own widgets
constexpr float kSansPoints[] = {kDefaultPoints, 10.0f, 10.5f, 11.0f, 12.0f, 13.0f, 20.0f};
constexpr float kMonoPoints[] = {12.0f, 34.0f};
// What is always baked: Latin-1 and general punctuation. Any other character is baked once it is met,
// from the sans face when it has it, else from the CJK face; baking whole blocks up front would cost
// start-up time for characters that are never shown.
constexpr ImWchar kLatinRanges[] = {0x0020, 0x00FF, 0x2000, 0x206F, 0};

bool in_latin_ranges(unsigned int c) {
  for (const ImWchar* r = kLatinRanges; r[0] != 0; r += 2) {
    if (c >= r[0] && c <= r[1]) return true;
  }
  return false;
}
// The CJK face spends more of its requested pixel height on line gap than DejaVu Sans does; at this ratio
// an ideograph stands as tall as a Latin ascender of the same point size.
constexpr float kCjkSizeRatio = 1.15f;
// Frames run after any input, so hover and click state settles without further events.
constexpr int kFramesAfterInput = 3;

// One native window with its own ImGui context.
struct Slot {
  GLFWwindow* window = nullptr;
  ImGuiContext* imgui = nullptr;
  bool shown = false;  // shown in the current frame (viewports)
  WindowOptions applied;
  std::vector<KeyStroke> presses;  // since the window's previous frame
  float scale = 1.0f;              // pixels per point the window is laid out at
};

// The glyph set of the sans face and its CJK fallback, which grows with the texts the program meets.
struct CjkGlyphs {
  ImFontGlyphRangesBuilder used;
  std::unique_ptr<ImVector<ImWchar>> ranges;  // what the atlas was given
  bool dirty = false;                         // `used` holds characters the atlas lacks
};

// One baked face: a family at one point size.
struct SizedFont {
  float points = 0.0f;
  bool mono = false;
  ImFont* font = nullptr;
};

struct Loop {
  std::shared_ptr<GuiHandle::State> state;
  std::optional<CjkGlyphs> cjk;
  std::optional<std::string> cjk_file;
  int cjk_face = 0;
  ImFontAtlas* atlas = nullptr;
  ImFont* mono = nullptr;
  std::vector<SizedFont> fonts;
  float font_scale = 1.0f;  // the scale the atlas is baked at
  bool fonts_stale = false;  // the atlas must be baked again before the next frame
  Slot main;
  std::map<std::string, std::unique_ptr<Slot>, std::less<>> viewports;
  GLuint font_texture = 0;  // the main context's font texture, shared by every context
  int frames_pending = kFramesAfterInput;
};

Loop* g_loop = nullptr;

void note_input() {
  if (g_loop) g_loop->frames_pending = kFramesAfterInput;
}

// Every callback switches to the window's own ImGui context before the backend sees the event.
class ContextSwitch {
 public:
  explicit ContextSwitch(GLFWwindow* w) : previous_(ImGui::GetCurrentContext()) {
    if (auto* slot = static_cast<Slot*>(glfwGetWindowUserPointer(w)); slot && slot->imgui) {
      ImGui::SetCurrentContext(slot->imgui);
      ok_ = true;
    }
  }
  ~ContextSwitch() { ImGui::SetCurrentContext(previous_); }
  bool ok() const { return ok_; }

 private:
  ImGuiContext* previous_;
  bool ok_ = false;
};

void on_focus(GLFWwindow* w, int focused) {
  ContextSwitch cs(w);
  if (cs.ok()) ImGui_ImplGlfw_WindowFocusCallback(w, focused);
  note_input();
}
void on_enter(GLFWwindow* w, int entered) {
  ContextSwitch cs(w);
  if (cs.ok()) ImGui_ImplGlfw_CursorEnterCallback(w, entered);
  note_input();
}
void on_button(GLFWwindow* w, int button, int action, int mods) {
  ContextSwitch cs(w);
  if (cs.ok()) ImGui_ImplGlfw_MouseButtonCallback(w, button, action, mods);
  note_input();
}
void on_scroll(GLFWwindow* w, double dx, double dy) {
  ContextSwitch cs(w);
  if (cs.ok()) ImGui_ImplGlfw_ScrollCallback(w, dx, dy);
  note_input();
}
void on_key(GLFWwindow* w, int key, int scancode, int action, int mods) {
  if (auto* slot = static_cast<Slot*>(glfwGetWindowUserPointer(w)); slot && action == GLFW_PRESS) {
    slot->presses.push_back(KeyStroke{key, mods});
  }
  ContextSwitch cs(w);
  if (cs.ok()) ImGui_ImplGlfw_KeyCallback(w, key, scancode, action, mods);
  note_input();
}
void on_char(GLFWwindow* w, unsigned int c) {
  ContextSwitch cs(w);
  if (cs.ok()) ImGui_ImplGlfw_CharCallback(w, c);
  note_input();
}
void on_motion(GLFWwindow*, double, double) { note_input(); }
void on_refresh(GLFWwindow*) { note_input(); }
void on_size(GLFWwindow*, int, int) { note_input(); }
void on_close(GLFWwindow*) { note_input(); }

void install_callbacks(GLFWwindow* w) {
  glfwSetWindowFocusCallback(w, on_focus);
  glfwSetCursorEnterCallback(w, on_enter);
  glfwSetMouseButtonCallback(w, on_button);
  glfwSetScrollCallback(w, on_scroll);
  glfwSetKeyCallback(w, on_key);
  glfwSetCharCallback(w, on_char);
  glfwSetCursorPosCallback(w, on_motion);
  glfwSetWindowRefreshCallback(w, on_refresh);
  glfwSetFramebufferSizeCallback(w, on_size);
  glfwSetWindowCloseCallback(w, on_close);
}

unsigned long x11_of(GLFWwindow* w) { return w ? static_cast<unsigned long>(glfwGetX11Window(w)) : 0; }

// Adds states to a window that is not mapped yet. Written as a property the list is replaced as a whole,
// so the states set before (GLFW's "above" for a floating window) are read and kept; a window manager
// takes the list only when the window is mapped.
void add_states_before_mapping(GLFWwindow* w, std::initializer_list<const char*> names) {
  Display* dpy = glfwGetX11Display();
  if (!dpy || !w) return;
  const Window xw = glfwGetX11Window(w);
  const Atom state = XInternAtom(dpy, "_NET_WM_STATE", False);
  std::vector<Atom> atoms;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, xw, state, 0, 64, False, XA_ATOM, &type, &format, &count, &after, &data) == Success &&
      type == XA_ATOM && format == 32 && data) {
    const auto* held = reinterpret_cast<const unsigned long*>(data);
    atoms.assign(held, held + count);
  }
  if (data) XFree(data);
  for (const char* name : names) {
    const Atom a = XInternAtom(dpy, name, False);
    if (std::find(atoms.begin(), atoms.end(), a) == atoms.end()) atoms.push_back(a);
  }
  XChangeProperty(dpy, xw, state, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(atoms.data()),
                  static_cast<int>(atoms.size()));
  XFlush(dpy);
}

void set_window_type(GLFWwindow* w, const char* type_name) {
  Display* dpy = glfwGetX11Display();
  if (!dpy || !w) return;
  Atom type = XInternAtom(dpy, type_name, False);
  XChangeProperty(dpy, glfwGetX11Window(w), XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&type), 1);
}

void set_unmanaged(GLFWwindow* w) {
  Display* dpy = glfwGetX11Display();
  if (!dpy || !w) return;
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  XChangeWindowAttributes(dpy, glfwGetX11Window(w), CWOverrideRedirect, &attributes);
}

void set_icon(GLFWwindow* w, const std::optional<IconPixels>& icon) {
  if (!icon || icon->width == 0 || icon->height == 0) return;
  if (icon->rgba.size() < std::size_t{icon->width} * icon->height * 4) return;
  GLFWimage image{static_cast<int>(icon->width), static_cast<int>(icon->height),
                  const_cast<unsigned char*>(icon->rgba.data())};
  glfwSetWindowIcon(w, 1, &image);
}

// The desktop's pixels per point before a window exists.
float desktop_scale() {
  float x = 1.0f, y = 1.0f;
  if (GLFWmonitor* m = glfwGetPrimaryMonitor()) glfwGetMonitorContentScale(m, &x, &y);
  return std::clamp(std::max(x, y), 1.0f, 4.0f);
}

std::pair<int, int> to_pixels(std::pair<int, int> size, float scale) {
  return {static_cast<int>(std::lround(size.first * scale)), static_cast<int>(std::lround(size.second * scale))};
}

GLFWwindow* make_window(const WindowOptions& o, GLFWwindow* share) {
  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_DECORATED, o.decorated ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHint(GLFW_RESIZABLE, o.resizable ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHint(GLFW_FLOATING, o.always_on_top ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHint(GLFW_FOCUS_ON_SHOW, o.focus_on_show ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHint(GLFW_FOCUSED, o.focus_on_show ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  if (!o.wm_class.empty()) {
    glfwWindowHintString(GLFW_X11_CLASS_NAME, o.wm_class.c_str());
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, o.wm_class.c_str());
  }
  const float scale = o.size_in_points ? desktop_scale() : 1.0f;
  const auto [w, h] = to_pixels(o.inner_size, scale);
  GLFWwindow* win = glfwCreateWindow(std::max(1, w), std::max(1, h), o.title.c_str(), nullptr, share);
  capture::x11::install_error_handler();
  if (!win) return nullptr;
  if (o.min_inner_size) {
    const auto [mw, mh] = to_pixels(*o.min_inner_size, scale);
    glfwSetWindowSizeLimits(win, mw, mh, GLFW_DONT_CARE, GLFW_DONT_CARE);
  }
  if (o.position) glfwSetWindowPos(win, o.position->first, o.position->second);
  set_icon(win, o.icon);
  // All of these before the window is first mapped (it is made hidden): a window manager reads them then.
  if (o.unmanaged) set_unmanaged(win);
  if (o.tool) set_window_type(win, "_NET_WM_WINDOW_TYPE_UTILITY");
  if (!o.taskbar) add_states_before_mapping(win, {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"});
  return win;
}

// A new ImGui context on the shared atlas, with the main context's style and both backends bound to `w`.
ImGuiContext* make_context(GLFWwindow* w, const ImGuiStyle* style) {
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGuiContext* ctx = ImGui::CreateContext(g_loop->atlas);
  ImGui::SetCurrentContext(ctx);
  ImGui::GetIO().IniFilename = nullptr;
  ImGui::GetIO().LogFilename = nullptr;
  if (style) ImGui::GetStyle() = *style;
  glfwMakeContextCurrent(w);
  ImGui_ImplGlfw_InitForOpenGL(w, false);
  ImGui_ImplOpenGL3_Init("#version 330 core");
  ImGui::SetCurrentContext(previous);
  return ctx;
}

ImTextureID as_tex_id(GLuint name) { return reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(name)); }

void destroy_context(Slot& slot) {
  ImGuiContext* ctx = std::exchange(slot.imgui, nullptr);
  if (!ctx) return;
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(ctx);
  glfwMakeContextCurrent(slot.window);
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext(ctx);
  ImGui::SetCurrentContext(previous == ctx ? nullptr : previous);
  // A backend's shutdown may clear the shared atlas's texture id: give it the main one back.
  if (g_loop && g_loop->font_texture) g_loop->atlas->SetTexID(as_tex_id(g_loop->font_texture));
}

// Starts a frame in the current context. A secondary context's backend makes its own font texture on its
// first frame; it is dropped at once and the main one, which all contexts share, is drawn with instead.
// The interface is laid out in points: ImGui sees the window in points and the renderer draws each point
// as `scale` pixels, so the pointer is turned into points as well.
void begin_frame(bool first_secondary_frame, float scale) {
  ImGui_ImplOpenGL3_NewFrame();
  if (first_secondary_frame) {
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    g_loop->atlas->SetTexID(as_tex_id(g_loop->font_texture));
  }
  ImGui_ImplGlfw_NewFrame();
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(io.DisplaySize.x / scale, io.DisplaySize.y / scale);
  io.DisplayFramebufferScale = ImVec2(io.DisplayFramebufferScale.x * scale, io.DisplayFramebufferScale.y * scale);
  if (ImGui::IsMousePosValid(&io.MousePos)) io.MousePos = ImVec2(io.MousePos.x / scale, io.MousePos.y / scale);
  // Fonts are baked at points × the atlas's scale; the widgets' own text is wanted in points.
  io.FontGlobalScale = 1.0f / g_loop->font_scale;
  ImGui::NewFrame();
}

bool frame_lacks_glyphs();

void end_frame(Slot& slot, float r, float g, float b) {
  ImGui::Render();
  int fw = 0, fh = 0;
  glfwGetFramebufferSize(slot.window, &fw, &fh);
  glViewport(0, 0, fw, fh);
  glClearColor(r, g, b, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  if (frame_lacks_glyphs()) {
    g_loop->frames_pending = std::max(g_loop->frames_pending, 1);
    return;
  }
  glfwSwapBuffers(slot.window);
}

std::optional<std::string> fontconfig_file(const char* pattern_text, int* face = nullptr) {
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (!config) return std::nullopt;
  std::optional<std::string> found;
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(pattern_text));
  if (pattern) {
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    if (FcPattern* match = FcFontMatch(config, pattern, &result)) {
      FcChar8* file = nullptr;
      if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file) {
        found = reinterpret_cast<const char*>(file);
        int index = 0;
        if (face && FcPatternGetInteger(match, FC_INDEX, 0, &index) == FcResultMatch) *face = index;
      }
      FcPatternDestroy(match);
    }
    FcPatternDestroy(pattern);
  }
  FcConfigDestroy(config);
  return found;
}

// The file of a font family, only when fontconfig really has that family (not a substitute).
std::optional<std::string> family_file(const char* family, const char* wanted_file_part) {
  auto file = fontconfig_file(family);
  if (!file || file->find(wanted_file_part) == std::string::npos) return std::nullopt;
  return file;
}

// Bakes every face of the interface at the loop's scale: the sans family at each size (with the CJK face
// merged in for the characters met so far) and the monospace family at its sizes. Between frames only.
void bake_fonts(Loop& loop) {
  ImFontAtlas* atlas = loop.atlas;
  atlas->Clear();
  loop.fonts.clear();
  loop.mono = nullptr;
  static const std::optional<std::string> sans = family_file("DejaVu Sans:style=Book", "DejaVuSans.ttf");
  static const std::optional<std::string> mono = family_file("DejaVu Sans Mono:style=Book", "DejaVuSansMono.ttf");
  const float scale = loop.font_scale;
  auto add = [&](const std::optional<std::string>& file, const char* name, float points,
                 const ImWchar* ranges) -> ImFont* {
    ImFontConfig cfg;
    cfg.SizePixels = std::round(points * scale * 2.0f) / 2.0f;
    std::snprintf(cfg.Name, sizeof cfg.Name, "%s %.1f", name, static_cast<double>(points));
    ImFont* font = file ? atlas->AddFontFromFileTTF(file->c_str(), cfg.SizePixels, &cfg, ranges) : nullptr;
    return font ? font : atlas->AddFontDefault(&cfg);
  };
  for (float points : kSansPoints) {
    ImFont* font = add(sans, "DejaVuSans.ttf", points, loop.cjk ? loop.cjk->ranges->Data : kLatinRanges);
    if (loop.cjk && loop.cjk_file) {
      ImFontConfig cfg;
      cfg.MergeMode = true;
      cfg.DstFont = font;
      cfg.FontNo = loop.cjk_face;
      std::snprintf(cfg.Name, sizeof cfg.Name, "%s", std::filesystem::path(*loop.cjk_file).filename().c_str());
      atlas->AddFontFromFileTTF(loop.cjk_file->c_str(), std::round(points * scale * kCjkSizeRatio), &cfg,
                                loop.cjk->ranges->Data);
    }
    loop.fonts.push_back({points, false, font});
  }
  for (float points : kMonoPoints) {
    ImFont* font = add(mono, "DejaVuSansMono.ttf", points, atlas->GetGlyphRangesDefault());
    loop.fonts.push_back({points, true, font});
    if (points == 12.0f) loop.mono = font;
  }
  loop.fonts_stale = false;
}

// Bakes the atlas again when characters were met or the scale changed; between frames, main context current.
void rebuild_fonts_if_needed(Loop& loop) {
  if (loop.cjk && loop.cjk->dirty) {
    CjkGlyphs& glyphs = *loop.cjk;
    glyphs.dirty = false;
    auto ranges = std::make_unique<ImVector<ImWchar>>();
    glyphs.used.BuildRanges(ranges.get());
    glyphs.ranges = std::move(ranges);
    loop.fonts_stale = true;
  }
  if (!loop.fonts_stale) return;
  const auto started = std::chrono::steady_clock::now();
  bake_fonts(loop);
  if (loop.font_texture == 0) return;  // not built yet: the first frame builds it
  ImGui_ImplOpenGL3_DestroyFontsTexture();
  ImGui_ImplOpenGL3_CreateFontsTexture();
  loop.font_texture = static_cast<GLuint>(reinterpret_cast<std::intptr_t>(loop.atlas->TexID));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  log::debug("Quorin::theme", "字型重新烘焙",
             {log::field("ms", static_cast<std::int64_t>(ms.count())), log::field("atlas_width", loop.atlas->TexWidth),
              log::field("atlas_height", loop.atlas->TexHeight)});
}

// True when a frame drew text whose characters the atlas lacks: such a frame is not shown, and the next
// one, drawn after the atlas took them, follows at once.
bool frame_lacks_glyphs() { return g_loop && g_loop->cjk && g_loop->cjk->dirty; }

// The window's pixels per point as the desktop gives it (Xft.dpi on X11).
float content_scale(GLFWwindow* w) {
  float x = 1.0f, y = 1.0f;
  if (w) glfwGetWindowContentScale(w, &x, &y);
  return std::clamp(std::max(x, y), 1.0f, 4.0f);
}

// Follows the desktop's scale: a window sized in points keeps its size in points.
void follow_scale(Slot& slot, bool sized_in_points) {
  const float now = content_scale(slot.window);
  if (now == slot.scale) return;
  if (sized_in_points) {
    int w = 0, h = 0;
    glfwGetWindowSize(slot.window, &w, &h);
    const float k = now / slot.scale;
    glfwSetWindowSize(slot.window, static_cast<int>(std::lround(w * k)), static_cast<int>(std::lround(h * k)));
    if (slot.applied.min_inner_size) {
      glfwSetWindowSizeLimits(slot.window, static_cast<int>(std::lround(slot.applied.min_inner_size->first * now)),
                              static_cast<int>(std::lround(slot.applied.min_inner_size->second * now)),
                              GLFW_DONT_CARE, GLFW_DONT_CARE);
    }
  }
  slot.scale = now;
}

}  // namespace

// ---- GuiHandle ------------------------------------------------------------------------------------------

struct GuiHandle::State {
  std::mutex mu;
  bool alive = true;  // false once GLFW is gone
  bool close_requested = false;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

void GuiHandle::request_repaint() const { request_repaint_after(std::chrono::nanoseconds{0}); }

void GuiHandle::request_repaint_after(std::chrono::nanoseconds delay) const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (!state_->alive) return;
  const auto when = std::chrono::steady_clock::now() + delay;
  if (!state_->deadline || when < *state_->deadline) state_->deadline = when;
  glfwPostEmptyEvent();
}

void GuiHandle::request_close() const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (!state_->alive) return;
  state_->close_requested = true;
  glfwPostEmptyEvent();
}

// ---- Texture --------------------------------------------------------------------------------------------

Texture::Texture(Texture&& other) noexcept
    : id_(std::exchange(other.id_, 0)), width_(other.width_), height_(other.height_) {}

Texture& Texture::operator=(Texture&& other) noexcept {
  if (this != &other) {
    this->~Texture();
    id_ = std::exchange(other.id_, 0);
    width_ = other.width_;
    height_ = other.height_;
  }
  return *this;
}

Texture::~Texture() {
  if (id_ != 0 && g_loop) {
    const GLuint name = static_cast<GLuint>(id_);
    glDeleteTextures(1, &name);
  }
  id_ = 0;
}

std::optional<Texture> Texture::from_rgba(std::uint32_t width, std::uint32_t height,
                                          std::span<const std::uint8_t> rgba) {
  if (!g_loop || width == 0 || height == 0) return std::nullopt;
  if (rgba.size() / 4 / width < height) return std::nullopt;
  GLint previous = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
  GLuint name = 0;
  glGenTextures(1, &name);
  if (name == 0) return std::nullopt;
  glBindTexture(GL_TEXTURE_2D, name);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(width), static_cast<GLsizei>(height), 0, GL_RGBA,
               GL_UNSIGNED_BYTE, rgba.data());
  const bool failed = glGetError() != GL_NO_ERROR;
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
  if (failed) {
    glDeleteTextures(1, &name);
    return std::nullopt;
  }
  Texture t;
  t.id_ = name;
  t.width_ = width;
  t.height_ = height;
  return t;
}

// ---- Viewports ------------------------------------------------------------------------------------------

ViewportFrame show_viewport(std::string_view key, const WindowOptions& options,
                            const std::function<void(const ViewportFrame&)>& body) {
  ViewportFrame frame;
  if (!g_loop) return frame;
  auto it = g_loop->viewports.find(key);
  if (it == g_loop->viewports.end()) {
    auto slot = std::make_unique<Slot>();
    slot->window = make_window(options, g_loop->main.window);
    if (!slot->window) {
      glfwMakeContextCurrent(g_loop->main.window);
      log::warn("Quorin::app", "視窗建立失敗", {log::field("title", options.title)});
      return frame;
    }
    if (options.transient_for_main) {
      // Before the window is first mapped, when a window manager reads it.
      XSetTransientForHint(glfwGetX11Display(), x11_of(slot->window), x11_of(g_loop->main.window));
    }
    glfwSetWindowUserPointer(slot->window, slot.get());
    install_callbacks(slot->window);
    slot->scale = content_scale(slot->window);
    const ImGuiStyle main_style = ImGui::GetStyle();  // the main context is current during its update
    slot->imgui = make_context(slot->window, &main_style);
    glfwSwapInterval(0);
    slot->applied = options;
    it = g_loop->viewports.emplace(std::string(key), std::move(slot)).first;
    frame.created = true;
  }
  Slot& slot = *it->second;
  slot.shown = true;

  // Follow changes of title, position and size.
  if (options.title != slot.applied.title) glfwSetWindowTitle(slot.window, options.title.c_str());
  if (options.position && options.position != slot.applied.position) {
    glfwSetWindowPos(slot.window, options.position->first, options.position->second);
  }
  follow_scale(slot, options.size_in_points);
  if (!frame.created && options.inner_size != slot.applied.inner_size) {
    const auto [w, h] = to_pixels(options.inner_size, options.size_in_points ? slot.scale : 1.0f);
    glfwSetWindowSize(slot.window, std::max(1, w), std::max(1, h));
  }
  if (options.always_on_top != slot.applied.always_on_top) {
    glfwSetWindowAttrib(slot.window, GLFW_FLOATING, options.always_on_top ? GLFW_TRUE : GLFW_FALSE);
  }
  slot.applied = options;

  frame.native = slot.window;
  frame.x11_window = x11_of(slot.window);
  frame.pixels_per_point = slot.scale;
  frame.close_requested = glfwWindowShouldClose(slot.window) != 0;
  if (frame.close_requested) glfwSetWindowShouldClose(slot.window, GLFW_FALSE);

  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(slot.imgui);
  glfwMakeContextCurrent(slot.window);
  g_loop->atlas->SetTexID(as_tex_id(g_loop->font_texture));
  begin_frame(frame.created, slot.scale);
  body(frame);
  const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
  end_frame(slot, bg.x, bg.y, bg.z);
  slot.presses.clear();
  if (frame.created) glfwShowWindow(slot.window);
  ImGui::SetCurrentContext(previous);
  glfwMakeContextCurrent(g_loop->main.window);
  g_loop->atlas->SetTexID(as_tex_id(g_loop->font_texture));
  return frame;
}

std::vector<unsigned long> native_x11_windows() {
  std::vector<unsigned long> out;
  if (!g_loop) return out;
  out.push_back(x11_of(g_loop->main.window));
  for (const auto& [key, slot] : g_loop->viewports) out.push_back(x11_of(slot->window));
  return out;
}

std::vector<KeyStroke> frame_key_presses() {
  if (!g_loop) return {};
  ImGuiContext* current = ImGui::GetCurrentContext();
  if (current == g_loop->main.imgui) return g_loop->main.presses;
  for (const auto& [key, slot] : g_loop->viewports) {
    if (slot->imgui == current) return slot->presses;
  }
  return {};
}

void* x11_display() { return g_loop ? static_cast<void*>(glfwGetX11Display()) : nullptr; }

ImFont* mono_font() { return g_loop ? g_loop->mono : nullptr; }

ImFont* font_at(float points, bool mono) {
  if (!g_loop || g_loop->fonts.empty()) {
    if (!ImGui::GetCurrentContext()) return nullptr;
    return ImGui::GetFont() ? ImGui::GetFont() : ImGui::GetDefaultFont();  // outside a frame too
  }
  ImFont* best = nullptr;
  float best_gap = FLT_MAX;
  for (const SizedFont& f : g_loop->fonts) {
    const float gap = std::fabs(f.points - points);
    if (f.mono == mono && gap < best_gap) {
      best = f.font;
      best_gap = gap;
    }
  }
  return best;
}

std::optional<std::string> install_cjk_font(const std::vector<std::string_view>& texts) {
  if (!g_loop) return std::nullopt;
  int face = 0;
  auto file = fontconfig_file("Noto Sans CJK TC:style=Regular", &face);
  if (!file || file->find("NotoSansCJK") == std::string::npos) return std::nullopt;
  std::error_code ec;
  if (std::filesystem::file_size(*file, ec) == 0 || ec) return std::nullopt;

  CjkGlyphs& glyphs = g_loop->cjk.emplace();
  glyphs.used.AddRanges(kLatinRanges);
  for (auto text : texts) glyphs.used.AddText(text.data(), text.data() + text.size());
  glyphs.ranges = std::make_unique<ImVector<ImWchar>>();
  glyphs.used.BuildRanges(glyphs.ranges.get());
  g_loop->cjk_file = *file;
  g_loop->cjk_face = face;
  g_loop->fonts_stale = true;
  return std::filesystem::path(*file).filename().string();
}

void add_glyph_texts(const std::vector<std::string_view>& texts) {
  for (auto text : texts) add_glyph_text(text);
}

void add_glyph_text(std::string_view text) {
  if (!g_loop || !g_loop->cjk) return;
  CjkGlyphs& glyphs = *g_loop->cjk;
  {
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
      unsigned int c = 0;
      const int n = ImTextCharFromUtf8(&c, p, end);
      if (n <= 0) break;
      p += n;
      if (c >= 0x80 && c <= IM_UNICODE_CODEPOINT_MAX && !in_latin_ranges(c) && !glyphs.used.GetBit(c)) {
        glyphs.used.AddChar(static_cast<ImWchar>(c));
        glyphs.dirty = true;
      }
    }
  }
}

// ---- The loop -------------------------------------------------------------------------------------------

std::optional<std::string> run(const MainOptions& options,
                               const std::function<std::unique_ptr<Application>(GuiHandle)>& create) {
  glfwSetErrorCallback([](int code, const char* text) {
    log::warn("Quorin", "GLFW", {log::field("code", code), log::field("error", text ? text : "")});
  });
  wm_check::drop_stale_marker();
  if (!glfwInit()) {
    const char* text = nullptr;
    glfwGetError(&text);
    return std::string("GLFW could not start: ") + (text ? text : "no display");
  }

  Loop loop;
  loop.state = std::make_shared<GuiHandle::State>();
  loop.atlas = new ImFontAtlas();
  loop.atlas->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  g_loop = &loop;

  auto teardown = [&]() {
    {
      std::lock_guard lock(loop.state->mu);
      loop.state->alive = false;
    }
    for (auto& [key, slot] : loop.viewports) {
      destroy_context(*slot);
      glfwDestroyWindow(slot->window);
    }
    loop.viewports.clear();
    if (loop.main.window) {
      destroy_context(loop.main);
      glfwDestroyWindow(loop.main.window);
    }
    g_loop = nullptr;
    delete loop.atlas;
    glfwTerminate();
  };

  loop.main.window = make_window(options.window, nullptr);
  if (!loop.main.window) {
    const char* text = nullptr;
    glfwGetError(&text);
    std::string error = std::string("the main window could not be made: ") + (text ? text : "unknown error");
    teardown();
    return error;
  }
  glfwSetWindowUserPointer(loop.main.window, &loop.main);
  install_callbacks(loop.main.window);
  glfwMakeContextCurrent(loop.main.window);
  glfwSwapInterval(options.swap_interval);
  loop.main.scale = content_scale(loop.main.window);
  loop.font_scale = loop.main.scale;
  bake_fonts(loop);
  loop.main.imgui = make_context(loop.main.window, nullptr);
  ImGui::SetCurrentContext(loop.main.imgui);
  glfwShowWindow(loop.main.window);

  std::unique_ptr<Application> app = create(GuiHandle(loop.state));

  bool exiting = false;
  while (true) {
    {
      std::lock_guard lock(loop.state->mu);
      if (loop.state->close_requested) glfwSetWindowShouldClose(loop.main.window, GLFW_TRUE);
    }
    if (glfwWindowShouldClose(loop.main.window) && !exiting) {
      exiting = true;
      app->on_exit();
      break;
    }
    // Wait for input, a repaint request, or the earliest requested frame time.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    {
      std::lock_guard lock(loop.state->mu);
      deadline = loop.state->deadline;
    }
    const auto now = std::chrono::steady_clock::now();
    if (loop.frames_pending > 0 || (deadline && *deadline <= now)) {
      glfwPollEvents();
    } else if (deadline) {
      glfwWaitEventsTimeout(std::chrono::duration<double>(*deadline - now).count());
    } else {
      glfwWaitEvents();
    }
    if (glfwWindowShouldClose(loop.main.window)) continue;
    {
      std::lock_guard lock(loop.state->mu);
      if (loop.state->deadline && *loop.state->deadline <= std::chrono::steady_clock::now()) {
        loop.state->deadline.reset();
        loop.frames_pending = std::max(loop.frames_pending, 1);
      }
    }
    if (loop.frames_pending <= 0) continue;
    --loop.frames_pending;

    for (auto& [key, slot] : loop.viewports) slot->shown = false;
    ImGui::SetCurrentContext(loop.main.imgui);
    glfwMakeContextCurrent(loop.main.window);
    follow_scale(loop.main, options.window.size_in_points);
    if (loop.main.scale != loop.font_scale) {
      loop.font_scale = loop.main.scale;
      loop.fonts_stale = true;
    }
    rebuild_fonts_if_needed(loop);
    const auto frame_start = std::chrono::steady_clock::now();
    begin_frame(false, loop.main.scale);
    if (loop.font_texture == 0) {
      loop.font_texture = static_cast<GLuint>(reinterpret_cast<std::intptr_t>(loop.atlas->TexID));
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - frame_start);
      log::debug("Quorin::theme", "字型首次烘焙", {log::field("ms", static_cast<std::int64_t>(ms.count()))});
    }
    app->update();
    ImGui::SetCurrentContext(loop.main.imgui);
    glfwMakeContextCurrent(loop.main.window);
    const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    end_frame(loop.main, bg.x, bg.y, bg.z);
    loop.main.presses.clear();

    // Viewports not shown in this frame close.
    for (auto it = loop.viewports.begin(); it != loop.viewports.end();) {
      if (!it->second->shown) {
        destroy_context(*it->second);
        glfwDestroyWindow(it->second->window);
        glfwMakeContextCurrent(loop.main.window);
        ImGui::SetCurrentContext(loop.main.imgui);
        it = loop.viewports.erase(it);
        note_input();
      } else {
        ++it;
      }
    }
  }
  glfwMakeContextCurrent(loop.main.window);
  ImGui::SetCurrentContext(loop.main.imgui);
  app.reset();
  teardown();
  return std::nullopt;
}

}  // namespace qor::ui::window
