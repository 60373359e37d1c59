#pragma once
// Our own X connections: protocol errors on them are recorded instead of ending the process, and a
// lost server marks the connection lost instead of calling exit(). Xlib's handlers are process-wide,
// so one installed handler dispatches by connection and hands errors of foreign connections on.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "qor-core/errors.hpp"

struct _XDisplay;  // Xlib's Display

namespace qor::capture::x11 {

// Makes ours the process's X error handler again. A toolkit that sets its own handler around making a
// window may leave Xlib's default behind (which exits the process on any protocol error), as some GLFW
// releases do: call this after every window it makes.
void install_error_handler();

class Connection {
 public:
  struct State;

  // Opens $DISPLAY; Platform when no server answers.
  static core::Result<Connection> open();

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  _XDisplay* get() const;
  // True once the server has gone; every later request on the connection is void.
  bool lost() const;
  // The display name the connection was opened with (for messages).
  const std::string& name() const;
  // The XInput extension's opcode when the server speaks XInput 2.1 or later, whose raw events reach
  // every client, also one that holds no grab; none otherwise. Call it before any other XInput call.
  std::optional<int> raw_input_opcode() const;

 private:
  friend class ErrorTrap;
  explicit Connection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Collects the protocol errors raised on one connection from its construction on.
class ErrorTrap {
 public:
  explicit ErrorTrap(const Connection& connection);
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  ~ErrorTrap();

  // Waits until the server has handled every request sent so far; the first error code seen, 0 when none.
  int sync();
  // The first error code seen so far without waiting.
  int error() const;
  // A Platform error describing the first error seen ("BadWindow (invalid Window parameter)").
  core::EngineError to_error(std::string_view what) const;

 private:
  const Connection& connection_;
};

}  // namespace qor::capture::x11
