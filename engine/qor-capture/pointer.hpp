#pragma once
// The pointer as a platform lets a program read it, apart from any picture.

#include <cstdint>
#include <optional>

#include "qor-core/frame.hpp"

namespace qor::capture::pointer {

// Presses of each button since the previous look at the pointer, as the input events report them.
struct ButtonPresses {
  std::uint32_t left = 0;
  std::uint32_t right = 0;
};

// One look at the pointer: its screen position (none when unknown), the two main buttons as they
// are now, and how often each was pressed since the previous look.
struct PointerSample {
  std::optional<core::Point> screen;
  bool left = false;
  bool right = false;
  ButtonPresses presses;
};

class PointerReader {
 public:
  virtual ~PointerReader() = default;
  virtual PointerSample read() = 0;
};

}  // namespace qor::capture::pointer
