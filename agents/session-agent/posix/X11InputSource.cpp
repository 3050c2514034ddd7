// POSIX half of the session's input: raw events of the X display through XInput2.
#include "InputSource.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <thread>
#include <unistd.h>

namespace Quorix {

namespace {

constexpr auto catchUpLimit = std::chrono::seconds(5);
// Levels walked up from the focused window to one that names its process.
constexpr int maximumWindowLevels = 64;
constexpr auto handOverInterval = std::chrono::milliseconds(250);
// A compositor restarts its Xwayland at once; one that does not is gone with the session.
constexpr auto reconnectLimit = std::chrono::seconds(30);
constexpr auto reconnectPause = std::chrono::milliseconds(250);

// Xlib's handlers are process-wide and their defaults end the program: errors on these
// connections (a window that vanished while it was asked about) are dropped, every other
// connection's go on to the handlers that were there before.
std::mutex connectionsGuard;
std::set<Display*> connections;
std::atomic<XErrorHandler> previousHandler{nullptr};
std::atomic<XIOErrorHandler> previousIOHandler{nullptr};
std::once_flag handlersInstalled;

bool isOurs(Display* display) {
    const std::lock_guard hold(connectionsGuard);
    return connections.contains(display);
}

int onXError(Display* display, XErrorEvent* event) {
    if (isOurs(display))
        return 0;
    const XErrorHandler previous = previousHandler.load();
    return previous ? previous(display, event) : 0;
}

int onIOError(Display* display) {
    if (isOurs(display))
        return 0;
    const XIOErrorHandler previous = previousIOHandler.load();
    return previous ? previous(display) : 0;
}

class X11Input : public InputSource {
public:
    ~X11Input() override {
        if (thread_.joinable()) {
            {
                const std::lock_guard hold(guard_);
                stopping_ = true;
            }
            wake();
            thread_.join();
        }
        disconnect();
        for (const int fd : wakeUp_)
            if (fd >= 0)
                ::close(fd);
    }

    bool start(Sink sink, Lost lost, Notice notice, std::string& why) override {
        const char* name = std::getenv("DISPLAY");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        if (!name || !*name) {
            why = wayland && *wayland ? "a Wayland session without an X display (no Xwayland)"
                                      : "no X display: DISPLAY is not set";
            return false;
        }
        name_ = name;
        // The X display of a Wayland session is its compositor's Xwayland, which comes back
        // when it crashed.
        reconnects_ = wayland && *wayland;
        std::call_once(handlersInstalled, [] {
            previousHandler = XSetErrorHandler(onXError);
            previousIOHandler = XSetIOErrorHandler(onIOError);
        });
        if (!connect(why) || ::pipe2(wakeUp_, O_CLOEXEC | O_NONBLOCK) != 0) {
            if (why.empty())
                why = "no pipe for the input thread";
            return false;
        }
        sink_ = std::move(sink);
        lostHandler_ = std::move(lost);
        notice_ = std::move(notice);
        observedSince_ = Clock::now();
        thread_ = std::thread([this] { run(); });
        return true;
    }

    bool catchUp(std::string& why) override {
        std::unique_lock hold(guard_);
        if (reconnecting_) {
            why = "the X display went away and is being connected to again";
            return false;
        }
        const std::uint64_t ticket = ++asked_;
        hold.unlock();
        wake();
        hold.lock();
        const bool answered = caughtUp_.wait_for(
            hold, catchUpLimit, [&] { return done_ >= ticket || ended_ || reconnecting_; });
        if (ended_) {
            why = "the X display went away";
            return false;
        }
        if (!answered || reconnecting_) {
            why = "the X display did not answer in time";
            return false;
        }
        return true;
    }

    Clock::time_point observedSince() override {
        const std::lock_guard hold(guard_);
        return observedSince_;
    }

private:
    // Opens the display and asks for its raw input; the input thread's alone once it runs.
    bool connect(std::string& why) {
        const char* name = name_.c_str();
        display_ = XOpenDisplay(name);
        if (!display_) {
            why = std::string("the X display \"") + name + "\" cannot be opened";
            return false;
        }
        {
            const std::lock_guard hold(connectionsGuard);
            connections.insert(display_);
        }
        XSetIOErrorExitHandler(display_, onConnectionLost, this);
        int event = 0;
        int error = 0;
        int major = 2;
        int minor = 2;
        if (!XQueryExtension(display_, "XInputExtension", &opcode_, &event, &error) ||
            XIQueryVersion(display_, &major, &minor) != Success) {
            why = std::string("the X display \"") + name + "\" has no XInput 2 extension";
            return false;
        }
        root_ = DefaultRootWindow(display_);
        activeWindow_ = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
        windowPid_ = XInternAtom(display_, "_NET_WM_PID", False);
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawKeyPress);
        XISetMask(bits, XI_RawKeyRelease);
        XISetMask(bits, XI_RawButtonPress);
        XISetMask(bits, XI_RawMotion);
        // Master devices only: each slave's event comes once more through its master.
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
        XISelectEvents(display_, root_, &mask, 1);
        XSync(display_, False);
        return true;
    }

    // Xlib keeps a lost connection's lock as the reading thread left it, and closing it would
    // wait for that thread for ever: only its socket is closed then, and the few bytes of the
    // display's own record are left (once per restart of the display). Its errors stay dropped.
    void disconnect() {
        if (display_ && lost_) {
            ::close(ConnectionNumber(display_));
        } else if (display_) {
            XCloseDisplay(display_);
            const std::lock_guard hold(connectionsGuard);
            connections.erase(display_);
        }
        display_ = nullptr;
    }

    static void onConnectionLost(Display*, void* self) {
        static_cast<X11Input*>(self)->lost_ = true;
    }

    void wake() {
        const char byte = 1;
        [[maybe_unused]] const auto ignored = ::write(wakeUp_[1], &byte, 1);
    }

    void run() {
        // A server that went away makes Xlib's next write raise SIGPIPE, in this thread.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        while (observe() && reconnects_ && reconnect()) {
        }
        {
            const std::lock_guard hold(guard_);
            ended_ = lost_.load();
            caughtUp_.notify_all();
        }
        if (lost_ && lostHandler_)
            lostHandler_(reconnects_ ? "the X display went away and did not come back within " +
                                           std::to_string(reconnectLimit.count()) + " s"
                                     : "the X display went away");
    }

    // Until the display is lost (true) or the source stops (false).
    bool observe() {
        std::uint64_t asked = 0;
        while (!lost_) {
            if (XPending(display_) == 0 && !lost_) {
                // While a batch is open the server's next events wait in the connection until
                // it is due: a steady stream of input then wakes this thread a few times a
                // second, not once per event.
                const bool batchOpen = mouse_ > 0 || keyboard_ > 0;
                pollfd ready[2] = {{wakeUp_[0], POLLIN, 0},
                                   {ConnectionNumber(display_), POLLIN, 0}};
                ::poll(ready, batchOpen ? 1 : 2, pollMilliseconds());
            }
            char drained[64];
            while (::read(wakeUp_[0], drained, sizeof drained) > 0) {
            }
            {
                const std::lock_guard hold(guard_);
                if (stopping_)
                    return false;
                asked = asked_;
            }
            // The answer to a round trip comes after every event the server had sent before.
            if (asked > done_)
                XSync(display_, False);
            readEvents();
            if (asked > done_ || std::chrono::steady_clock::now() >= nextHandOver_)
                handOver();
            if (asked > done_) {
                const std::lock_guard hold(guard_);
                done_ = asked;
                caughtUp_.notify_all();
            }
        }
        return true;
    }

    // Input of the time between is not known: observation starts afresh.
    bool reconnect() {
        {
            const std::lock_guard hold(guard_);
            reconnecting_ = true;
            caughtUp_.notify_all();
        }
        if (notice_)
            notice_("the X display \"" + name_ + "\" (Xwayland) went away; connecting to it again");
        disconnect();
        mouse_ = 0;
        keyboard_ = 0;
        pressed_.clear();
        const auto deadline = Clock::now() + reconnectLimit;
        std::string why;
        while (Clock::now() < deadline) {
            pollfd stop{wakeUp_[0], POLLIN, 0};
            ::poll(&stop, 1, static_cast<int>(reconnectPause.count()));
            char drained[64];
            while (::read(wakeUp_[0], drained, sizeof drained) > 0) {
            }
            {
                const std::lock_guard hold(guard_);
                if (stopping_)
                    return false;
            }
            lost_ = false;
            if (connect(why)) {
                const std::lock_guard hold(guard_);
                reconnecting_ = false;
                observedSince_ = Clock::now();
                if (notice_)
                    notice_("connected to the X display \"" + name_ +
                            "\" again; input before is missing data");
                return true;
            }
            disconnect();
        }
        lost_ = true;
        return false;
    }

    // Finding the focused process costs round trips to the server and reads of /proc, so the
    // events go to the sink in batches, at most a few times a second, and before every answer
    // to a registration.
    void handOver() {
        if ((mouse_ > 0 || keyboard_ > 0) && !lost_)
            sink_(focusedPid(), mouse_, keyboard_);
        mouse_ = 0;
        keyboard_ = 0;
        nextHandOver_ = std::chrono::steady_clock::now() + handOverInterval;
    }

    int pollMilliseconds() const {
        if (mouse_ == 0 && keyboard_ == 0)
            return 1000;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            nextHandOver_ - std::chrono::steady_clock::now());
        return static_cast<int>(std::clamp<long long>(left.count(), 0, 1000));
    }

    void readEvents() {
        while (!lost_ && XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            XGenericEventCookie& cookie = event.xcookie;
            if (cookie.type != GenericEvent || cookie.extension != opcode_ ||
                !XGetEventData(display_, &cookie))
                continue;
            const auto* raw = static_cast<const XIRawEvent*>(cookie.data);
            switch (cookie.evtype) {
            case XI_RawKeyPress:
                // A held key repeats its press until it is released: it counts once.
                if (pressed_[raw->sourceid].insert(raw->detail).second)
                    ++keyboard_;
                break;
            case XI_RawKeyRelease:
                pressed_[raw->sourceid].erase(raw->detail);
                break;
            case XI_RawButtonPress:
            case XI_RawMotion:
                ++mouse_;
                break;
            default:
                break;
            }
            XFreeEventData(display_, &cookie);
        }
    }

    std::optional<long> cardinal(Window window, Atom property, Atom type) {
        Atom actualType = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long remaining = 0;
        unsigned char* data = nullptr;
        std::optional<long> value;
        if (XGetWindowProperty(display_, window, property, 0, 1, False, type, &actualType, &format,
                               &count, &remaining, &data) == Success &&
            actualType == type && format == 32 && count == 1)
            value = *reinterpret_cast<const long*>(data);
        if (data)
            XFree(data);
        return value;
    }

    std::optional<int> pidOf(Window window) {
        const auto pid = cardinal(window, windowPid_, XA_CARDINAL);
        if (!pid || *pid <= 0 || *pid > INT32_MAX)
            return std::nullopt;
        return static_cast<int>(*pid);
    }

    // The window manager's active window; without one, the input focus or the nearest window
    // above it that names its process.
    std::optional<int> focusedPid() {
        if (const auto active = cardinal(root_, activeWindow_, XA_WINDOW); active && *active)
            if (const auto pid = pidOf(static_cast<Window>(*active)))
                return pid;
        Window window = None;
        int revert = 0;
        XGetInputFocus(display_, &window, &revert);
        for (int level = 0; level < maximumWindowLevels && window != None &&
                            window != PointerRoot && window != root_ && !lost_;
             ++level) {
            if (const auto pid = pidOf(window))
                return pid;
            Window rootOfWindow = None;
            Window parent = None;
            Window* children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(display_, window, &rootOfWindow, &parent, &children, &count))
                break;
            if (children)
                XFree(children);
            window = parent;
        }
        return std::nullopt;
    }

    std::string name_;
    bool reconnects_ = false;
    Display* display_ = nullptr;
    int opcode_ = 0;
    Window root_ = None;
    Atom activeWindow_ = None;
    Atom windowPid_ = None;
    Sink sink_;
    Lost lostHandler_;
    Notice notice_;
    // Counted since the last hand-over; the input thread's alone.
    long mouse_ = 0;
    long keyboard_ = 0;
    std::chrono::steady_clock::time_point nextHandOver_;
    std::map<int, std::set<int>> pressed_;
    std::atomic<bool> lost_{false};
    int wakeUp_[2] = {-1, -1};
    std::mutex guard_;
    std::condition_variable caughtUp_;
    bool stopping_ = false;
    bool ended_ = false;
    bool reconnecting_ = false;
    Clock::time_point observedSince_;
    std::uint64_t asked_ = 0;
    std::uint64_t done_ = 0;
    std::thread thread_;
};

} // namespace

std::unique_ptr<InputSource> openSessionInput() {
    return std::make_unique<X11Input>();
}

} // namespace Quorix
