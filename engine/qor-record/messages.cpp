/*
 * Hands one slot's encoded audio to the writer, moving frames out, so the list ends empty even on
 * failure.
 */
#include "qor-record/messages.hpp"

namespace qor::record {

bool send_audio_frames(std::vector<::qor::audio::aac::AacFrame>& frames, WriterSender& sender, std::uint64_t slot) {
  bool ok = true;
  for (auto& f : frames) {
    if (!sender.send(AudioPacket{slot, std::move(f)})) {
      ok = false;
      break;
    }
  }
  frames.clear();
  return ok;
}

}  // namespace qor::record
