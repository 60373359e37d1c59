#pragma once
// The screens the program's own windows are placed on, as the X server they live on reports them. The
// region selector, its outline and the settings window are placed on them whichever platform captures: on
// the portal, which names no screen, they are Xwayland's view of the desktop's monitors.

#include <vector>

#include "qor-core/frame.hpp"

namespace qor::ui::screens {

// Primary first, then by left edge, then by top edge; empty when the X server cannot be asked.
std::vector<core::MonitorInfo> list();

}  // namespace qor::ui::screens
