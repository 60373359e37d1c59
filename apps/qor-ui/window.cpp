#include "qor-ui/window.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <initializer_list>
#include <map>
#include <mutex>
#include <utility>

#include <fontconfig/fontconfig.h>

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

constexpr float kFontPixels = 15.0f;
// Frames run after any input, so hover and click state settles without further events.
constexpr int kFramesAfterInput = 3;

// One native window with its own ImGui context.
struct Slot {
  GLFWwindow* window = nullptr;
  ImGuiContext* imgui = nullptr;
  bool shown = false;  // shown in the current frame (viewports)
  WindowOptions applied;
  std::vector<KeyStroke> presses;  // since the window's previous frame
};

// The CJK fallback font's glyph set, which grows with the texts the program meets.
struct CjkGlyphs {
  ImFontGlyphRangesBuilder used;
  std::unique_ptr<ImVector<ImWchar>> ranges;  // what the atlas was given
  bool dirty = false;                         // `used` holds characters the atlas lacks
};

struct Loop {
  std::shared_ptr<GuiHandle::State> state;
  std::optional<CjkGlyphs> cjk;
  ImFontAtlas* atlas = nullptr;
  ImFont* mono = nullptr;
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
  const int w = std::max(1, o.inner_size.first);
  const int h = std::max(1, o.inner_size.second);
  GLFWwindow* win = glfwCreateWindow(w, h, o.title.c_str(), nullptr, share);
  if (!win) return nullptr;
  if (o.min_inner_size) {
    glfwSetWindowSizeLimits(win, o.min_inner_size->first, o.min_inner_size->second, GLFW_DONT_CARE,
                            GLFW_DONT_CARE);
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
void begin_frame(bool first_secondary_frame) {
  ImGui_ImplOpenGL3_NewFrame();
  if (first_secondary_frame) {
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    g_loop->atlas->SetTexID(as_tex_id(g_loop->font_texture));
  }
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
}

void end_frame(Slot& slot, float r, float g, float b) {
  ImGui::Render();
  int fw = 0, fh = 0;
  glfwGetFramebufferSize(slot.window, &fw, &fh);
  glViewport(0, 0, fw, fh);
  glClearColor(r, g, b, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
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

void load_base_fonts(ImFontAtlas* atlas, ImFont** mono) {
  ImFontConfig cfg;
  cfg.OversampleH = 2;
  if (auto sans = family_file("DejaVu Sans:style=Book", "DejaVuSans.ttf")) {
    static const ImWchar latin[] = {0x0020, 0x024F, 0x2000, 0x206F, 0x2190, 0x21FF, 0x2200, 0x22FF, 0x25A0,
                                    0x25FF, 0x2600, 0x26FF, 0};
    std::snprintf(cfg.Name, sizeof cfg.Name, "%s", "DejaVuSans.ttf");
    if (!atlas->AddFontFromFileTTF(sans->c_str(), kFontPixels, &cfg, latin)) atlas->AddFontDefault();
  } else {
    atlas->AddFontDefault();
  }
  ImFontConfig mono_cfg;
  if (auto m = family_file("DejaVu Sans Mono:style=Book", "DejaVuSansMono.ttf")) {
    std::snprintf(mono_cfg.Name, sizeof mono_cfg.Name, "%s", "DejaVuSansMono.ttf");
    *mono = atlas->AddFontFromFileTTF(m->c_str(), kFontPixels, &mono_cfg, atlas->GetGlyphRangesDefault());
  }
  if (!*mono) *mono = atlas->AddFontDefault();
}

// Gives the CJK font the characters met since the atlas was built; between frames, main context current.
void rebuild_fonts_if_needed(Loop& loop) {
  if (!loop.cjk || !loop.cjk->dirty) return;
  CjkGlyphs& glyphs = *loop.cjk;
  glyphs.dirty = false;
  auto ranges = std::make_unique<ImVector<ImWchar>>();
  glyphs.used.BuildRanges(ranges.get());
  for (ImFontConfig& cfg : loop.atlas->ConfigData) {
    if (cfg.GlyphRanges == glyphs.ranges->Data) cfg.GlyphRanges = ranges->Data;
  }
  glyphs.ranges = std::move(ranges);
  if (loop.font_texture == 0) return;  // not built yet: the first build takes the new set
  ImGui_ImplOpenGL3_DestroyFontsTexture();
  loop.atlas->ClearTexData();
  ImGui_ImplOpenGL3_CreateFontsTexture();
  loop.font_texture = static_cast<GLuint>(reinterpret_cast<std::intptr_t>(loop.atlas->TexID));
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
    glfwSetWindowUserPointer(slot->window, slot.get());
    install_callbacks(slot->window);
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
  if (!frame.created && options.inner_size != slot.applied.inner_size) {
    glfwSetWindowSize(slot.window, std::max(1, options.inner_size.first), std::max(1, options.inner_size.second));
  }
  if (options.always_on_top != slot.applied.always_on_top) {
    glfwSetWindowAttrib(slot.window, GLFW_FLOATING, options.always_on_top ? GLFW_TRUE : GLFW_FALSE);
  }
  slot.applied = options;

  frame.native = slot.window;
  frame.x11_window = x11_of(slot.window);
  frame.pixels_per_point = 1.0f;
  frame.close_requested = glfwWindowShouldClose(slot.window) != 0;
  if (frame.close_requested) glfwSetWindowShouldClose(slot.window, GLFW_FALSE);

  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(slot.imgui);
  glfwMakeContextCurrent(slot.window);
  g_loop->atlas->SetTexID(as_tex_id(g_loop->font_texture));
  begin_frame(frame.created);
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

std::optional<std::string> install_cjk_font(const std::vector<std::string_view>& texts) {
  if (!g_loop) return std::nullopt;
  int face = 0;
  auto file = fontconfig_file("Noto Sans CJK TC:style=Regular", &face);
  if (!file || file->find("NotoSansCJK") == std::string::npos) return std::nullopt;
  std::error_code ec;
  if (std::filesystem::file_size(*file, ec) == 0 || ec) return std::nullopt;

  CjkGlyphs& glyphs = g_loop->cjk.emplace();
  for (auto text : texts) glyphs.used.AddText(text.data(), text.data() + text.size());
  // Full-width forms and CJK punctuation appear in composed messages.
  static const ImWchar extra[] = {0x3000, 0x303F, 0xFF00, 0xFFEF, 0};
  glyphs.used.AddRanges(extra);
  glyphs.ranges = std::make_unique<ImVector<ImWchar>>();
  glyphs.used.BuildRanges(glyphs.ranges.get());

  const auto name = std::filesystem::path(*file).filename().string();
  bool added = false;
  for (ImFont* dst : {g_loop->atlas->Fonts.Size > 0 ? g_loop->atlas->Fonts[0] : nullptr, g_loop->mono}) {
    if (!dst) continue;
    ImFontConfig cfg;
    cfg.MergeMode = true;
    cfg.DstFont = dst;
    cfg.FontNo = face;
    std::snprintf(cfg.Name, sizeof cfg.Name, "%s", name.c_str());
    if (g_loop->atlas->AddFontFromFileTTF(file->c_str(), kFontPixels, &cfg, glyphs.ranges->Data)) added = true;
    if (dst == g_loop->mono) break;
  }
  if (!added) {
    g_loop->cjk.reset();
    return std::nullopt;
  }
  return name;
}

void add_glyph_texts(const std::vector<std::string_view>& texts) {
  if (!g_loop || !g_loop->cjk) return;
  CjkGlyphs& glyphs = *g_loop->cjk;
  for (auto text : texts) {
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
      unsigned int c = 0;
      const int n = ImTextCharFromUtf8(&c, p, end);
      if (n <= 0) break;
      p += n;
      if (c >= 0x80 && c <= IM_UNICODE_CODEPOINT_MAX && !glyphs.used.GetBit(c)) {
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
  load_base_fonts(loop.atlas, &loop.mono);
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
    rebuild_fonts_if_needed(loop);
    begin_frame(false);
    if (loop.font_texture == 0) {
      loop.font_texture = static_cast<GLuint>(reinterpret_cast<std::intptr_t>(loop.atlas->TexID));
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
