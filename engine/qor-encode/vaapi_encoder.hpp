#pragma once
// The hardware encoders, on libavcodec: h264_vaapi or hevc_vaapi on a DRM render node. NV12 canvases
// are uploaded into VAAPI surfaces; "not accepting input now" is flow control, never a failure.

#include <cstdint>
#include <memory>
#include <vector>

#include "qor-core/config.hpp"
#include "qor-core/errors.hpp"
#include "qor-encode/backend.hpp"
#include "qor-encode/caps.hpp"
#include "qor-encode/video.hpp"

namespace qor::encode::vaapi_encoder {

class VaapiEncoder final : public backend::Backend {
 public:
  // Opens `candidate` (a hardware candidate) for the configuration; the error says why it cannot be used.
  static core::Result<std::unique_ptr<VaapiEncoder>> create(const caps::EncoderCandidate& candidate,
                                                            const core::VideoConfig& config,
                                                            video::KeyframePlacement keyframes);
  ~VaapiEncoder() override;
  VaapiEncoder(const VaapiEncoder&) = delete;
  VaapiEncoder& operator=(const VaapiEncoder&) = delete;

  // Changed-block maps are not used: the hardware encoders have no way to take them.
  core::Status submit(const capture::surface::Nv12Texture& texture, std::int64_t time, bool keyframe,
                      const core::BlockChanges* changes) override;
  core::Status poll(std::vector<video::EncodedPacket>& out) override;
  core::Status finish(std::vector<video::EncodedPacket>& out) override;
  const std::vector<std::uint8_t>& sequence_header() const override;
  std::uint64_t dropped() const override;

  struct State;

 private:
  explicit VaapiEncoder(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace qor::encode::vaapi_encoder
