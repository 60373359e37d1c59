/*
 * Turns device frames of several pixel layouts into opaque BGRA pictures and passes the newest one
 * from a reader thread to a consumer. Camera::open picks a device, spawns the reader and waits for
 * its one report: a picture format or an error. After a good report the reader loops over read,
 * convert and store until it is told to stop, the device fails or the stream ends. Both sides
 * share one Shared object: a one-picture slot under slot_mutex, the opening handshake under
 * report_mutex, and an atomic stop flag. The shared_ptr lets a reader outlive an opener that gave
 * up on it.
 */
#include "qor-capture/camera/camera.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>
#include <libyuv.h>

#include "qor-capture/camera/camera_v4l2.hpp"
#include "qor-capture/camera/cameras.hpp"
#include "qor-core/log.hpp"

namespace qor::capture::camera {
namespace {

constexpr std::string_view kLog = "qor_capture::camera";
// Pictures and source planes stay below this many bytes so libyuv's int arithmetic cannot overflow.
constexpr std::uint64_t kMaxPlaneBytes = std::uint64_t{1} << 30;

// Zero marks a code that is not packed; the callers branch on it to tell packed layouts from those
// with separate chroma or compressed data.
std::uint64_t packed_bytes_per_pixel(std::uint32_t code) {
  switch (code) {
    case kYuyv:
    case kUyvy: return 2;
    case kRgb3:
    case kBgr3: return 3;
    case kXr24: return 4;
    default: return 0;
  }
}

std::uint64_t row_bytes(const FrameFormat& f) {
  if (const auto bpp = packed_bytes_per_pixel(f.fourcc)) return std::uint64_t{f.width} * bpp;
  return (std::uint64_t{f.width} + 1) & ~std::uint64_t{1};  // a luma row, evened for the chroma pairs
}

// The real distance between rows; a stride shorter than a row (or none) means rows are packed.
std::uint64_t effective_stride(const FrameFormat& f) {
  // Widened to 64 bits before the negation, because the most negative 32-bit stride has no
  // positive 32-bit counterpart.
  const std::uint64_t given = f.stride < 0 ? std::uint64_t(-std::int64_t{f.stride}) : std::uint64_t(f.stride);
  return std::max(given, row_bytes(f));
}

// Rows 0..n-1 of `count` rows of `bytes` each, `stride` apart from `base`, that lie wholly within `usable`.
std::uint64_t rows_within(std::uint64_t usable, std::uint64_t base, std::uint64_t stride, std::uint64_t bytes,
                          std::uint64_t count) {
  // Tested first because the unsigned subtraction below would wrap. The division needs a nonzero
  // stride, which holds once the width is nonzero.
  if (usable < base + bytes) return 0;
  // The last row needs its own bytes but not the padding after it. With 40 usable bytes, base 0
  // and stride and row of 16, (40 - 16) / 16 + 1 gives 2 rows.
  return std::min(count, (usable - base - bytes) / stride + 1);
}

// How many leading source rows can be converted from `usable` bytes.
std::uint64_t complete_rows(const FrameFormat& f, std::uint64_t stride, std::uint64_t usable) {
  const std::uint64_t h = f.height;
  const std::uint64_t luma = rows_within(usable, 0, stride, row_bytes(f), h);
  if (packed_bytes_per_pixel(f.fourcc) != 0) return luma;
  const std::uint64_t chroma_rows = (h + 1) / 2;
  std::uint64_t chroma = 0;
  if (f.fourcc == kNv12) {
    chroma = rows_within(usable, stride * h, stride, row_bytes(f), chroma_rows);
  } else {  // YU12: the V plane follows the U plane, so it is the one a short buffer cuts
    const std::uint64_t cs = (stride + 1) / 2;
    chroma = rows_within(usable, stride * h + cs * chroma_rows, cs, (std::uint64_t{f.width} + 1) / 2, chroma_rows);
  }
  // One chroma row serves two luma rows, so the scarcer plane decides. An odd height of 5 has 3
  // chroma rows, which would give 6; the minimum cuts that back to 5.
  return std::min({luma, chroma * 2, h});
}

}  // namespace

bool is_supported_fourcc(std::uint32_t code) {
  return packed_bytes_per_pixel(code) != 0 || code == kNv12 || code == kYu12 || code == kMjpg;
}

bool convert_frame(const FrameFormat& f, std::span<const std::uint8_t> data, std::vector<std::uint8_t>& picture) {
  const std::uint64_t pitch = std::uint64_t{f.width} * 4;
  // Cleared before anything can fail, so rows the data lacks come out black and the caller's old
  // contents are gone even when the result is false.
  picture.assign(pitch * f.height, 0);
  if (!is_supported_fourcc(f.fourcc) || picture.empty()) return false;
  const int w = static_cast<int>(f.width);
  const int h = static_cast<int>(f.height);

  int rc = 0;
  if (f.fourcc == kMjpg) {
    // The announced size is passed as both source and crop size, and a JPEG of another size fails.
    // The stride plays no part here.
    rc = libyuv::ConvertToARGB(data.data(), data.size(), picture.data(), static_cast<int>(pitch), 0, 0, w, h, w, h,
                               libyuv::kRotate0, libyuv::FOURCC_MJPG);
  } else {
    const std::uint64_t stride = effective_stride(f);
    // libyuv gets this count instead of the full height, which keeps its reads inside the
    // delivered bytes.
    const int rows = static_cast<int>(complete_rows(f, stride, data.size()));
    // A raw frame too short for one row still succeeds as a black picture; libyuv itself reports
    // an error for a height of zero.
    if (rows == 0) {
      rc = 0;
    } else {
      // Bottom-up storage: source row i becomes picture row height − 1 − i.
      const bool flip = f.stride < 0;
      // When flipped, writing starts at the last picture row and steps upwards. If only 2 of 3
      // rows arrived, they fill rows 2 and 1 and row 0 stays black.
      std::uint8_t* dst = picture.data() + (flip ? (f.height - 1) * pitch : 0);
      const int dst_stride = flip ? -static_cast<int>(pitch) : static_cast<int>(pitch);
      const std::uint8_t* src = data.data();
      const int s = static_cast<int>(stride);
      switch (f.fourcc) {
        case kYuyv: rc = libyuv::YUY2ToARGB(src, s, dst, dst_stride, w, rows); break;
        case kUyvy: rc = libyuv::UYVYToARGB(src, s, dst, dst_stride, w, rows); break;
        // libyuv's RAW has the bytes R, G, B in memory and its RGB24 has B, G, R, hence the
        // crossed-looking names in these two cases.
        case kRgb3: rc = libyuv::RAWToARGB(src, s, dst, dst_stride, w, rows); break;
        case kBgr3: rc = libyuv::RGB24ToARGB(src, s, dst, dst_stride, w, rows); break;
        case kXr24: rc = libyuv::ARGBCopy(src, s, dst, dst_stride, w, rows); break;
        case kNv12: {
          // Chroma offsets use the announced height, not the rows available: a cut frame keeps the
          // plane positions of a whole one. The YU12 case does the same.
          const std::uint8_t* uv = src + stride * f.height;
          rc = libyuv::NV12ToARGB(src, s, uv, s, dst, dst_stride, w, rows);
          break;
        }
        case kYu12: {
          const std::uint64_t cs = (stride + 1) / 2;
          const std::uint8_t* u = src + stride * f.height;
          const std::uint8_t* v = u + cs * ((std::uint64_t{f.height} + 1) / 2);
          rc = libyuv::I420ToARGB(src, s, u, static_cast<int>(cs), v, static_cast<int>(cs), dst, dst_stride, w,
                                  rows);
          break;
        }
        default: return false;
      }
    }
  }
  if (rc != 0) return false;
  // Covers the black rows, which were cleared to alpha 0, and the unused fourth byte that ARGBCopy
  // carried over from XR24.
  for (std::size_t i = 3; i < picture.size(); i += 4) picture[i] = 255;
  return true;
}

namespace {

core::Status check_format(const FrameFormat& f) {
  if (f.width == 0 || f.height == 0) return core::fail(core::EngineError::other("攝影機回報的畫面尺寸是零"));
  const std::uint64_t picture = std::uint64_t{f.width} * f.height * 4;
  // Checked apart from the picture because a device may announce a stride far wider than its rows.
  const std::uint64_t plane = effective_stride(f) * f.height;
  if (picture > kMaxPlaneBytes || plane > kMaxPlaneBytes) {
    return core::fail(
        core::EngineError::other(fmt::format("攝影機回報的畫面尺寸過大：{}", core::Size{f.width, f.height})));
  }
  return {};
}

core::EngineError no_response() { return core::EngineError::other("攝影機十秒內沒有回應"); }

}  // namespace

// No code here holds both mutexes at once, so they need no locking order between them.
struct Camera::Shared {
  std::mutex slot_mutex;
  std::optional<std::vector<std::uint8_t>> latest;
  std::atomic<bool> stop{false};

  // The reader's one report to the opener, and whether the opener is still there to see it.
  std::mutex report_mutex;
  std::condition_variable report_cv;
  std::optional<core::Result<FrameFormat>> report;
  // Set however the reader ends, so an opener still without a report wakes at once instead of
  // sitting out its timeout.
  bool reader_done = false;
  bool abandoned = false;  // the opener gave up and will never join the reader

  // False when the opener has already given up.
  bool deliver(core::Result<FrameFormat> r) {
    // The abandoned test and the store share one lock hold, so either the opener finds the report
    // or the reader learns that nobody is waiting.
    std::lock_guard lock(report_mutex);
    if (abandoned) return false;
    report = std::move(r);
    report_cv.notify_all();
    return true;
  }

  void store(std::vector<std::uint8_t> picture) {
    std::optional<std::vector<std::uint8_t>> untaken(std::move(picture));
    {
      std::lock_guard lock(slot_mutex);
      latest.swap(untaken);
    }
    // a picture nobody took is freed here, outside the lock
  }
};

namespace {

void read_frames(Camera::Shared& shared, Backend& backend, const FrameFormat& format,
                 std::chrono::milliseconds read_wait) {
  // The flag is looked at once per turn, so a stop takes effect after at most one read_wait plus
  // the work on one frame.
  while (!shared.stop.load(std::memory_order_acquire)) {
    auto got = backend.read(read_wait);
    if (!got) {
      log::warn(kLog, "攝影機讀取失敗，停止這條疊加層", {log::field("error", got.error().to_string())});
      return;
    }
    if (got->kind == Delivery::Kind::EndOfStream) return;
    if (got->kind == Delivery::Kind::Nothing) continue;
    std::vector<std::uint8_t> picture;
    if (!convert_frame(format, got->bytes, picture)) continue;  // an undecodable frame is skipped
    shared.store(std::move(picture));
  }
}

void open_and_read(Camera::Shared& shared, const Platform& platform, const std::string& id) {
  auto backend = platform.make_backend(id);
  auto format = backend->start();
  if (format) {
    if (auto ok = check_format(*format); !ok) format = core::fail(ok.error());
  }
  if (!format) {
    backend.reset();  // the device is closed before the opener hears of the failure
    shared.deliver(std::move(format));
    return;
  }
  // Passes a copy, since the format is still needed for reading. Returning destroys the backend
  // and so closes the device.
  if (!shared.deliver(*format)) return;
  read_frames(shared, *backend, *format, platform.read_wait);
}

// The body of the reader thread "qor-camera".
void run_reader(const std::shared_ptr<Camera::Shared>& shared, const Platform& platform, const std::string& id) {
  // Catching here lets the code below run after an exception too, which is what wakes the opener.
  try {
    open_and_read(*shared, platform, id);
  } catch (const std::exception& e) {
    log::error(kLog, "攝影機執行緒意外結束", {log::field("error", e.what())});
  }
  std::lock_guard lock(shared->report_mutex);
  shared->reader_done = true;
  shared->report_cv.notify_all();
}

}  // namespace

Platform system_platform() {
  Platform p;
  p.list_cameras = [] { return enumerate::list_cameras(); };
  p.make_backend = [](const std::string& id) -> std::unique_ptr<Backend> {
    return std::make_unique<camera_v4l2::V4l2Backend>(id);
  };
  return p;
}

core::Result<Camera> Camera::open(const std::optional<std::string>& device_id, const Platform& platform) {
  auto cameras = platform.list_cameras();
  if (!cameras) return core::fail(cameras.error());
  if (cameras->empty()) return core::fail(core::EngineError::source_not_found("找不到任何網路攝影機"));

  const core::CameraInfo* chosen = &cameras->front();
  if (device_id && !device_id->empty()) {
    const auto it = std::find_if(cameras->begin(), cameras->end(),
                                 [&](const core::CameraInfo& c) { return c.id == *device_id; });
    if (it != cameras->end()) {
      chosen = &*it;
    } else {
      log::warn(kLog, "指定的攝影機不在了，改用第一台", {log::field("device_id", *device_id)});
    }
  }

  auto shared = std::make_shared<Shared>();
  // Everything is captured by value because a detached reader can outlive this call, its arguments
  // and the camera list that chosen points into.
  auto thread = core::NamedThread::spawn(
      "qor-camera", [shared, platform, id = chosen->id] { run_reader(shared, platform, id); });
  if (!thread) {
    return core::fail(core::EngineError::other(fmt::format("建立攝影機執行緒失敗：{}", thread.error().detail())));
  }

  std::unique_lock lock(shared->report_mutex);
  shared->report_cv.wait_for(lock, platform.report_timeout,
                             [&] { return shared->report.has_value() || shared->reader_done; });
  if (!shared->report) {
    shared->stop.store(true, std::memory_order_release);
    // A finished reader can be joined without delay; one still stuck in the device could block the
    // join for as long as the device hangs.
    if (shared->reader_done) {
      lock.unlock();
      thread->join();
    } else {
      // Nobody will join a reader its opener gave up on: it runs on by itself and frees its own resources.
      shared->abandoned = true;
      lock.unlock();
      thread->detach();
    }
    return core::fail(no_response());
  }
  auto report = std::move(*shared->report);
  lock.unlock();
  if (!report) {
    thread->join();  // the reader closed its device before reporting and is ending
    return core::fail(report.error());
  }

  const core::Size size{report->width, report->height};
  log::info(kLog, "攝影機就緒", {log::field("camera", chosen->name), log::field("size", size)});
  return Camera(chosen->name, std::move(shared), size.width, size.height, std::move(*thread));
}

Camera::Camera(std::string name, std::shared_ptr<Shared> shared, std::uint32_t width, std::uint32_t height,
               core::NamedThread reader)
    : name_(std::move(name)), shared_(std::move(shared)), width_(width), height_(height), reader_(std::move(reader)) {}

Camera::Camera(Camera&& other) noexcept
    : name_(std::move(other.name_)),
      shared_(std::move(other.shared_)),
      width_(other.width_),
      height_(other.height_),
      reader_(std::move(other.reader_)) {}

Camera& Camera::operator=(Camera&& other) noexcept {
  if (this != &other) {
    // Must come first: overwriting shared_ would lose the stop flag that the old reader watches.
    shut_down();
    name_ = std::move(other.name_);
    shared_ = std::move(other.shared_);
    width_ = other.width_;
    height_ = other.height_;
    reader_ = std::move(other.reader_);
  }
  return *this;
}

Camera::~Camera() { shut_down(); }

// Raises the flag before joining, or the join would last until the device ended by itself. A
// moved-from camera has no shared_, hence the check.
void Camera::shut_down() {
  if (shared_) shared_->stop.store(true, std::memory_order_release);
  reader_.join();
}

std::optional<core::Image> Camera::take_frame() {
  if (!shared_) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> taken;
  {
    std::lock_guard lock(shared_->slot_mutex);
    // Swapping with an empty optional hands each picture out once and keeps the lock for a few
    // pointer moves, so the reader is hardly held up.
    taken.swap(shared_->latest);
  }
  if (!taken) return std::nullopt;
  return core::Image{width_, height_, std::move(*taken)};
}

}  // namespace qor::capture::camera
