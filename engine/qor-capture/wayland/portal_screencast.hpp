#pragma once
// The desktop's screen-cast portal (org.freedesktop.portal.ScreenCast) on the session bus: the user picks a
// screen or a window in the desktop's own dialog, and the portal hands over a PipeWire remote with one
// stream of it. Used on Wayland sessions, where no program may read the screen any other way.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "qor-core/errors.hpp"
#include "qor-core/frame.hpp"

namespace qor::capture::portal_screencast {

// The portal's source types (a bit mask on the wire).
enum class SourceType : std::uint32_t { Monitor = 1, Window = 2 };

// What the dialog is asked for.
struct Request {
  SourceType type = SourceType::Monitor;
  bool include_cursor = true;
  // "x11:<hex XID>" of the window the dialog belongs to, or empty.
  std::string parent_window;
  // The token the previous grant of the same choice returned; empty asks anew.
  std::string restore_token;
  // How long the dialog may stay unanswered before the start gives up (Failure::Other); none waits for
  // as long as the user takes.
  std::optional<std::chrono::milliseconds> answer_within;
};

// Why a start failed, beside the error's text. The console and the desktop program word each one.
enum class Failure : std::uint8_t {
  None,
  Cancelled,    // the user closed the dialog (response 1)
  Refused,      // the portal or the desktop said no (response 2)
  NoPortal,     // no xdg-desktop-portal, or it offers no ScreenCast
  NoPipeWire,   // the portal gave no PipeWire remote
  Other,
};

// An open screen-cast session with its one stream. Destroying it closes the session, which ends the
// desktop's sharing indicator.
class Session {
 public:
  // Runs CreateSession → SelectSources → Start → OpenPipeWireRemote. Blocks until the user has answered
  // the dialog; `cancel` ends the wait (and the session) early with Failure::Cancelled.
  static core::Result<std::unique_ptr<Session>> start(const Request& request, std::stop_token cancel = {});
  // The failure kind of an error `start` returned (None for errors of other origins), told by the
  // error's code: the text is for people and may change.
  static Failure failure_of(const core::EngineError& error);

  virtual ~Session() = default;
  // The PipeWire node of the stream.
  virtual std::uint32_t node_id() const = 0;
  // The source's size and, for a monitor, its position in the desktop's layout, as the portal reported them.
  virtual std::optional<core::Size> size() const = 0;
  virtual std::optional<core::Rect> monitor_rect() const = 0;
  virtual SourceType source_type() const = 0;
  // Whether the cursor comes as metadata (drawn by us) rather than in the picture.
  virtual bool cursor_as_metadata() const = 0;
  // The token for the next start of the same choice; empty when the portal gave none.
  virtual const std::string& restore_token() const = 0;
  // The remote's file descriptor, handed over once (-1 after).
  virtual int take_pipewire_fd() = 0;
  // Whether the portal has closed the session (the user stopped sharing).
  virtual bool closed() const = 0;
  // Called once, on the session's own thread, when the portal closes the session (or the session bus
  // is lost); at once, on the caller's thread, when it has closed already.
  virtual void on_closed(std::function<void()> callback) = 0;
};

}  // namespace qor::capture::portal_screencast
