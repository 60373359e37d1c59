#pragma once
// The capture facility this process runs on, chosen once from the user's choice and the session: it lists
// and labels what can be captured, and opens sources and the pointer. The programs and the engine ask it;
// nothing else decides which platform captures. Each platform's own half lives in its folder (x11/,
// wayland/) and is reached only through this interface.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qor-capture/capture_platform.hpp"
#include "qor-capture/pointer.hpp"
#include "qor-capture/source.hpp"
#include "qor-capture/surface.hpp"
#include "qor-core/clock.hpp"
#include "qor-core/errors.hpp"
#include "qor-core/frame.hpp"

namespace qor::capture::platform {

using capture_platform::Choice;
using capture_platform::Platform;
using capture_platform::SourcePtr;

class CapturePlatform {
 public:
  virtual ~CapturePlatform() = default;

  virtual Platform kind() const = 0;
  // Whether the desktop around the program is a Wayland session, whichever platform captures: other
  // programs' key presses then reach no X grab, only the desktop's own shortcuts.
  bool wayland_desktop() const { return wayland_desktop_; }
  // Whether a source is named from this platform's lists; where it is not, the desktop's own sharing
  // dialog picks it (capture_platform::pick).
  virtual bool names_sources() const = 0;
  // The monitors (primary first, then by left edge, then by top edge) and the windows (by process name,
  // then title) a source can be named by; empty lists on a platform that names none.
  virtual core::Result<std::vector<core::MonitorInfo>> list_monitors() const = 0;
  virtual core::Result<std::vector<core::WindowInfo>> list_windows() const = 0;
  // The label a recording shows for its source.
  std::string label(const core::CaptureTarget& target) const { return capture_platform::label(target); }
  // The running source of a target: the test pattern on every platform, else a target this platform
  // captures; a target of the other platform is refused. `fps` and `clock` drive the test pattern.
  core::Result<SourcePtr> open_source(const surface::DevicePtr& device, const core::CaptureTarget& target,
                                      const source::CaptureOptions& options, double fps,
                                      core::clock::Clock& clock) const;
  // A reader of the pointer and its clicks, for a source whose pictures leave the pointer to the platform
  // (SourceOffers::own_cursor false); none when this platform lets no program read it.
  virtual std::unique_ptr<pointer::PointerReader> open_pointer() const = 0;
  // Whether presses of the pointer's buttons anywhere on the desktop can be seen (click rings need them).
  virtual bool sees_clicks() const = 0;

 protected:
  explicit CapturePlatform(bool wayland_desktop) : wayland_desktop_(wayland_desktop) {}
  // A screen or window target of this platform.
  virtual core::Result<SourcePtr> open_own(const surface::DevicePtr& device, const core::CaptureTarget& target,
                                           const source::CaptureOptions& options) const = 0;

 private:
  bool wayland_desktop_;
};

using PlatformPtr = std::shared_ptr<const CapturePlatform>;

// The platform `choice` gives in a session that is (or is not) a Wayland session (capture_platform::choose).
PlatformPtr make(Choice choice, bool wayland_session);
// The same in this process's session; the session is asked only for Auto and for what the desktop is.
PlatformPtr make(Choice choice);
// Each platform's own, defined in its folder.
PlatformPtr make_x11(bool wayland_desktop);
PlatformPtr make_portal(bool wayland_desktop, capture_platform::Openers openers = {});

// The platform of this process: the one last handed to use(), else the session's own (Auto), made on the
// first ask. Safe from any thread; a recording keeps the one it started with.
PlatformPtr current();
void use(PlatformPtr platform);

}  // namespace qor::capture::platform
