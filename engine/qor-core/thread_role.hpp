#pragma once
// The drawing thread of a program with a window must never wait on the engine, the disk or the desktop:
// a wait there freezes the window. The operations that may wait say so on entry, and a call made on the
// drawing thread is counted and logged, so a test (or a user's log) shows the fault wherever the call
// came from, however fast the machine happened to be.

#include <cstdint>
#include <string_view>

namespace qor::core::thread_role {

// Marks the calling thread as the drawing thread, for as long as it runs.
void mark_drawing_thread();

// True on a thread marked as drawing.
bool on_drawing_thread();

// Called first by an operation that may wait (`operation` names it): on the drawing thread the call is
// counted and logged at error level. It never stops the call.
void may_wait(std::string_view operation);

// How many calls of operations that may wait were made on a drawing thread so far.
std::uint64_t waits_on_drawing_thread();

}  // namespace qor::core::thread_role
