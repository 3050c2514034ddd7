#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <vector>

namespace QuorixTest {

// The process a window names in _NET_WM_PID; 0 when it names none.
inline int pidOfWindow(Display* connection, Window window) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    int pid = 0;
    if (XGetWindowProperty(connection, window, XInternAtom(connection, "_NET_WM_PID", False), 0, 1,
                           False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        data) {
        if (count == 1)
            pid = static_cast<int>(*reinterpret_cast<long*>(data));
        XFree(data);
    }
    return pid;
}

// The process whose window has the input focus; 0 when none does.
inline int focusedPid(Display* connection) {
    Window window = None;
    int revert = 0;
    XGetInputFocus(connection, &window, &revert);
    return window != None && window != PointerRoot ? pidOfWindow(connection, window) : 0;
}

// The user turns to a window of the processes: it gets the keyboard. Without a window manager
// the top-level windows are the root's children.
inline void focusWindowOf(Display* connection, const std::vector<int>& pids) {
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(connection, DefaultRootWindow(connection), &root, &parent, &children, &count))
        return;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attributes{};
        if (std::find(pids.begin(), pids.end(), pidOfWindow(connection, children[i])) !=
                pids.end() &&
            XGetWindowAttributes(connection, children[i], &attributes) &&
            attributes.map_state == IsViewable)
            XSetInputFocus(connection, children[i], RevertToPointerRoot, CurrentTime);
    }
    if (children)
        XFree(children);
    XSync(connection, False);
}

} // namespace QuorixTest
