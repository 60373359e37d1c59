#pragma once
// Reading a mapping of a file that another process can shrink at any time: a read past the file's new
// end raises SIGBUS, which would end the program. While a copy runs, a SIGBUS in the range it reads
// replaces the rest of that range in our mapping with zeros, and the copy reports it: the read goes on
// and fails instead. Any other SIGBUS goes where it would have gone without us.

#include <cstddef>
#include <cstdint>

namespace qor::capture::shm_guard {

// Copies `length` bytes from `from`, in a shared mapping of a file; false when the file ended before
// the range did, and the mapping then reads zeros from there on.
bool copy(std::uint8_t* to, const std::uint8_t* from, std::size_t length);

}  // namespace qor::capture::shm_guard
