#pragma once
// The parameters the capture's PipeWire stream announces: the shared-memory RGB formats it takes (with
// no DMA-BUF modifier, so compositors hand out plain memory with or without a GPU), and, once a format
// is fixed, the buffers and the metadata it wants with them.

#include <cstdint>
#include <vector>

#include <spa/pod/pod.h>

namespace qor::capture::pipewire_params {

// Room for the pods; the params point into it, so it outlives them.
struct Params {
  std::vector<std::uint8_t> storage = std::vector<std::uint8_t>(4096);
  std::vector<const spa_pod*> pods;
};

// BGRx, BGRA, RGBx, RGBA of any size.
void formats(Params& out);
// Shared memory only; header, crop, damage (`damage_slots` rectangles) and, when `cursor`, cursor metadata
// with a bitmap of up to `cursor_side` pixels square.
void buffers(Params& out, std::uint32_t damage_slots, bool cursor, std::uint32_t cursor_side);

}  // namespace qor::capture::pipewire_params
