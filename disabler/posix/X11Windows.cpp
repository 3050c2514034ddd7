// The application's windows on an X11 display, over a connection of this object's own.
#include "disabler/posix/X11Windows.h"

#include "System/StringUtils.h"
#include "disabler/ApplicationWindows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <unistd.h>
#include <vector>

namespace Quorix {

bool isThisHost(const std::string& windowMachine, const std::string& thisHost) {
    const std::string machine = lowerCopy(windowMachine);
    const std::string host = lowerCopy(thisHost);
    if (machine.empty() || host.empty())
        return false;
    if (machine == host)
        return true;
    if (machine.find('.') != std::string::npos && host.find('.') != std::string::npos)
        return false;
    return machine.substr(0, machine.find('.')) == host.substr(0, host.find('.'));
}

namespace {

// Xlib has one error handler and one handler for a lost connection for the whole process, and
// their defaults end the program. Errors on this file's connections are only recorded (a window
// that vanished meanwhile is an answer, not a fault), and a lost one is left to the
// connection's own exit handler; every other connection's go on to the handlers that were
// there before. A toolkit that installs its own handlers later takes them over again.
std::mutex connectionsGuard;
std::map<Display*, int*> connectionErrors;
std::atomic<XErrorHandler> previousHandler{nullptr};
std::atomic<XIOErrorHandler> previousIOHandler{nullptr};
std::once_flag handlersInstalled;

bool isOurs(Display* display, int errorCode) {
    std::lock_guard guard(connectionsGuard);
    const auto found = connectionErrors.find(display);
    if (found == connectionErrors.end())
        return false;
    if (errorCode != Success)
        *found->second = errorCode;
    return true;
}

int onXError(Display* display, XErrorEvent* event) {
    if (isOurs(display, event->error_code))
        return 0;
    const XErrorHandler previous = previousHandler.load();
    return previous ? previous(display, event) : 0;
}

int onIOError(Display* display) {
    if (isOurs(display, Success))
        return 0;
    const XIOErrorHandler previous = previousIOHandler.load();
    return previous ? previous(display) : 0;
}

// A server that goes away between Xlib's check of the socket and its write raises SIGPIPE. The
// signal is held back for this thread and swallowed, so that it cannot end the program.
class BrokenPipeHeld {
public:
    BrokenPipeHeld() {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, &saved_);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~BrokenPipeHeld() {
        sigset_t pending;
        sigpending(&pending);
        if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            const timespec now{};
            sigtimedwait(&pipe, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    BrokenPipeHeld(const BrokenPipeHeld&) = delete;
    BrokenPipeHeld& operator=(const BrokenPipeHeld&) = delete;

private:
    sigset_t saved_;
    bool wasPending_ = false;
};

std::string hostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

std::string windowText(Window window) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%lx", window);
    return text;
}

class NoWindows : public ApplicationWindows {
public:
    void minimise(int) override {}
    void restore(int) override {}
    int requestClose(int) override { return 0; }
    bool inputGrabbed() override { return false; }
    std::optional<int> windowManagerProcess() override { return std::nullopt; }
    std::optional<int> displayServerProcess() override { return std::nullopt; }
};

class X11Windows : public ApplicationWindows {
public:
    X11Windows(Display* display, DebugLog& log)
        : display_(display), root_(DefaultRootWindow(display)), screen_(DefaultScreen(display)),
          host_(hostName()), log_(log) {
        {
            std::lock_guard guard(connectionsGuard);
            connectionErrors[display_] = &lastError_;
        }
        XSetIOErrorExitHandler(display_, onConnectionLost, this);
        const char* names[] = {"_NET_CLIENT_LIST",
                               "_NET_WM_PID",
                               "WM_STATE",
                               "WM_PROTOCOLS",
                               "WM_DELETE_WINDOW",
                               "_NET_ACTIVE_WINDOW",
                               "_NET_SUPPORTING_WM_CHECK"};
        Atom atoms[std::size(names)] = {};
        const BrokenPipeHeld held;
        XInternAtoms(display_, const_cast<char**>(names), std::size(names), False, atoms);
        clientList_ = atoms[0];
        wmPid_ = atoms[1];
        wmState_ = atoms[2];
        wmProtocols_ = atoms[3];
        wmDeleteWindow_ = atoms[4];
        activeWindow_ = atoms[5];
        supportingWmCheck_ = atoms[6];
    }

    // Closing still talks to the server, so the connection stays registered until it is done.
    ~X11Windows() override {
        {
            const BrokenPipeHeld held;
            XCloseDisplay(display_);
        }
        std::lock_guard guard(connectionsGuard);
        connectionErrors.erase(display_);
    }

    X11Windows(const X11Windows&) = delete;
    X11Windows& operator=(const X11Windows&) = delete;

    void minimise(int pid) override {
        const BrokenPipeHeld held;
        for (const Window window : windowsOf(pid)) {
            XIconifyWindow(display_, window, screen_);
            trace(window, pid, "minimised");
        }
        settle();
    }

    // Mapping an iconic window is how a client asks its window manager to show it again; the
    // activation request then brings it to the front.
    void restore(int pid) override {
        const BrokenPipeHeld held;
        for (const Window window : windowsOf(pid)) {
            XMapRaised(display_, window);
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = window;
            event.xclient.message_type = activeWindow_;
            event.xclient.format = 32;
            event.xclient.data.l[0] = 1; // the request comes from an application
            event.xclient.data.l[1] = CurrentTime;
            XSendEvent(display_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask,
                       &event);
            trace(window, pid, "restored");
        }
        settle();
    }

    int requestClose(int pid) override {
        const BrokenPipeHeld held;
        int asked = 0;
        for (const Window window : windowsOf(pid)) {
            if (!acceptsDeleteRequest(window))
                continue;
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = window;
            event.xclient.message_type = wmProtocols_;
            event.xclient.format = 32;
            event.xclient.data.l[0] = static_cast<long>(wmDeleteWindow_);
            event.xclient.data.l[1] = CurrentTime;
            lastError_ = Success;
            XSendEvent(display_, window, False, NoEventMask, &event);
            if (settle() && lastError_ == Success) {
                ++asked;
                trace(window, pid, "asked to close");
            }
        }
        return asked;
    }

    // A zero-wait grab of our own fails exactly when another client holds the device.
    bool inputGrabbed() override {
        const BrokenPipeHeld held;
        if (!alive())
            return false;
        const int keyboard =
            XGrabKeyboard(display_, root_, False, GrabModeAsync, GrabModeAsync, CurrentTime);
        if (keyboard == GrabSuccess)
            XUngrabKeyboard(display_, CurrentTime);
        const int pointer = XGrabPointer(display_, root_, False, 0, GrabModeAsync, GrabModeAsync,
                                         None, None, CurrentTime);
        if (pointer == GrabSuccess)
            XUngrabPointer(display_, CurrentTime);
        if (!settle())
            return false;
        const auto heldByOther = [](int status) {
            return status == AlreadyGrabbed || status == GrabFrozen;
        };
        const bool grabbed = heldByOther(keyboard) || heldByOther(pointer);
        if (grabbed)
            log_.write(2, std::string("Another client holds the ") +
                              (heldByOther(keyboard) ? "keyboard" : "pointer"));
        return grabbed;
    }

    // The window manager names a window of its own on the root, which names itself in turn; a
    // leftover of a manager that ended points at a window that is gone or names another.
    std::optional<int> windowManagerProcess() override {
        const BrokenPipeHeld held;
        if (!alive())
            return std::nullopt;
        const auto check = cardinals(root_, supportingWmCheck_, XA_WINDOW);
        if (!check || check->empty())
            return std::nullopt;
        const Window window = (*check)[0];
        const auto self = cardinals(window, supportingWmCheck_, XA_WINDOW);
        if (!self || self->empty() || (*self)[0] != window)
            return std::nullopt;
        const std::string machine = text(window, XA_WM_CLIENT_MACHINE);
        if (!machine.empty() && !isThisHost(machine, host_))
            return std::nullopt;
        const auto pid = cardinals(window, wmPid_, XA_CARDINAL);
        if (!pid || pid->empty() || (*pid)[0] == 0 || (*pid)[0] > INT_MAX)
            return std::nullopt;
        return static_cast<int>((*pid)[0]);
    }

    // The kernel's word for the peer of a local connection; a network display has none here.
    std::optional<int> displayServerProcess() override {
        ucred peer{};
        socklen_t size = sizeof peer;
        if (!alive() ||
            ::getsockopt(ConnectionNumber(display_), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
            peer.pid <= 0)
            return std::nullopt;
        return static_cast<int>(peer.pid);
    }

private:
    static void onConnectionLost(Display*, void* self) {
        static_cast<X11Windows*>(self)->lost_ = true;
    }

    // One property as the server holds it; type None when it is missing or the window is gone.
    struct Property {
        Property(X11Windows& windows, Window window, Atom property, Atom wanted, long length) {
            unsigned long remaining = 0;
            if (windows.lost_ ||
                XGetWindowProperty(windows.display_, window, property, 0, length, False, wanted,
                                   &type, &format, &count, &remaining, &data) != Success)
                type = None;
        }
        ~Property() {
            if (data)
                XFree(data);
        }
        Property(const Property&) = delete;
        Property& operator=(const Property&) = delete;

        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned char* data = nullptr;
    };

    // Waits until the server has handled every request sent; false once the server is gone.
    bool settle() {
        if (!lost_)
            XSync(display_, False);
        return alive();
    }

    bool alive() {
        if (lost_ && !lostLogged_) {
            lostLogged_ = true;
            log_.write(1, "The X display went away: the application's windows are left as they "
                          "are");
        }
        return !lost_;
    }

    void trace(Window window, int pid, const char* what) {
        if (log_.wants(4))
            log_.write(4, "Window " + windowText(window) + " of process " + std::to_string(pid) +
                              " " + what);
    }

    // The 32-bit items of a property of that type; nothing when the property is missing, of
    // another type, or the window is gone.
    std::optional<std::vector<unsigned long>> cardinals(Window window, Atom property, Atom type) {
        const Property read(*this, window, property, type, 65536);
        if (read.type != type || read.format != 32)
            return std::nullopt;
        const auto* items = reinterpret_cast<const unsigned long*>(read.data);
        return std::vector<unsigned long>(items, items + read.count);
    }

    std::string text(Window window, Atom property) {
        const Property read(*this, window, property, AnyPropertyType, 1024);
        if (read.type == None || read.format != 8)
            return {};
        const std::string value(reinterpret_cast<const char*>(read.data), read.count);
        return value.substr(0, value.find('\0'));
    }

    bool hasProperty(Window window, Atom property) {
        return Property(*this, window, property, AnyPropertyType, 0).type != None;
    }

    // A window manager that keeps a client list names its clients there. Otherwise the root's
    // children are the clients, or, for a manager that puts each client into a frame of its
    // own, the frame's children that carry the window manager's state.
    std::vector<Window> topLevelWindows() {
        if (const auto listed = cardinals(root_, clientList_, XA_WINDOW))
            return {listed->begin(), listed->end()};
        std::vector<Window> windows;
        for (const Window child : children(root_)) {
            if (hasProperty(child, wmPid_) || hasProperty(child, wmState_)) {
                windows.push_back(child);
                continue;
            }
            for (const Window client : children(child))
                if (hasProperty(client, wmState_))
                    windows.push_back(client);
        }
        return windows;
    }

    std::vector<Window> children(Window parent) {
        Window root = None;
        Window grandParent = None;
        Window* list = nullptr;
        unsigned count = 0;
        if (lost_ || !XQueryTree(display_, parent, &root, &grandParent, &list, &count))
            return {};
        std::vector<Window> windows(list, list + count);
        if (list)
            XFree(list);
        return windows;
    }

    // Shown: in the normal or iconic state for a window manager; without one, mapped on
    // screen and not a pop-up that no manager would take. A window its program has hidden
    // (withdrawn) is never touched.
    bool isShown(Window window) {
        if (const auto state = cardinals(window, wmState_, wmState_); state && !state->empty())
            return (*state)[0] == NormalState || (*state)[0] == IconicState;
        XWindowAttributes attributes{};
        return !lost_ && XGetWindowAttributes(display_, window, &attributes) &&
               attributes.map_state == IsViewable && !attributes.override_redirect;
    }

    std::set<Window> windowsOf(int pid) {
        std::set<Window> windows;
        if (pid <= 0 || !alive())
            return windows;
        for (const Window window : topLevelWindows()) {
            const auto owner = cardinals(window, wmPid_, XA_CARDINAL);
            if (owner && !owner->empty() && (*owner)[0] == static_cast<unsigned long>(pid) &&
                isThisHost(text(window, XA_WM_CLIENT_MACHINE), host_) && isShown(window))
                windows.insert(window);
        }
        settle();
        return windows;
    }

    bool acceptsDeleteRequest(Window window) {
        Atom* protocols = nullptr;
        int count = 0;
        if (lost_ || !XGetWMProtocols(display_, window, &protocols, &count))
            return false;
        const bool accepts =
            std::find(protocols, protocols + count, wmDeleteWindow_) != protocols + count;
        XFree(protocols);
        return accepts;
    }

    Display* display_;
    Window root_;
    int screen_;
    std::string host_;
    DebugLog& log_;
    int lastError_ = Success;
    bool lost_ = false;
    bool lostLogged_ = false;
    Atom clientList_ = None;
    Atom wmPid_ = None;
    Atom wmState_ = None;
    Atom wmProtocols_ = None;
    Atom wmDeleteWindow_ = None;
    Atom activeWindow_ = None;
    Atom supportingWmCheck_ = None;
};

} // namespace

std::string unreachableDisplay() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name)
        return "no X display: DISPLAY is not set";
    Display* display = nullptr;
    {
        const BrokenPipeHeld held;
        display = XOpenDisplay(name);
    }
    if (!display)
        return std::string("the X display \"") + name + "\" cannot be opened";
    const BrokenPipeHeld held;
    XCloseDisplay(display);
    return "";
}

std::unique_ptr<ApplicationWindows> openApplicationWindows(DebugLog& log) {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) {
        log.write(1, "No X display (DISPLAY is not set): the application's windows are left as "
                     "they are");
        return std::make_unique<NoWindows>();
    }
    std::call_once(handlersInstalled, [] {
        previousHandler = XSetErrorHandler(onXError);
        previousIOHandler = XSetIOErrorHandler(onIOError);
    });
    Display* display = nullptr;
    {
        const BrokenPipeHeld held;
        display = XOpenDisplay(name);
    }
    if (!display) {
        log.write(1, std::string("No X display (\"") + name +
                         "\" cannot be opened): the application's windows are left as they are");
        return std::make_unique<NoWindows>();
    }
    log.write(2,
              std::string("The application's windows are those of the X display \"") + name + "\"");
    return std::make_unique<X11Windows>(display, log);
}

} // namespace Quorix
