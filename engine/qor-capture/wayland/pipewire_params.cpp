/*
 * Builds SPA pods, the parameter objects a PipeWire stream negotiates with, inside the byte
 * storage of a caller's `Params`, and leaves pointers to them in `pods`. `formats` writes one
 * object listing the pictures accepted; `buffers` writes the buffer request and one object per
 * kind of metadata. Both start again at the front of the storage, so a call overwrites what an
 * earlier one built in the same `Params`: those pods must no longer be in use.
 */
#include "qor-capture/wayland/pipewire_params.hpp"

// The SPA builders are C macros made of compound literals, which ISO C++ does not know.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/format.h>
#include <spa/param/param.h>
#include <spa/param/video/raw.h>
#include <spa/pod/builder.h>

#include "qor-capture/wayland/pipewire_frames.hpp"

namespace qor::capture::pipewire_params {
namespace {

spa_pod_builder builder_for(Params& out) {
  // The builder writes into the vector's own bytes, so resizing `storage` afterwards would leave
  // `pods` dangling.
  return SPA_POD_BUILDER_INIT(out.storage.data(), static_cast<std::uint32_t>(out.storage.size()));
}

}  // namespace

void formats(Params& out) {
  auto b = builder_for(out);
  const spa_rectangle def{1920, 1080};
  const spa_rectangle min{1, 1};
  const spa_rectangle max{16384, 16384};
  // A rate of 0/1 is PipeWire's way of saying variable, so a source without a fixed frame rate
  // matches too.
  const spa_fraction rate_def{0, 1};
  const spa_fraction rate_min{0, 1};
  const spa_fraction rate_max{1000, 1};
  // A choice lists its default first, then the alternatives: BGRx stands twice, and the 5 counts
  // both. The ranges likewise run default, minimum, maximum.
  out.pods.assign(1, static_cast<const spa_pod*>(spa_pod_builder_add_object(
                         &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat,
                         SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
                         SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
                         SPA_FORMAT_VIDEO_format,
                         SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                                                SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
                         SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&def, &min, &max),
                         SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate_def, &rate_min, &rate_max))));
}

void buffers(Params& out, std::uint32_t damage_slots, bool cursor, std::uint32_t cursor_side) {
  auto b = builder_for(out);
  // The old pointers lead into bytes about to be overwritten.
  out.pods.clear();
  // The data type is a mask with one bit per memory type, hence the shifts.
  const int memory = (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr);
  out.pods.push_back(static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
      SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 32),
      SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(memory))));
  out.pods.push_back(static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
      SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
      SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header)))));
  out.pods.push_back(static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
      SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoCrop),
      SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_region)))));
  const int region = sizeof(spa_meta_region);
  // The size sets how many rectangles fit: 4 slots of 16 bytes ask for 64 and accept down to 16.
  // `damage_slots` must be at least 1, or the maximum falls below the minimum.
  out.pods.push_back(static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
      SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
      SPA_PARAM_META_size, SPA_POD_CHOICE_RANGE_Int(region * static_cast<int>(damage_slots), region,
                                                     region * static_cast<int>(damage_slots)))));
  if (cursor) {
    // Room for a 256-pixel-square bitmap is preferred, down to a single pixel; `cursor_side` below
    // 256 would put the default above the maximum.
    out.pods.push_back(static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
        SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
        SPA_PARAM_META_size, SPA_POD_CHOICE_RANGE_Int(pipewire_frames::cursor_meta_size(256), pipewire_frames::cursor_meta_size(1),
                                                       pipewire_frames::cursor_meta_size(cursor_side)))));
  }
}

}  // namespace qor::capture::pipewire_params
#pragma GCC diagnostic pop
