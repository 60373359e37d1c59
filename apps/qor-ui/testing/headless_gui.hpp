#pragma once
// Test helper: a Dear ImGui context without a window system, driven frame by frame with a scripted
// pointer, and a way to find where an item sits.

#include <functional>
#include <optional>

#include "qor-ui/widgets/theme.hpp"

namespace qor::ui::testing {

// An ImGui context without a window system: frames are run by hand with a scripted pointer.
class HeadlessGui {
 public:
  // `origin`: where the body starts drawing; none keeps the window's own start.
  explicit HeadlessGui(std::optional<ImVec2> origin = ImVec2(100, 100)) : origin_(origin) {
    ctx_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(800, 600);
    io.DeltaTime = 1.0f / 60.0f;
    io.IniFilename = nullptr;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  }
  HeadlessGui(const HeadlessGui&) = delete;
  HeadlessGui& operator=(const HeadlessGui&) = delete;
  ~HeadlessGui() { ImGui::DestroyContext(ctx_); }

  // Runs one frame with the pointer at `pointer` and the primary button `down`; `body` starts at the origin.
  void frame(ImVec2 pointer, bool down, const std::function<void()>& body) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = pointer;
    io.MouseDown[0] = down;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::Begin("test", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
    if (origin_) ImGui::SetCursorScreenPos(*origin_);
    body();
    draw_list_ = ImGui::GetWindowDrawList();
    ImGui::End();
    ImGui::Render();
  }

  // Press and release at `pointer` over three frames (hover, press, release).
  void click(ImVec2 pointer, const std::function<void()>& body) {
    frame(pointer, false, body);
    frame(pointer, true, body);
    frame(pointer, false, body);
  }

  ImDrawList* last_draw_list() const { return draw_list_; }

  // An item's ID as computed inside the test window.
  ImGuiID item_id(const std::function<ImGuiID()>& id_in_window) {
    ImGuiID id = 0;
    frame(ImVec2(-1, -1), false, [&] { id = id_in_window(); });
    return id;
  }

  // The first point of a grid over `area` where `body` draws the item `id` under the pointer.
  std::optional<ImVec2> locate(ImGuiID id, ImRect area, float step, const std::function<void()>& body) {
    for (float y = area.Min.y; y < area.Max.y; y += step) {
      for (float x = area.Min.x; x < area.Max.x; x += step) {
        frame(ImVec2(x, y), false, body);
        if (GImGui->HoveredId == id) return ImVec2(x, y);
      }
    }
    return std::nullopt;
  }

 private:
  ImGuiContext* ctx_ = nullptr;
  std::optional<ImVec2> origin_ = ImVec2(100, 100);
  ImDrawList* draw_list_ = nullptr;
};

}  // namespace qor::ui::testing
