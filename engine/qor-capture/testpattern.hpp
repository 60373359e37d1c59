#pragma once
// A source that captures nothing: a moving synthetic picture, drawn on the CPU at a fixed frame rate.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "qor-capture/source.hpp"
#include "qor-capture/surface.hpp"
#include "qor-core/clock.hpp"

namespace qor::capture::testpattern {

class TestPattern final : public source::CaptureSource {
 public:
  // Width and height are rounded down to even; below 2 is refused. `fps` is limited to 1..480.
  static core::Result<TestPattern> create(surface::DevicePtr device, std::uint32_t width, std::uint32_t height,
                                          double fps, core::clock::Clock& clock = core::clock::system_clock());

  const std::string& name() const override { return label_; }
  core::Luid adapter_luid() const override { return adapter_luid_; }
  // Frames are due at steps of the interval; after a stall the late frame comes at once and the
  // steps restart from it, so missed frames are never produced in a burst.
  core::Result<std::optional<source::CapturedFrame>> next_frame(std::chrono::nanoseconds timeout) override;
  void stop() override { stopped_ = true; }

  std::chrono::nanoseconds interval() const { return interval_; }
  core::Size size() const { return {width_, height_}; }

 private:
  TestPattern() = default;

  std::array<surface::BgraTexture, 3> textures_;
  std::string label_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  core::Luid adapter_luid_;
  std::chrono::nanoseconds interval_{};
  std::int64_t next_due_ns_ = 0;
  surface::DevicePtr device_;
  core::clock::Clock* clock_ = nullptr;
  std::uint32_t ring_index_ = 0;
  std::uint64_t frame_count_ = 0;
  bool stopped_ = false;
};

// Draws frame `n` of a width × height pattern (both even, at least 2) into `texture`.
void draw(surface::BgraTexture& texture, std::uint64_t n);

}  // namespace qor::capture::testpattern
