// The device track thread's part in the start, over a scripted capture and an encoder the test lets go.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <variant>
#include <vector>

#include "qor-audio/track_test_rig.hpp"
#include "qor-record/audio.hpp"

namespace qor::record::audio {
namespace {

using namespace std::chrono_literals;
namespace rig = ::qor::audio::track::test_rig;

// Longer than anything but a start that waits for the encoder: only such a start takes this long.
constexpr std::chrono::milliseconds kGateBound{30'000};
// How long a device that is still opening keeps the gate shut.
constexpr std::chrono::milliseconds kOtherDeviceWait{300};

template <class Msg>
std::size_t count_of(const std::vector<WriterMsg>& msgs) {
  std::size_t n = 0;
  for (const auto& m : msgs) n += std::holds_alternative<Msg>(m) ? 1 : 0;
  return n;
}

// The start waits for a device until its stream is ready, not for its encoder: a busy machine makes
// that slow, and the stream keeps the device's sound meanwhile. A device that fails tells the gate
// once, so it never lets the start past another device that is still opening.
TEST(DeviceTrackStart, TheGateOpensOnceTheStreamIsReadyBeforeTheEncoderIsMade) {
  const struct {
    const char* name;
    bool capture_fails;
    bool encoder_fails;
  } cases[] = {{"opens", false, false}, {"encoder fails", false, true}, {"capture fails", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shared = std::make_shared<RecorderShared>();
    shared->audio_only = true;
    auto [sender, receiver] = make_channel<WriterMsg>(kWriterChannelCapacity);
    std::promise<void> let_encoder;
    const auto encoder_may_go = let_encoder.get_future().share();
    auto capture = std::make_shared<rig::FakeState>();

    AudioTrackJob job;
    job.sender = sender;
    job.name = "系統音效";
    job.bitrate_kbps = 128;
    job.shared = shared;
    job.platform.open_capture = [capture, fails = c.capture_fails](const std::optional<std::string>&, bool)
        -> core::Result<std::unique_ptr<::qor::audio::pulse_capture::CaptureStream>> {
      if (fails) return core::fail(core::EngineError::source_not_found("找不到預設音訊裝置"));
      return std::make_unique<rig::FakeCapture>(capture);
    };
    job.platform.make_encoder = [encoder_may_go, fails = c.encoder_fails](std::uint32_t rate, std::uint32_t kbps)
        -> core::Result<::qor::audio::aac::AacEncoder> {
      encoder_may_go.wait();
      if (fails) return core::fail(core::EngineError::other("編碼器失敗"));
      return ::qor::audio::aac::AacEncoder::create(rate, 2, kbps);
    };

    shared->start_gate.expect_device();
    auto thread = spawn_track(std::move(job));
    ASSERT_TRUE(thread.has_value());
    const auto asked = std::chrono::steady_clock::now();
    shared->start_gate.wait_devices(kGateBound);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, kGateBound) << "the start waited for the encoder";

    // Another device still opens while the encoder is made.
    shared->start_gate.expect_device();
    let_encoder.set_value();
    if (c.capture_fails || c.encoder_fails) {
      thread->join();
      const auto waited_from = std::chrono::steady_clock::now();
      shared->start_gate.wait_devices(kOtherDeviceWait);
      EXPECT_GE(std::chrono::steady_clock::now() - waited_from, kOtherDeviceWait)
          << "the failed device told the gate twice";
      EXPECT_FALSE(shared->status.system_active);
    } else {
      shared->start_gate.open(core::clock::now_100ns());
      shared->request_stop();
      thread->join();
    }
    sender.reset();
    std::vector<WriterMsg> msgs;
    while (auto m = receiver.recv()) msgs.push_back(std::move(*m));
    const bool opens = !c.capture_fails && !c.encoder_fails;
    EXPECT_EQ(count_of<AudioReady>(msgs), opens ? 1u : 0u);
    EXPECT_EQ(count_of<TrackEnd>(msgs), opens ? 1u : 0u);
    EXPECT_EQ(count_of<TrackFailed>(msgs), opens ? 0u : 1u);
    // A stream that opened is closed however the track ends.
    EXPECT_EQ(capture->stopped, !c.capture_fails);
  }
}

}  // namespace
}  // namespace qor::record::audio
