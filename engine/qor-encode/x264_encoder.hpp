#pragma once
// The software H.264 encoder, on libx264's own API: NV12 canvases in, Annex B access units out.
// Blocks the caller knows to be unchanged are marked constant, so x264 skips them without analysis.
// At a constant QP with keyframes on request, a picture that repeats the one before is not given to
// x264 at all once x264 has coded such a repeat: that coded picture, every block a copy of the one
// before (decoding proves it once), is sent again, renumbered, as x264 would code it anew. Repeats that
// must still push a change out of x264's frame threads are sent as that copy too, and x264's coding of
// them is checked against it.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "qor-core/config.hpp"
#include "qor-core/errors.hpp"
#include "qor-encode/backend.hpp"
#include "qor-encode/h264_frames.hpp"
#include "qor-encode/video.hpp"

struct x264_t;
struct x264_picture_t;

namespace qor::encode::x264_encoder {

// x264 picks the number of frame threads itself (1.5 per CPU this process may run on).
inline constexpr int kAutoThreads = 0;

// A map of changed blocks as x264's per-macroblock flags for a picture of `width` × `height`:
// constant for every block the map knows to be unchanged. A map of another block grid says
// nothing, and neither does no map: both give an empty result (no flags at all).
std::vector<std::uint8_t> constant_block_flags(const core::BlockChanges* changes, std::uint32_t width,
                                               std::uint32_t height);

// What x264's own coding of a repeat asks for when `copy` already went out in its place: nothing when
// it is a copy too (the same bytes once renumbered, or every block skipped) or when there is no copy
// left (an earlier mismatch already asked for the keyframe), else a keyframe.
enum class PresumedRepeat { Copy, Settled, Resync };
PresumedRepeat judge_presumed(std::span<const std::uint8_t> coded, std::span<const std::uint8_t> copy,
                              const h264_frames::StreamFacts& facts);

class X264Encoder final : public backend::Backend {
 public:
  static core::Result<std::unique_ptr<X264Encoder>> create(const core::VideoConfig& config,
                                                           video::KeyframePlacement keyframes,
                                                           int threads = kAutoThreads);
  ~X264Encoder() override;
  X264Encoder(const X264Encoder&) = delete;
  X264Encoder& operator=(const X264Encoder&) = delete;

  core::Status submit(const capture::surface::Nv12Texture& texture, std::int64_t time, bool keyframe,
                      const core::BlockChanges* changes) override;
  core::Status poll(std::vector<video::EncodedPacket>& out) override;
  core::Status finish(std::vector<video::EncodedPacket>& out) override;
  const std::vector<std::uint8_t>& sequence_header() const override { return sequence_header_; }
  // Repeated pictures sent as copies of an earlier coded repeat, without x264.
  std::uint64_t copied() const override { return copied_; }

 private:
  struct Release {
    void operator()(x264_t* h) const noexcept;
  };
  X264Encoder() = default;
  // One call of x264_encoder_encode (null picture: take a delayed frame out).
  core::Status encode(x264_picture_t* picture);
  // Takes every picture x264 holds out of it, at the end.
  core::Status drain();
  // The copy, as the picture at `time`.
  video::EncodedPacket copy_packet(std::int64_t time) const;
  // Sends the copy in place of the repeats x264 holds, once the copy is known.
  void presume_held_repeats();
  // Compares x264's coding of a repeat with the copy sent in its place.
  void check_presumed(const video::EncodedPacket& packet);
  // Moves the packets whose turn has come, renumbered, to the ready ones.
  core::Status release();

  // One submitted picture, in submission order: coded by x264 (its packet once x264 gave it back) or
  // sent as a copy.
  struct Slot {
    bool by_x264 = true;
    // An x264 picture marked wholly unchanged: its coding may be the copy to send again.
    bool repeat = false;
    std::int64_t time = 0;
    std::optional<video::EncodedPacket> packet;
  };
  // Keeps x264's coding of an unchanged picture as the copy, once decoding proves it one.
  void take_copy(const Slot& slot, const video::EncodedPacket& packet);
  // Follows what x264 coded (not presumed a copy) after its last keyframe.
  void note_coded(bool keyframe, std::span<const std::uint8_t> coded);
  // Whether the last keyframe x264 coded may be sent again for a keyframe of an unchanged picture.
  bool keyframe_repeatable() const;

  std::unique_ptr<x264_t, Release> handle_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::int64_t frame_duration_ = 0;
  std::vector<std::uint8_t> parameter_sets_;
  std::vector<std::uint8_t> sequence_header_;  // the parameter sets once a packet has come out
  // x264's version and options SEI: it goes in front of the first access unit.
  std::vector<std::uint8_t> sei_;
  std::vector<video::EncodedPacket> ready_;

  // Set when repeats may be sent as copies.
  std::optional<h264_frames::FrameNumbers> numbers_;
  std::uint32_t log2_max_frame_num_ = 0;
  h264_frames::StreamFacts facts_;
  std::deque<Slot> slots_;
  // How many pictures may wait to come out before repeats go to x264 to push the held ones out, so a
  // still screen's pictures reach the file (and survive a crash) within about half a second.
  std::size_t most_waiting_ = 2;
  std::vector<std::uint8_t> keyframe_;  // the last IDR picture, to prove a copy against
  std::vector<std::uint8_t> copy_;      // a coded repeat proven to be a copy, once x264 gave one back
  bool copy_refused_ = false;           // a coded repeat was not a copy: x264 codes every picture
  // What x264 will give back, in order: true for a repeat whose copy already went out in its place.
  std::deque<bool> in_x264_;
  bool resync_ = false;  // x264's picture and the player's may differ: the next one is a keyframe
  // x264's last keyframe, for a still screen's later keyframes: how many keyframes x264 was given and
  // gave back, whether a changed picture went to it since, and whether it coded more than copies since.
  std::vector<std::uint8_t> still_keyframe_;
  std::uint64_t keyframes_given_ = 0;
  std::uint64_t keyframes_out_ = 0;
  bool changed_since_keyframe_ = false;
  bool drifted_ = false;
  bool last_keyframe_ = false;  // the picture submitted last was a keyframe
  bool first_to_x264_ = true;   // x264 has been given no picture yet
  std::uint64_t copied_ = 0;
};

}  // namespace qor::encode::x264_encoder
