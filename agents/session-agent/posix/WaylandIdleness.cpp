// POSIX half of the session's idleness: the Wayland compositor's idle notification, else GNOME's
// idle monitor on the session bus.
#include "SessionIdleness.h"

#include "MutterIdleMonitor.h"

#include "ext-idle-notify-v1-client-protocol.h"
#include "kde-idle-client-protocol.h"
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Quorix {

namespace {

// The compositor says "idle" this long after the last input. Short, so that the end of the
// session's last input is known to about a second; the samples are minutes long.
constexpr std::uint32_t idleAfterMilliseconds = 1000;
// Every exchange with the compositor while the source opens ends after this long.
constexpr int answerMilliseconds = 3000;
// More seats than a desktop has are not watched: quietness is then never told.
constexpr std::size_t maximumSeats = 16;

class WaylandIdleness : public SessionIdleness {
public:
    ~WaylandIdleness() override {
        if (thread_.joinable()) {
            stopping_ = true;
            const char byte = 1;
            [[maybe_unused]] const auto ignored = ::write(wakeUp_[1], &byte, 1);
            thread_.join();
        }
        for (const auto& seat : seats_)
            release(*seat);
        if (extNotifier_)
            ext_idle_notifier_v1_destroy(extNotifier_);
        if (kdeIdle_)
            org_kde_kwin_idle_destroy(kdeIdle_);
        if (registry_)
            wl_registry_destroy(registry_);
        if (display_)
            wl_display_disconnect(display_);
        for (const int fd : wakeUp_)
            if (fd >= 0)
                ::close(fd);
    }

    bool open(std::string& why) {
        const char* name = std::getenv("WAYLAND_DISPLAY");
        if (!name || !*name) {
            why = "no Wayland display: WAYLAND_DISPLAY is not set";
            return false;
        }
        display_ = wl_display_connect(nullptr);
        if (!display_) {
            why = std::string("the Wayland display \"") + name + "\" cannot be reached";
            return false;
        }
        registry_ = wl_display_get_registry(display_);
        wl_registry_add_listener(registry_, &registryListener, this);
        if (!roundTrip()) {
            why = std::string("the Wayland display \"") + name + "\" did not answer";
            return false;
        }
        if (seats_.empty() || (!extNotifier_ && !kdeIdle_)) {
            why = std::string("the compositor of \"") + name +
                  "\" offers neither ext-idle-notify-v1 nor org_kde_kwin_idle" +
                  (seats_.empty() ? ", or no seat" : "");
            return false;
        }
        // The newer protocol where both are offered.
        source_ = extNotifier_ ? "the Wayland compositor (ext-idle-notify-v1)"
                               : "the Wayland compositor (org_kde_kwin_idle)";
        for (const auto& seat : seats_)
            watch(*seat);
        watching_ = true;
        if (!roundTrip() || ::pipe2(wakeUp_, O_CLOEXEC | O_NONBLOCK) != 0) {
            why = std::string("the Wayland display \"") + name + "\" did not answer";
            return false;
        }
        thread_ = std::thread([this] { run(); });
        return true;
    }

    std::string source() const override { return source_; }

    void whenLost(std::function<void(const std::string&)> lost) override {
        {
            const std::lock_guard hold(guard_);
            if (!lost_) {
                lostHandler_ = std::move(lost);
                return;
            }
        }
        lost("the Wayland compositor went away");
    }

    void whenInput(std::function<void()> input) override {
        const std::lock_guard hold(guard_);
        inputHandler_ = std::move(input);
    }

    // Quiet only where every seat was.
    std::optional<bool> quietSince(Clock::time_point since) override {
        const std::lock_guard hold(guard_);
        if (lost_ || tooManySeats_ || seats_.empty())
            return std::nullopt;
        if (removedSeatsInput_ > since)
            return false;
        for (const auto& seat : seats_)
            if (!seat->idle || seat->lastInput > since)
                return false;
        return true;
    }

private:
    struct Seat {
        WaylandIdleness* owner = nullptr;
        std::uint32_t name = 0;
        wl_seat* seat = nullptr;
        ext_idle_notification_v1* extNotification = nullptr;
        org_kde_kwin_idle_timeout* kdeTimeout = nullptr;
        // Until the compositor first says "idle" the seat counts as in use.
        bool idle = false;
        Clock::time_point lastInput;
    };

    static void release(Seat& seat) {
        if (seat.extNotification)
            ext_idle_notification_v1_destroy(seat.extNotification);
        if (seat.kdeTimeout)
            org_kde_kwin_idle_timeout_release(seat.kdeTimeout);
        if (seat.seat)
            wl_seat_destroy(seat.seat);
    }

    void watch(Seat& seat) {
        if (extNotifier_) {
            seat.extNotification = ext_idle_notifier_v1_get_idle_notification(
                extNotifier_, idleAfterMilliseconds, seat.seat);
            ext_idle_notification_v1_add_listener(seat.extNotification, &extListener, &seat);
        } else if (kdeIdle_) {
            seat.kdeTimeout =
                org_kde_kwin_idle_get_idle_timeout(kdeIdle_, seat.seat, idleAfterMilliseconds);
            org_kde_kwin_idle_timeout_add_listener(seat.kdeTimeout, &kdeListener, &seat);
        }
    }

    // Every seat counts: a second one's input is input of the session. A seat added while the
    // agent runs is watched from then on, and until its first "idle" it is in use.
    static void onGlobal(void* data, wl_registry* registry, std::uint32_t name,
                         const char* interface, std::uint32_t) {
        auto* self = static_cast<WaylandIdleness*>(data);
        const std::string_view offered(interface);
        if (offered == wl_seat_interface.name) {
            const std::lock_guard hold(self->guard_);
            if (self->seats_.size() >= maximumSeats) {
                self->tooManySeats_ = true;
                return;
            }
            auto seat = std::make_unique<Seat>();
            seat->owner = self;
            seat->name = name;
            seat->seat =
                static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
            if (self->watching_)
                self->watch(*seat);
            self->seats_.push_back(std::move(seat));
        } else if (offered == ext_idle_notifier_v1_interface.name && !self->extNotifier_) {
            self->extNotifier_ = static_cast<ext_idle_notifier_v1*>(
                wl_registry_bind(registry, name, &ext_idle_notifier_v1_interface, 1));
        } else if (offered == org_kde_kwin_idle_interface.name && !self->kdeIdle_) {
            self->kdeIdle_ = static_cast<org_kde_kwin_idle*>(
                wl_registry_bind(registry, name, &org_kde_kwin_idle_interface, 1));
        }
    }
    static void onGlobalRemoved(void* data, wl_registry*, std::uint32_t name) {
        auto* self = static_cast<WaylandIdleness*>(data);
        const std::lock_guard hold(self->guard_);
        const auto gone = std::find_if(self->seats_.begin(), self->seats_.end(),
                                       [&](const auto& seat) { return seat->name == name; });
        if (gone == self->seats_.end())
            return;
        // Its input before it went is input of the session still.
        const Clock::time_point lastInput = (*gone)->idle ? (*gone)->lastInput : Clock::now();
        self->removedSeatsInput_ = std::max(self->removedSeatsInput_, lastInput);
        release(**gone);
        self->seats_.erase(gone);
    }

    static void onIdle(void* data) {
        auto* seat = static_cast<Seat*>(data);
        const std::lock_guard hold(seat->owner->guard_);
        seat->idle = true;
        seat->lastInput = Clock::now() - std::chrono::milliseconds(idleAfterMilliseconds);
    }
    static void onResumed(void* data) {
        auto* seat = static_cast<Seat*>(data);
        std::function<void()> input;
        {
            const std::lock_guard hold(seat->owner->guard_);
            seat->idle = false;
            input = seat->owner->inputHandler_;
        }
        if (input)
            input();
    }
    static void onExtIdled(void* data, ext_idle_notification_v1*) { onIdle(data); }
    static void onExtResumed(void* data, ext_idle_notification_v1*) { onResumed(data); }
    static void onKdeIdle(void* data, org_kde_kwin_idle_timeout*) { onIdle(data); }
    static void onKdeResumed(void* data, org_kde_kwin_idle_timeout*) { onResumed(data); }

    static constexpr wl_registry_listener registryListener{onGlobal, onGlobalRemoved};
    static constexpr ext_idle_notification_v1_listener extListener{onExtIdled, onExtResumed};
    static constexpr org_kde_kwin_idle_timeout_listener kdeListener{onKdeIdle, onKdeResumed};

    // wl_display_roundtrip with a bound: a compositor that hangs must not hang the agent.
    bool roundTrip() {
        bool done = false;
        static constexpr wl_callback_listener doneListener{
            [](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }};
        wl_callback* callback = wl_display_sync(display_);
        wl_callback_add_listener(callback, &doneListener, &done);
        const auto deadline = Clock::now() + std::chrono::milliseconds(answerMilliseconds);
        bool failed = false;
        while (!done && !failed) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            failed = left.count() <= 0 || !readOnce(static_cast<int>(left.count()));
        }
        wl_callback_destroy(callback);
        return done;
    }

    // One wait for the compositor's messages and their dispatch; false once the connection
    // failed or nothing came in the time given.
    bool readOnce(int milliseconds, int wakeUp = -1) {
        while (wl_display_prepare_read(display_) != 0)
            if (wl_display_dispatch_pending(display_) < 0)
                return false;
        if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
            wl_display_cancel_read(display_);
            return false;
        }
        pollfd ready[2] = {{wl_display_get_fd(display_), POLLIN, 0}, {wakeUp, POLLIN, 0}};
        const int count = ::poll(ready, wakeUp >= 0 ? 2 : 1, milliseconds);
        if (count <= 0 || !(ready[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            wl_display_cancel_read(display_);
            return count < 0 ? errno == EINTR : wakeUp >= 0 && count > 0;
        }
        return wl_display_read_events(display_) == 0 && wl_display_dispatch_pending(display_) >= 0;
    }

    void run() {
        while (!stopping_)
            if (!readOnce(-1, wakeUp_[0])) {
                std::function<void(const std::string&)> lost;
                {
                    const std::lock_guard hold(guard_);
                    lost_ = true;
                    lost = lostHandler_;
                }
                if (lost)
                    lost("the Wayland compositor went away");
                break;
            }
    }

    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    ext_idle_notifier_v1* extNotifier_ = nullptr;
    org_kde_kwin_idle* kdeIdle_ = nullptr;
    std::string source_;
    int wakeUp_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex guard_;
    std::vector<std::unique_ptr<Seat>> seats_;
    bool lost_ = false;
    bool tooManySeats_ = false;
    Clock::time_point removedSeatsInput_;
    // Seats announced from now on are watched as they come.
    bool watching_ = false;
    std::function<void(const std::string&)> lostHandler_;
    std::function<void()> inputHandler_;
};

} // namespace

std::unique_ptr<SessionIdleness> openSessionIdleness(std::string& why) {
    auto wayland = std::make_unique<WaylandIdleness>();
    std::string waylandWhy;
    if (wayland->open(waylandWhy))
        return wayland;
    std::string gnomeWhy;
    if (auto gnome = openMutterIdleMonitor(gnomeWhy))
        return gnome;
    why = waylandWhy + "; " + gnomeWhy;
    return nullptr;
}

} // namespace Quorix
