#pragma once

#include "SessionIdleness.h"

#include <memory>
#include <string>

namespace Quorix {

// GNOME's org.gnome.Mutter.IdleMonitor on the session bus (DBUS_SESSION_BUS_ADDRESS, else
// $XDG_RUNTIME_DIR/bus). Nothing, with the reason in `why`, when there is no session bus or
// nobody owns that name on it.
std::unique_ptr<SessionIdleness> openMutterIdleMonitor(std::string& why);

} // namespace Quorix
