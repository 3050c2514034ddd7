#pragma once

#include "disabler/DebugLog.h"

#include <memory>
#include <optional>

namespace Quorix {

// The top-level windows of the application's processes, as this desktop knows them. Used from
// the worker thread only, over a connection of its own.
class ApplicationWindows {
public:
    virtual ~ApplicationWindows() = default;
    // Minimises every visible top-level window of the process.
    virtual void minimise(int pid) = 0;
    virtual void restore(int pid) = 0;
    // Asks every visible top-level window of the process that accepts such a request to close;
    // the number of windows asked (0: the caller ends the process otherwise).
    virtual int requestClose(int pid) = 0;
    // True when some client holds the keyboard or the pointer: a holder that is stopped would
    // freeze the whole desktop's input, this program's window included.
    virtual bool inputGrabbed() = 0;
    // The process of the window manager, which must never be stopped. A client may claim this,
    // so it only ever keeps a process from being touched.
    virtual std::optional<int> windowManagerProcess() = 0;
    // The display server's process when it runs on this host (a rootless server runs as the
    // user): stopping it would freeze the desktop, this program's window included.
    virtual std::optional<int> displayServerProcess() = 0;
};

// The desktop's windows (X11 when DISPLAY names a display); without a display, windows that are
// never found, which the log says once.
std::unique_ptr<ApplicationWindows> openApplicationWindows(DebugLog& log);

} // namespace Quorix
