/*
 * Asks the X server for its monitors and sorts them in place, a failed query counting as no
 * monitors.
 */
#include "qor-ui/desktop/screens.hpp"

#include "qor-capture/enumerate.hpp"
#include "qor-capture/x11/x11_enumerate.hpp"

namespace qor::ui::screens {

std::vector<core::MonitorInfo> list() {
  auto monitors = capture::x11_enumerate::list_monitors().value_or(std::vector<core::MonitorInfo>{});
  capture::enumerate::order_monitors(monitors);
  return monitors;
}

}  // namespace qor::ui::screens
