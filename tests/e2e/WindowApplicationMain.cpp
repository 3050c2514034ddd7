// The application of the session test: one window on $DISPLAY that names this process
// (_NET_WM_PID) and takes the input focus, then nothing until the process is ended. It ends
// with the test that started it. With "--asks-on-close SECONDS" it accepts the window manager's
// close request, names its window "asked to close" and, like an editor that asks about unsaved
// work, ends that long after it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

int main(int argc, char** argv) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1)
        return 1;
    const bool asksOnClose = argc == 3 && std::strcmp(argv[1], "--asks-on-close") == 0;
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return 2;
    const Window window =
        XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 200, 200, 0, 0, 0);
    const long pid = ::getpid();
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    XChangeProperty(display, window, XA_WM_CLIENT_MACHINE, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(host),
                    static_cast<int>(std::strlen(host)));
    Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    if (asksOnClose)
        XSetWMProtocols(display, window, &deleteWindow, 1);
    XSelectInput(display, window, StructureNotifyMask);
    XMapWindow(display, window);
    // The focus can only be set on a window that is viewable.
    for (XEvent event; XNextEvent(display, &event) == 0 && event.type != MapNotify;) {
    }
    XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
    XSync(display, False);
    if (!asksOnClose)
        for (;;)
            ::pause();
    for (XEvent event; XNextEvent(display, &event) == 0;) {
        if (event.type == ClientMessage &&
            static_cast<Atom>(event.xclient.data.l[0]) == deleteWindow) {
            XStoreName(display, window, "asked to close");
            XSync(display, False);
            std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[2])));
            return 0;
        }
    }
    return 3;
}
