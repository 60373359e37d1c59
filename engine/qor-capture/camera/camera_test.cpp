/*
 * Tests the frame conversion directly and the reader thread through a scripted fake device. The
 * conversion tests build small buffers by hand and compare pixels. The reader tests pass
 * Camera::open a Platform whose backend plays a list of Steps and records what happened in a Probe
 * shared with the test. Because the reader runs on its own thread, tests wait on the Probe's
 * condition variable for a read count or for the backend's destruction before they look at frames
 * or logs. Log lines go to memory so their text can be checked.
 */
#include "qor-capture/camera/camera.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "qor-core/log.hpp"

namespace qor::capture::camera {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A 16 × 8 pure-blue JPEG (full-range 4:2:0).
const Bytes kBlueJpeg = {
  0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46, 0x00, 0x01,
  0x02, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0xff, 0xdb, 0x00, 0x43,
  0x00, 0x08, 0x04, 0x04, 0x04, 0x04, 0x04, 0x05, 0x05, 0x05, 0x05, 0x05,
  0x05, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06,
  0x06, 0x06, 0x07, 0x07, 0x07, 0x08, 0x08, 0x08, 0x07, 0x07, 0x07, 0x06,
  0x06, 0x07, 0x07, 0x08, 0x08, 0x08, 0x08, 0x09, 0x09, 0x09, 0x08, 0x08,
  0x08, 0x08, 0x09, 0x09, 0x0a, 0x0a, 0x0a, 0x0c, 0x0c, 0x0b, 0x0b, 0x0e,
  0x0e, 0x0e, 0x11, 0x11, 0x14, 0xff, 0xc4, 0x00, 0x4c, 0x00, 0x01, 0x01,
  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  0x00, 0x00, 0x00, 0x07, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x07, 0x10,
  0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  0x00, 0x00, 0x00, 0x00, 0x00, 0x11, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff,
  0xc0, 0x00, 0x11, 0x08, 0x00, 0x08, 0x00, 0x10, 0x03, 0x01, 0x22, 0x00,
  0x02, 0x11, 0x00, 0x03, 0x11, 0x00, 0xff, 0xda, 0x00, 0x0c, 0x03, 0x01,
  0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3f, 0x00, 0x8e, 0x00, 0xbf, 0x8b,
  0x7f, 0xff, 0xd9
};

// Expects tightly packed rows of four bytes per pixel, the layout convert_frame produces, and
// returns them in memory order B, G, R, A.
std::array<std::uint8_t, 4> pixel(const Bytes& picture, std::uint32_t width, std::uint32_t x, std::uint32_t y) {
  const auto* p = picture.data() + (std::size_t{y} * width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// Black here includes alpha 255, so a row left at its cleared value of four zero bytes does not
// pass.
bool row_is_black(const Bytes& picture, std::uint32_t width, std::uint32_t y) {
  for (std::uint32_t x = 0; x < width; ++x) {
    if (pixel(picture, width, x, y) != std::array<std::uint8_t, 4>{0, 0, 0, 255}) return false;
  }
  return true;
}

// ---- converting one frame ----

TEST(ConvertFrame, BottomUpRowsComeOutTopDownAndOpaque) {
  // 2 × 3 XRGB, rows stored bottom-up with 8 bytes of padding; the source alpha (X) is 0.
  const std::int32_t stride = -(2 * 4 + 8);
  // Three rows of 16 bytes, 8 of pixels and 8 of padding. The 0xEE filler would show up in the
  // picture if padding were taken for pixels.
  Bytes data(3 * 16, 0xEE);
  for (int stored = 0; stored < 3; ++stored) {
    for (int x = 0; x < 2; ++x) {
      auto* p = data.data() + stored * 16 + x * 4;
      // Stored row 0 is the bottom row, image row 2. With the image row in blue and the column in
      // green, a swapped row or column changes a compared byte.
      const std::uint8_t image_row = static_cast<std::uint8_t>(2 - stored);
      p[0] = image_row;
      p[1] = static_cast<std::uint8_t>(x);
      p[2] = 7;
      p[3] = 0;
    }
  }
  Bytes picture;
  // The negative stride of -16 marks the rows as bottom-up; its size still gives the distance
  // between them.
  ASSERT_TRUE(convert_frame({kXr24, 2, 3, stride}, data, picture));
  ASSERT_EQ(picture.size(), 2u * 3 * 4);
  for (std::uint32_t y = 0; y < 3; ++y) {
    for (std::uint32_t x = 0; x < 2; ++x) {
      EXPECT_EQ(pixel(picture, 2, x, y), (std::array<std::uint8_t, 4>{std::uint8_t(y), std::uint8_t(x), 7, 255}))
          << x << "," << y;
    }
  }
}

// Frames of 4 × 4 that end early: the rows the buffer does not wholly hold stay black and opaque.
TEST(ConvertFrame, ShortBufferLeavesMissingRowsBlack) {
  struct Case {
    const char* what;
    FrameFormat format;
    std::size_t length;  // bytes the device delivered
    Bytes full;          // a whole frame of a non-black colour
    std::vector<bool> black;
  };
  const Bytes xrgb(4 * 4 * 4, 200);
  Bytes nv12(4 * 4 + 4 * 2, 128);
  // Luma 235 with both chroma values at 128 is white in limited range, so a converted row cannot
  // be mistaken for a missing one.
  std::fill_n(nv12.begin(), 16, 235);
  Bytes yu12(4 * 4 + 2 * 2 * 2, 128);
  std::fill_n(yu12.begin(), 16, 235);
  // 40 bytes at stride 16 hold two whole rows, and bottom-up these land in picture rows 3 and 2.
  // With 63 bytes the fourth row lacks one byte and is dropped whole. In the YU12 case V starts at
  // byte 20, so 22 bytes hold one V row of 2 bytes, enough for luma rows 0 and 1.
  const Case cases[] = {
      {"top-down, 2.5 rows", {kXr24, 4, 4, 16}, 40, xrgb, {false, false, true, true}},
      {"bottom-up, 2.5 rows", {kXr24, 4, 4, -16}, 40, xrgb, {true, true, false, false}},
      {"last row one byte short", {kXr24, 4, 4, 16}, 63, xrgb, {false, false, false, true}},
      {"less than a row", {kXr24, 4, 4, 16}, 15, xrgb, {true, true, true, true}},
      {"empty", {kXr24, 4, 4, 16}, 0, xrgb, {true, true, true, true}},
      // NV12: all luma, but only the first chroma row (which serves luma rows 0 and 1).
      {"NV12 chroma cut", {kNv12, 4, 4, 4}, 16 + 4, nv12, {false, false, true, true}},
      // YU12: U whole, V only its first row.
      {"YU12 V plane cut", {kYu12, 4, 4, 4}, 16 + 4 + 2, yu12, {false, false, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes picture;
    // Success is expected for the empty buffer too: missing raw data gives black rows, not a
    // refusal.
    ASSERT_TRUE(convert_frame(c.format, std::span(c.full).first(c.length), picture));
    for (std::uint32_t y = 0; y < 4; ++y) {
      EXPECT_EQ(row_is_black(picture, 4, y), c.black[y]) << "row " << y;
      EXPECT_EQ(pixel(picture, 4, 3, y)[3], 255);
    }
  }
}

// Builds a frame of `format` (6 × 4) whose rows are `stride` bytes apart, padding filled with 0xEE;
// the pixel bytes depend only on their position, so two strides describe the same picture.
Bytes make_frame(std::uint32_t code, std::uint32_t stride) {
  // Both dimensions are even, so the chroma planes below are exact halves with no rounding.
  constexpr std::uint32_t w = 6, h = 4;
  struct Plane {
    std::uint32_t rows, row_bytes, stride;
  };
  std::vector<Plane> planes;
  switch (code) {
    case kYuyv:
    case kUyvy: planes = {{h, w * 2, stride}}; break;
    case kRgb3:
    case kBgr3: planes = {{h, w * 3, stride}}; break;
    case kXr24: planes = {{h, w * 4, stride}}; break;
    case kNv12: planes = {{h, w, stride}, {h / 2, w, stride}}; break;
    // Halving the stride matches the converter's (stride + 1) / 2 only for even strides, so
    // callers must pass an even one here.
    case kYu12: planes = {{h, w, stride}, {h / 2, w / 2, stride / 2}, {h / 2, w / 2, stride / 2}}; break;
  }
  Bytes out;
  std::uint32_t value = 1;
  for (const auto& p : planes) {
    for (std::uint32_t r = 0; r < p.rows; ++r) {
      for (std::uint32_t i = 0; i < p.stride; ++i) {
        // Padding does not advance the generator. That is why a tight and a padded frame carry the
        // same pixel bytes in the same order.
        if (i >= p.row_bytes) {
          out.push_back(0xEE);
          continue;
        }
        // Unsigned arithmetic wraps by definition, and the fixed start value of 1 makes each call
        // give the same sequence. Bits 16 to 23 become the byte.
        value = value * 1103515245u + 12345u;
        out.push_back(static_cast<std::uint8_t>(value >> 16));
      }
    }
  }
  return out;
}

TEST(ConvertFrame, RowPitchComesFromTheDeviceStride) {
  struct Case {
    std::uint32_t code;
    // Bytes in a first-plane row without padding, at the width of 6 that make_frame uses: 6 × 2 =
    // 12 for YUYV, 6 × 3 = 18 for RGB3.
    std::uint32_t tight;
  };
  const Case cases[] = {{kYuyv, 12}, {kUyvy, 12}, {kRgb3, 18}, {kBgr3, 18}, {kXr24, 24}, {kNv12, 6}, {kYu12, 6}};
  for (const auto& c : cases) {
    // Labels the case with the code's own four bytes, which read as its name on a little-endian
    // machine.
    SCOPED_TRACE(std::string(reinterpret_cast<const char*>(&c.code), 4));
    const Bytes tight = make_frame(c.code, c.tight);
    // Adding 10 keeps the planar strides even, 6 becoming 16, as the YU12 halving in make_frame
    // requires.
    const std::uint32_t padded_stride = c.tight + 10;
    const Bytes padded = make_frame(c.code, padded_stride);
    Bytes from_tight, from_padded;
    ASSERT_TRUE(convert_frame({c.code, 6, 4, static_cast<std::int32_t>(c.tight)}, tight, from_tight));
    ASSERT_TRUE(convert_frame({c.code, 6, 4, static_cast<std::int32_t>(padded_stride)}, padded, from_padded));
    // No expected colours are needed: if the stride is honoured, the same pixel bytes must give
    // the same picture whatever the padding.
    EXPECT_EQ(from_padded, from_tight);
    // Stride 0 (not given) means tightly packed rows.
    Bytes from_unknown;
    // The converter then falls back to the row length, for example 6 × 4 = 24 for XR24, which
    // equals the tight stride.
    ASSERT_TRUE(convert_frame({c.code, 6, 4, 0}, tight, from_unknown));
    EXPECT_EQ(from_unknown, from_tight);
  }
}

TEST(ConvertFrame, EachFormatGivesTheRightColour) {
  struct Case {
    const char* what;
    FrameFormat format;
    Bytes data;
    // Expected blue, green and red in picture order, kept as int so they can be compared with a
    // tolerance.
    std::array<int, 3> bgr;
  };
  // BT.601 limited-range red: Y 81, Cb 90, Cr 240.
  const Case cases[] = {
      {"YUYV", {kYuyv, 2, 2, 4}, {81, 90, 81, 240, 81, 90, 81, 240}, {0, 0, 255}},
      {"UYVY", {kUyvy, 2, 2, 4}, {90, 81, 240, 81, 90, 81, 240, 81}, {0, 0, 255}},
      {"NV12", {kNv12, 2, 2, 2}, {81, 81, 81, 81, 90, 240}, {0, 0, 255}},
      {"YU12", {kYu12, 2, 2, 2}, {81, 81, 81, 81, 90, 240}, {0, 0, 255}},
      {"RGB3 (R, G, B bytes)", {kRgb3, 2, 1, 6}, {255, 0, 0, 255, 0, 0}, {0, 0, 255}},
      {"BGR3 (B, G, R bytes)", {kBgr3, 2, 1, 6}, {0, 0, 255, 0, 0, 255}, {0, 0, 255}},
      {"XR24 (B, G, R, X bytes)", {kXr24, 1, 1, 4}, {0, 0, 255, 0}, {0, 0, 255}},
      {"MJPG", {kMjpg, 16, 8, 0}, kBlueJpeg, {255, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes picture;
    ASSERT_TRUE(convert_frame(c.format, c.data, picture));
    for (std::uint32_t y = 0; y < c.format.height; ++y) {
      for (std::uint32_t x = 0; x < c.format.width; ++x) {
        const auto p = pixel(picture, c.format.width, x, y);
        // The tolerance of 4 leaves room for rounding in the YUV and JPEG conversions. Alpha gets
        // no such margin and is compared exactly below.
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(p[i], c.bgr[i], 4) << x << "," << y << " byte " << i;
        EXPECT_EQ(p[3], 255);
      }
    }
  }
}

TEST(ConvertFrame, UndecodableFramesAreRefused) {
  Bytes picture;
  // Bytes that are no JPEG at all, then a real one cut off inside its headers. Compressed data has
  // no whole rows to salvage, so unlike a short raw frame it is refused.
  EXPECT_FALSE(convert_frame({kMjpg, 16, 8, 0}, Bytes(300, 0x55), picture));
  EXPECT_FALSE(convert_frame({kMjpg, 16, 8, 0}, std::span(kBlueJpeg).first(40), picture));
  // A JPEG of another size than the device announced.
  EXPECT_FALSE(convert_frame({kMjpg, 32, 8, 0}, kBlueJpeg, picture));
  // An unsupported code is turned down before the data is looked at, so the valid JPEG bytes make
  // no difference.
  EXPECT_FALSE(convert_frame({fourcc('H', '2', '6', '4'), 16, 8, 0}, kBlueJpeg, picture));
}

// ---- the reader thread, driven by a fake device ----

struct Step {
  // A default Step brings nothing, the same as a wait that ran out.
  enum Kind { Frame, Nothing, EndOfStream, Error } kind = Nothing;
  Bytes bytes;
};

// What the fake device saw, shared between the test and the reader thread.
struct Probe {
  // Guards the fields below while the reader runs. Tests read them bare only where the reader has
  // been joined or the handshake in open orders the accesses.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> opened;
  std::string thread_name;  // of the thread that opened the device
  bool hold_start = false;  // start() blocks while set
  bool destroyed = false;
  int reads = 0;
  std::chrono::milliseconds longest_wait{0};

  template <class Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds limit = 5s) {
    // The predicate runs with the mutex held, so it may read the fields directly but must not lock
    // m itself. The result is false if the limit passes first.
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, pred);
  }
  void release_start() {
    std::lock_guard lock(m);
    hold_start = false;
    cv.notify_all();
  }
};

class FakeBackend final : public Backend {
 public:
  FakeBackend(std::shared_ptr<Probe> probe, core::Result<FrameFormat> format, std::deque<Step> steps)
      : probe_(std::move(probe)), format_(std::move(format)), steps_(std::move(steps)) {}
  ~FakeBackend() override {
    // The reader destroys its backend on its own thread, so this flag tells a test that the device
    // was closed.
    std::lock_guard lock(probe_->m);
    probe_->destroyed = true;
    probe_->cv.notify_all();
  }

  core::Result<FrameFormat> start() override {
    std::unique_lock lock(probe_->m);
    // Has no time limit, like a device that does not answer. A test that sets hold_start must call
    // release_start, or the reader stays here.
    probe_->cv.wait(lock, [&] { return !probe_->hold_start; });
    return format_;
  }

  // Plays the script, then stalls: every later wait lasts its whole timeout and brings nothing.
  core::Result<Delivery> read(std::chrono::milliseconds timeout) override {
    {
      std::lock_guard lock(probe_->m);
      // Counted at the start of a read, before its step is played. A count of n + 1 therefore
      // means that the reader has finished with step n, including storing its picture.
      ++probe_->reads;
      probe_->longest_wait = std::max(probe_->longest_wait, timeout);
      probe_->cv.notify_all();
    }
    // Sleeps without holding the mutex, so the test can go on reading the probe during the stall.
    if (steps_.empty()) {
      std::this_thread::sleep_for(timeout);
      return Delivery{};
    }
    // Kept in a member because the returned Delivery points into its bytes, which must stay valid
    // until the next read.
    current_ = std::move(steps_.front());
    steps_.pop_front();
    switch (current_.kind) {
      case Step::Frame: return Delivery{Delivery::Kind::Frame, current_.bytes};
      case Step::Nothing: return Delivery{};
      case Step::EndOfStream: return Delivery{Delivery::Kind::EndOfStream, {}};
      // Code 19 is 0x13, the number that ReadFailureEndsTheReader looks for in the logged warning.
      case Step::Error: return core::fail(core::EngineError::platform(19, "VIDIOC_DQBUF: No such device"));
    }
    return Delivery{};
  }

 private:
  std::shared_ptr<Probe> probe_;
  core::Result<FrameFormat> format_;
  std::deque<Step> steps_;
  Step current_;
};

const std::vector<core::CameraInfo> kTwoCameras = {{"/dev/v4l/by-id/usb-Desk_Cam-video-index0", "Desk Cam"},
                                                   {"/dev/video2", "Room Cam"}};
const FrameFormat kXrgb2x2{kXr24, 2, 2, 8};

// The defaults describe two cameras. An error passed as format makes start fail, and one passed as
// cameras makes the listing fail.
Platform fake_platform(std::shared_ptr<Probe> probe, core::Result<FrameFormat> format, std::deque<Step> steps,
                       core::Result<std::vector<core::CameraInfo>> cameras = kTwoCameras) {
  Platform p;
  p.list_cameras = [cameras] { return cameras; };
  // Captures copies, because open copies the platform into the reader thread, which may run on
  // after the test's own platform is gone.
  p.make_backend = [probe, format, steps](const std::string& id) -> std::unique_ptr<Backend> {
    {
      // Runs on the reader thread, so the probe is locked while the id and the thread name are
      // recorded.
      std::lock_guard lock(probe->m);
      probe->opened.push_back(id);
      // Linux limits thread names to 16 bytes including the terminating zero.
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      probe->thread_name = name;
    }
    return std::make_unique<FakeBackend>(probe, format, steps);
  };
  // Replaces the default of 10 s, so a test whose reader hangs by mistake fails after 2 s.
  p.report_timeout = 2s;
  p.read_wait = 20ms;
  return p;
}

// A whole 2 × 2 XR24 frame with zero in the X bytes; alpha 255 in a result must come from the
// converter.
Bytes xrgb_frame(std::uint8_t blue) { return Bytes{blue, 0, 0, 0, blue, 0, 0, 0, blue, 0, 0, 0, blue, 0, 0, 0}; }

class CameraReader : public ::testing::Test {
 protected:
  // The info level is needed because one test checks the ready message, which is logged below
  // warning level.
  void SetUp() override { log::install_memory(*log::Filter::parse("info")); }
  std::vector<std::string> lines_with(std::string_view text) {
    std::vector<std::string> out;
    for (auto& l : log::take_memory_lines()) {
      if (l.find(text) != std::string::npos) out.push_back(std::move(l));
    }
    return out;
  }
  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
};

TEST_F(CameraReader, NewestFrameIsTakenOnce) {
  auto camera = Camera::open(std::nullopt, fake_platform(probe_, kXrgb2x2,
                                                         {{Step::Frame, xrgb_frame(1)}, {Step::Nothing, {}},
                                                          {Step::Frame, xrgb_frame(2)}}));
  ASSERT_TRUE(camera.has_value()) << camera.error().to_string();
  EXPECT_EQ(camera->name(), "Desk Cam");
  // Read without the mutex: the name was written before the reader reported, and open returns a
  // camera only after that report.
  EXPECT_EQ(probe_->thread_name, "qor-camera");
  EXPECT_EQ(camera->width(), 2u);
  EXPECT_EQ(camera->height(), 2u);
  // Three steps are scripted, so the fourth read starts after the second picture has replaced the
  // first in the slot.
  ASSERT_TRUE(probe_->wait_for([&] { return probe_->reads >= 4; }));  // the script is played out

  auto first = camera->take_frame();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->width, 2u);
  EXPECT_EQ(first->height, 2u);
  EXPECT_EQ(first->pixels, (Bytes{2, 0, 0, 255, 2, 0, 0, 255, 2, 0, 0, 255, 2, 0, 0, 255}));
  // Taking the picture emptied the slot, and the stalled device brings no new one.
  EXPECT_FALSE(camera->take_frame().has_value());

  const auto ready = lines_with("攝影機就緒");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_THAT(ready[0], ::testing::HasSubstr("INFO qor_capture::camera: 攝影機就緒 camera=Desk Cam size=2x2"));
}

TEST_F(CameraReader, DeviceChoice) {
  struct Case {
    std::optional<std::string> asked;
    std::string opened;
    std::string name;
    bool warned;
  };
  const Case cases[] = {
      {std::nullopt, kTwoCameras[0].id, "Desk Cam", false},
      {"", kTwoCameras[0].id, "Desk Cam", false},
      {"/dev/video2", "/dev/video2", "Room Cam", false},
      {"/dev/video2 ", kTwoCameras[0].id, "Desk Cam", true},  // byte for byte
      {"/dev/v4l/by-id/usb-Gone-video-index0", kTwoCameras[0].id, "Desk Cam", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked.value_or("(none)"));
    auto probe = std::make_shared<Probe>();
    // Takes out the lines of the previous case, so the count of warnings below belongs to this
    // case alone.
    log::take_memory_lines();
    {
      auto camera = Camera::open(c.asked, fake_platform(probe, kXrgb2x2, {}));
      ASSERT_TRUE(camera.has_value()) << camera.error().to_string();
      EXPECT_EQ(camera->name(), c.name);
    }
    // The camera went out of scope above and joined its reader, so the probe no longer changes and
    // is read without its mutex.
    EXPECT_EQ(probe->opened, std::vector<std::string>{c.opened});
    const auto warnings = lines_with("指定的攝影機不在了，改用第一台");
    if (c.warned) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_THAT(warnings[0], ::testing::HasSubstr("WARN qor_capture::camera: 指定的攝影機不在了，改用第一台 device_id=" +
                                                    *c.asked));
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
}

TEST_F(CameraReader, OpenFailures) {
  struct Case {
    const char* what;
    core::Result<std::vector<core::CameraInfo>> cameras;
    core::Result<FrameFormat> format;
    core::EngineError expected;
  };
  const auto listing_error = core::EngineError::io("讀不到 /dev");
  const auto device_error = core::EngineError::platform(13, "open /dev/video2: Permission denied");
  // The first two cases fail before a reader exists, the rest inside it. 65536 × 65536 pixels at 4
  // bytes are 16 GiB, far beyond the limit of 1 GiB.
  const Case cases[] = {
      {"no camera", std::vector<core::CameraInfo>{}, kXrgb2x2,
       core::EngineError::source_not_found("找不到任何網路攝影機")},
      {"listing fails", core::fail(listing_error), kXrgb2x2, listing_error},
      {"device fails to start", kTwoCameras, core::fail(device_error), device_error},
      {"zero width", kTwoCameras, FrameFormat{kXr24, 0, 480, 0}, core::EngineError::other("攝影機回報的畫面尺寸是零")},
      {"zero height", kTwoCameras, FrameFormat{kYuyv, 640, 0, 1280},
       core::EngineError::other("攝影機回報的畫面尺寸是零")},
      {"picture beyond 1 GiB", kTwoCameras, FrameFormat{kYuyv, 65536, 65536, 0},
       core::EngineError::other("攝影機回報的畫面尺寸過大：65536x65536")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto probe = std::make_shared<Probe>();
    auto camera = Camera::open(std::nullopt, fake_platform(probe, c.format, {}, c.cameras));
    ASSERT_FALSE(camera.has_value());
    EXPECT_EQ(camera.error(), c.expected) << camera.error().to_string();
    // A device that was opened is closed again by the time the opener hears of the failure.
    std::lock_guard lock(probe->m);
    // With no camera or a failed listing no backend is made, so both sides are false; in the other
    // cases both are true.
    EXPECT_EQ(probe->destroyed, !probe->opened.empty());
    // A bad format is rejected before the first read, so the device is not asked for frames.
    EXPECT_EQ(probe->reads, 0);
  }
}

TEST_F(CameraReader, SilentDeviceTimesOutAndTheLateReaderEnds) {
  // Set before open, as the reader calls start soon after it is spawned.
  probe_->hold_start = true;
  auto platform = fake_platform(probe_, kXrgb2x2, {{Step::Frame, xrgb_frame(9)}});
  platform.report_timeout = 50ms;
  const auto before = std::chrono::steady_clock::now();
  auto camera = Camera::open(std::nullopt, platform);
  const auto waited = std::chrono::steady_clock::now() - before;
  ASSERT_FALSE(camera.has_value());
  EXPECT_EQ(camera.error(), core::EngineError::other("攝影機十秒內沒有回應"));
  EXPECT_GE(waited, 50ms);
  // The upper bound shows that open did not join the reader, which is still blocked in start at
  // this point.
  EXPECT_LT(waited, 1s);

  // The device answers late: nobody is listening, so the reader closes it without reading.
  probe_->release_start();
  // The reader was detached, so there is nothing to join; the backend's destruction is the sign
  // that it has finished.
  ASSERT_TRUE(probe_->wait_for([&] { return probe_->destroyed; }));
  EXPECT_EQ(probe_->reads, 0);
}

TEST_F(CameraReader, ReadFailureEndsTheReader) {
  auto camera = Camera::open(std::nullopt, fake_platform(probe_, kXrgb2x2, {{Step::Error, {}}}));
  ASSERT_TRUE(camera.has_value()) << camera.error().to_string();
  // The warning is logged before the backend is destroyed, so after this wait it can be looked up
  // without a race.
  ASSERT_TRUE(probe_->wait_for([&] { return probe_->destroyed; }));
  // The first error ends the loop; there is no second try.
  EXPECT_EQ(probe_->reads, 1);
  EXPECT_FALSE(camera->take_frame().has_value());
  const auto warnings = lines_with("攝影機讀取失敗");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], ::testing::HasSubstr("WARN qor_capture::camera: 攝影機讀取失敗，停止這條疊加層 "
                                                "error=系統 API 失敗: VIDIOC_DQBUF: No such device (0x00000013)"));
}

TEST_F(CameraReader, EndOfStreamEndsTheReaderQuietlyAndKeepsTheLastFrame) {
  auto camera = Camera::open(
      std::nullopt, fake_platform(probe_, kXrgb2x2, {{Step::Frame, xrgb_frame(5)}, {Step::EndOfStream, {}}}));
  ASSERT_TRUE(camera.has_value()) << camera.error().to_string();
  ASSERT_TRUE(probe_->wait_for([&] { return probe_->destroyed; }));
  EXPECT_EQ(probe_->reads, 2);
  // The slot belongs to the state the camera shares, so the last picture outlives the reader and
  // its device.
  auto frame = camera->take_frame();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->pixels[0], 5);
  EXPECT_TRUE(lines_with("攝影機讀取失敗").empty());
}

TEST_F(CameraReader, UndecodableFrameIsSkipped) {
  auto camera = Camera::open(std::nullopt, fake_platform(probe_, FrameFormat{kMjpg, 16, 8, 0},
                                                         {{Step::Frame, Bytes(64, 0x55)}, {Step::Frame, kBlueJpeg}}));
  ASSERT_TRUE(camera.has_value()) << camera.error().to_string();
  // The third read starts after both steps were handled, so the JPEG's picture is already in the
  // slot.
  ASSERT_TRUE(probe_->wait_for([&] { return probe_->reads >= 3; }));
  auto frame = camera->take_frame();
  ASSERT_TRUE(frame.has_value());
  EXPECT_NEAR(frame->pixels[0], 255, 4);  // blue
}

TEST_F(CameraReader, DropDuringAStalledReadReturnsPromptly) {
  auto platform = fake_platform(probe_, kXrgb2x2, {});
  platform.read_wait = 100ms;
  auto camera = Camera::open(std::nullopt, platform);
  ASSERT_TRUE(camera.has_value()) << camera.error().to_string();
  // With an empty script each read sleeps its full 100 ms, so the camera is dropped while the
  // reader is most likely asleep in one.
  ASSERT_TRUE(probe_->wait_for([&] { return probe_->reads >= 2; }));  // the reader is inside a wait
  const auto before = std::chrono::steady_clock::now();
  // Storing an error destroys the Camera held in the result, whose destructor raises the stop flag
  // and joins the reader.
  camera = core::fail(core::EngineError::closed());  // drops the camera
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_LT(took, 500ms);
  // The join has already happened, so the flag must be set by now without a further wait.
  EXPECT_TRUE(probe_->destroyed);
  // Every wait the reader asked for was bounded by the configured wait.
  EXPECT_EQ(probe_->longest_wait, 100ms);
}

}  // namespace
}  // namespace qor::capture::camera
