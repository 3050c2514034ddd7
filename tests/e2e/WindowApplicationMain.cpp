// The application of the session test: one window on $DISPLAY that names this process
// (_NET_WM_PID) and takes the input focus, then nothing until the process is ended. It ends
// with the test that started it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

int main() {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1)
        return 1;
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return 2;
    const Window window =
        XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 200, 200, 0, 0, 0);
    const long pid = ::getpid();
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    XSelectInput(display, window, StructureNotifyMask);
    XMapWindow(display, window);
    // The focus can only be set on a window that is viewable.
    for (XEvent event; XNextEvent(display, &event) == 0 && event.type != MapNotify;) {
    }
    XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
    XSync(display, False);
    for (;;)
        ::pause();
}
