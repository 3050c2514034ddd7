#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Quorix {

// Whether the user gave the session any input at all, as its compositor tells it. On a Wayland
// session the input of a native Wayland client cannot be seen per window; the session's idleness
// is then the only fact there is: a client cannot have had input while the whole session had
// none.
class SessionIdleness {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~SessionIdleness() = default;
    // What the idleness is learnt from, for the log.
    virtual std::string source() const = 0;
    // True when the session had no input from `since` until now, false when it had some;
    // nothing when that cannot be told (the compositor went away, or did not answer in time).
    virtual std::optional<bool> quietSince(Clock::time_point since) = 0;
    // Has `lost` called once, from the source's own thread, when the compositor goes away: the
    // session is over. Sources that cannot tell never call it.
    virtual void whenLost(std::function<void(const std::string& why)> lost) {
        static_cast<void>(lost);
    }
    // Has `input` called, from the source's own thread, when the session's input resumes after
    // a pause. Sources that cannot tell never call it.
    virtual void whenInput(std::function<void()> input) { static_cast<void>(input); }
};

// The idleness of this session: the Wayland compositor of WAYLAND_DISPLAY through the protocol
// ext-idle-notify-v1 or org_kde_kwin_idle, else GNOME's org.gnome.Mutter.IdleMonitor on the
// session bus. Nothing, with the reasons, when no source answers.
std::unique_ptr<SessionIdleness> openSessionIdleness(std::string& why);

} // namespace Quorix
