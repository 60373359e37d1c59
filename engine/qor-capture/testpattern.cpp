/*
 * Draws a moving synthetic picture and paces it as a capture source. create() prepares a ring of
 * three textures and makes the first frame due at once; next_frame() waits on the given clock,
 * draws into the next texture and moves the due time on. Due times are in nanoseconds while the
 * clock counts units of 100 ns, so readings and wake instants are converted. A returned frame
 * shares memory with the ring, and the third frame after it draws over that memory.
 */
#include "qor-capture/testpattern.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace qor::capture::testpattern {
namespace {

constexpr std::int64_t kNsPer100ns = 100;

// Blue sits in the lowest byte, so on a little-endian machine store() writes B, G, R, A. The masks
// let callers pass larger values: 258 becomes 2.
std::uint32_t pack(std::uint32_t b, std::uint32_t g, std::uint32_t r) {
  return (b & 0xFF) | (g & 0xFF) << 8 | (r & 0xFF) << 16 | 0xFF000000u;
}

void store(std::uint8_t* row, std::uint64_t x, std::uint32_t pixel) { std::memcpy(row + x * 4, &pixel, 4); }

std::chrono::nanoseconds interval_for(double fps) {
  // A rate that is not a number counts as the slowest one.
  const double rate = !(fps >= 1.0) ? 1.0 : std::min(fps, 480.0);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::nearbyint(1e9 / rate)));
}

}  // namespace

void draw(surface::BgraTexture& texture, std::uint64_t n) {
  const std::uint64_t w = texture.width;
  const std::uint64_t h = texture.height;
  // The bar moves 8 pixels a frame and is cut at the right edge: at width 1280, frame 159 starts
  // it at 1272 and ends it at 1280, not 1336. A width of zero would divide by zero.
  const std::uint64_t bar_x = (8 * n) % w;
  const std::uint64_t bar_end = std::min(bar_x + std::max<std::uint64_t>(w / 20, 4), w);
  const std::uint64_t corner_x = 3 * w / 4;
  const std::uint64_t corner_y = 3 * h / 4;
  const std::uint32_t red = static_cast<std::uint32_t>(3 * n);

  std::vector<std::uint32_t> gradient(w);
  for (std::uint64_t x = 0; x < w; ++x) gradient[x] = static_cast<std::uint32_t>(255 * x / w);

  for (std::uint64_t y = 0; y < h; ++y) {
    std::uint8_t* row = texture.row(static_cast<std::uint32_t>(y));
    const std::uint32_t green = static_cast<std::uint32_t>(255 * y / h);
    for (std::uint64_t x = 0; x < w; ++x) store(row, x, pack(gradient[x], green, red));
    // Later writes win: the bar covers the gradient, and the corner block covers the bar where
    // they meet.
    for (std::uint64_t x = bar_x; x < bar_end; ++x) store(row, x, 0xFFFFFFFFu);
    if (y > corner_y) {
      for (std::uint64_t x = corner_x + 1; x < w; ++x) {
        const std::uint32_t v = static_cast<std::uint32_t>((7 * x) ^ (13 * y) ^ n) & 0xFF;
        store(row, x, pack(v, 5 * v, v + 97));
      }
    }
  }
}

core::Result<TestPattern> TestPattern::create(surface::DevicePtr device, std::uint32_t width, std::uint32_t height,
                                              double fps, core::clock::Clock& clock) {
  if (width < 2 || height < 2) return core::fail(core::EngineError::bad_config("測試圖樣尺寸不能為零"));
  // 1281 becomes 1280. The check for sizes below 2 comes first, so clearing the low bit cannot
  // give zero.
  width &= ~1u;
  height &= ~1u;
  TestPattern p;
  for (auto& t : p.textures_) {
    auto texture = surface::create_dynamic_bgra_texture(*device, width, height);
    if (!texture) return core::fail(texture.error());
    t = std::move(*texture);
  }
  p.label_ = fmt::format("測試圖樣 ({})", core::Size{width, height});
  p.width_ = width;
  p.height_ = height;
  p.adapter_luid_ = device->luid;
  if (auto freq = core::clock::counter_frequency(); !freq) return core::fail(freq.error());
  p.interval_ = interval_for(fps);
  p.clock_ = &clock;
  p.next_due_ns_ = clock.now_100ns() * kNsPer100ns;
  // Moved last, because the textures and the LUID above still need `device`.
  p.device_ = std::move(device);
  return p;
}

core::Result<std::optional<source::CapturedFrame>> TestPattern::next_frame(std::chrono::nanoseconds timeout) {
  if (stopped_) return core::fail(core::EngineError::closed());
  std::int64_t now = clock_->now_100ns() * kNsPer100ns;
  if (now < next_due_ns_) {
    const std::int64_t limit = now + std::max<std::int64_t>(timeout.count(), 0);
    // Round the due instant up and a shorter limit down, so neither oversleeps a frame nor wakes early.
    const std::int64_t wake = limit >= next_due_ns_ ? (next_due_ns_ + kNsPer100ns - 1) / kNsPer100ns
                                                    : limit / kNsPer100ns;
    clock_->sleep_until_100ns(wake);
    now = clock_->now_100ns() * kNsPer100ns;
    // Nothing has changed yet, so the next call waits for this same frame.
    if (now < next_due_ns_) return std::nullopt;
  }

  surface::BgraTexture& texture = textures_[ring_index_];
  draw(texture, frame_count_);
  ring_index_ = (ring_index_ + 1) % textures_.size();

  source::CapturedFrame frame;
  frame.texture = texture;
  frame.width = width_;
  frame.height = height_;
  frame.time = clock_->now_100ns();
  ++frame_count_;

  // Stepping from the old due time, not from now, keeps small delays from adding up. At 10 ms
  // steps, a frame due at 10 and finished at 55 would next be due at 20, which has passed, so 55
  // is used.
  next_due_ns_ += interval_.count();
  now = clock_->now_100ns() * kNsPer100ns;
  if (next_due_ns_ < now) next_due_ns_ = now;
  return frame;
}

}  // namespace qor::capture::testpattern
