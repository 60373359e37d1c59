#pragma once
// What `VideoEncoder` asks of the encoder library behind it.

#include <cstdint>
#include <vector>

#include "qor-capture/surface.hpp"
#include "qor-core/errors.hpp"
#include "qor-core/frame.hpp"
#include "qor-encode/video.hpp"

namespace qor::encode::backend {

class Backend {
 public:
  virtual ~Backend() = default;

  // Takes one canvas of the encoder's size. `keyframe` makes it an IDR picture; `changes`, when
  // given, names the blocks that may differ from the canvas taken before (null: all of them).
  virtual core::Status submit(const capture::surface::Nv12Texture& texture, std::int64_t time, bool keyframe,
                              const core::BlockChanges* changes) = 0;
  // Appends every packet available now; never blocks.
  virtual core::Status poll(std::vector<video::EncodedPacket>& out) = 0;
  // Encodes everything still held and appends the last packets.
  virtual core::Status finish(std::vector<video::EncodedPacket>& out) = 0;
  // Annex B parameter sets; empty until the first packet has come out.
  virtual const std::vector<std::uint8_t>& sequence_header() const = 0;
  // Canvases let go without being encoded, because the encoder fell behind.
  virtual std::uint64_t dropped() const { return 0; }
  // Pictures sent as a copy of an earlier coded one, without the encoder library.
  virtual std::uint64_t copied() const { return 0; }
};

}  // namespace qor::encode::backend
