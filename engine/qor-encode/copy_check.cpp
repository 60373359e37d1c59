#include "qor-encode/copy_check.hpp"

#include <algorithm>
#include <vector>

#include "qor-core/av.hpp"

extern "C" {
#include <libavutil/motion_vector.h>
}
#include "qor-encode/h264_frames.hpp"

namespace qor::encode::copy_check {
namespace {

bool same_picture(const AVFrame& a, const AVFrame& b) {
  if (a.width != b.width || a.height != b.height || a.format != b.format || a.format != AV_PIX_FMT_YUV420P) return false;
  for (int plane = 0; plane < 3; ++plane) {
    const int width = plane == 0 ? a.width : (a.width + 1) / 2;
    const int height = plane == 0 ? a.height : (a.height + 1) / 2;
    for (int y = 0; y < height; ++y) {
      const std::uint8_t* ra = a.data[plane] + static_cast<std::ptrdiff_t>(y) * a.linesize[plane];
      const std::uint8_t* rb = b.data[plane] + static_cast<std::ptrdiff_t>(y) * b.linesize[plane];
      if (!std::equal(ra, ra + width, rb)) return false;
    }
  }
  return true;
}

// Every macroblock of `frame` takes its whole 16x16 block from the past reference without moving it.
// Against a flat keyframe a moved block decodes as the keyframe too; only the vectors tell it apart. A
// block split further, or an intra block (which carries no vector), is refused: a copy has neither.
bool copies_every_block_unmoved(const AVFrame& frame) {
  const AVFrameSideData* side = av_frame_get_side_data(&frame, AV_FRAME_DATA_MOTION_VECTORS);
  if (!side) return false;
  const auto* vectors = reinterpret_cast<const AVMotionVector*>(side->data);
  const std::size_t count = side->size / sizeof(AVMotionVector);
  const std::size_t blocks = static_cast<std::size_t>((frame.width + 15) / 16) * static_cast<std::size_t>((frame.height + 15) / 16);
  if (count != blocks) return false;
  return std::all_of(vectors, vectors + count, [](const AVMotionVector& mv) {
    return mv.source < 0 && mv.w == 16 && mv.h == 16 && mv.motion_x == 0 && mv.motion_y == 0;
  });
}

}  // namespace

bool decodes_as_copy(std::span<const std::uint8_t> parameter_sets, std::span<const std::uint8_t> keyframe,
                     std::span<const std::uint8_t> candidate, std::uint32_t log2_max_frame_num) {
  // Numbered as they would follow each other in a stream.
  h264_frames::FrameNumbers numbers(log2_max_frame_num);
  std::vector<std::uint8_t> first(parameter_sets.begin(), parameter_sets.end());
  first.insert(first.end(), keyframe.begin(), keyframe.end());
  std::vector<std::uint8_t> second(candidate.begin(), candidate.end());
  if (!numbers.renumber(first) || !numbers.renumber(second)) return false;

  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  core::av::CodecContextPtr ctx(codec ? avcodec_alloc_context3(codec) : nullptr);
  if (!ctx) return false;
  ctx->thread_count = 1;
  ctx->export_side_data |= AV_CODEC_EXPORT_DATA_MVS;
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return false;
  core::av::PacketPtr packet(av_packet_alloc());
  std::vector<core::av::FramePtr> pictures;
  auto take = [&] {
    for (;;) {
      core::av::FramePtr frame(av_frame_alloc());
      if (!frame || avcodec_receive_frame(ctx.get(), frame.get()) < 0) return;
      // A picture the decoder had to mend is no proof of anything.
      if (frame->decode_error_flags != 0) return;
      pictures.push_back(std::move(frame));
    }
  };
  if (!packet) return false;
  for (auto* unit : {&first, &second}) {
    packet->data = unit->data();
    packet->size = static_cast<int>(unit->size());
    if (avcodec_send_packet(ctx.get(), packet.get()) < 0) return false;
    take();
  }
  avcodec_send_packet(ctx.get(), nullptr);
  take();
  // Unmoved whole blocks from the reference, and nothing added to them (the same picture comes out):
  // the candidate repeats whatever picture it follows.
  return pictures.size() == 2 && copies_every_block_unmoved(*pictures[1]) && same_picture(*pictures[0], *pictures[1]);
}

}  // namespace qor::encode::copy_check
