#pragma once
// What the recording threads send to the writer thread.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "qor-audio/aac.hpp"
#include "qor-encode/video.hpp"
#include "qor-record/channel.hpp"

namespace qor::record {

struct VideoReady {
  bool hardware = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> codec_private;  // Annex B sequence header
  std::string encoder_name;
};

struct AudioReady {
  std::uint64_t slot = 0;
  std::vector<std::uint8_t> asc;
  std::string name;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint32_t priming = 0;  // samples of encoder delay that lead the track's sound
};

struct TrackFailed {
  std::uint64_t slot = 0;
  std::string reason;
};

// A sound track's last word: how many samples of sound it holds from its first (the encoder's delay
// and the padding of its last frame not counted), so that the file plays exactly that much.
struct TrackEnd {
  std::uint64_t slot = 0;
  std::uint64_t samples = 0;
};

struct VideoPacket {
  encode::video::EncodedPacket packet;
};

struct AudioPacket {
  std::uint64_t slot = 0;
  ::qor::audio::aac::AacFrame frame;
};

using WriterMsg = std::variant<VideoReady, AudioReady, TrackFailed, VideoPacket, AudioPacket, TrackEnd>;
using WriterSender = Sender<WriterMsg>;
using WriterReceiver = Receiver<WriterMsg>;

inline constexpr std::size_t kWriterChannelCapacity = 1024;

// Sends audio frames of one slot in order and empties the list; false at the first failed send
// (the writer is gone and the rest are dropped).
bool send_audio_frames(std::vector<::qor::audio::aac::AacFrame>& frames, WriterSender& sender, std::uint64_t slot);

}  // namespace qor::record
