// The GlobalShortcuts side of the test session's portal backend (org.freedesktop.impl.portal.GlobalShortcuts):
// it binds whatever an application asks for, at once and without a dialog, and fires a shortcut when a
// test asks. Served on the backend's own connection, beside its ScreenCast.
//
// Controls, in the backend's control folder:
//   shortcuts     read by every CreateSession, kept: "refuse" answers it with response 2, as a desktop
//                 that will not hand out shortcuts (the application keeps its own key grabs).
//   binds         written here: how many BindShortcuts calls were answered.
//   last-bind     written here after each BindShortcuts: "parent=STRING" on the first line, then one line
//                 per shortcut: "ID<TAB>PREFERRED_TRIGGER<TAB>DESCRIPTION" (an empty field when not given).
// A test fires a shortcut with a method of the backend's own, Activate(s ID) → u, of the interface
// org.quorin.Test.GlobalShortcuts at /org/quorin/test on the bus name org.freedesktop.impl.portal.desktop.
// quorintest (busctl --user call NAME PATH INTERFACE Activate s ID), which sends Activated then Deactivated for ID to every open session that bound it and returns how many
// sessions that was (u).
#pragma once

#include <systemd/sd-bus.h>

#include <filesystem>

namespace qor::testenv {

// Exports the interface and the test method on `bus`; call before the bus name is requested.
void serve_global_shortcuts(sd_bus* bus, const std::filesystem::path& control);

}  // namespace qor::testenv
