#include "MutterIdleMonitor.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace Quorix {
namespace {

using namespace std::chrono_literals;

constexpr const char* monitorName = "org.gnome.Mutter.IdleMonitor";
constexpr const char* monitorPath = "/org/gnome/Mutter/IdleMonitor/Core";

// A compositor busy for longer than this is as good as absent: the recorder must not stall
// behind it.
constexpr std::chrono::milliseconds callLimit = 1s;
// The first call also carries the connection's authentication and Hello.
constexpr std::chrono::milliseconds openLimit = 2s;

struct BusRelease {
    void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusRelease>;
struct MessageRelease {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageRelease>;
struct SlotRelease {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};

std::uint64_t microseconds(std::chrono::steady_clock::duration span) {
    return static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::microseconds>(span).count());
}

struct Answer {
    Message reply;
    // A negative errno when no reply came.
    int error = 0;
};

// The reply to `call` (an error reply too), driven on this thread within `limit`. Not
// sd_bus_call: its wait for the connection's set-up has only sd-bus's own, long bounds.
Answer callWithin(sd_bus* bus, sd_bus_message* call, std::chrono::milliseconds limit) {
    Answer answer;
    const auto keep = [](sd_bus_message* message, void* userdata, sd_bus_error*) -> int {
        static_cast<Message*>(userdata)->reset(sd_bus_message_ref(message));
        return 1;
    };
    const auto deadline = std::chrono::steady_clock::now() + limit;
    sd_bus_slot* slot = nullptr;
    answer.error = sd_bus_call_async(bus, &slot, call, keep, &answer.reply, microseconds(limit));
    if (answer.error < 0)
        return answer;
    // The callback goes with the slot, so that a late reply cannot reach `answer`.
    const std::unique_ptr<sd_bus_slot, SlotRelease> pending(slot);
    while (!answer.reply) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= 0s) {
            answer.error = -ETIMEDOUT;
            break;
        }
        int result = sd_bus_process(bus, nullptr);
        if (result == 0)
            result = sd_bus_wait(bus, microseconds(left));
        if (result < 0 && result != -EINTR) {
            answer.error = result;
            break;
        }
    }
    return answer;
}

Message newCall(sd_bus* bus, const char* destination, const char* path, const char* interface,
                const char* member) {
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(bus, &call, destination, path, interface, member) < 0)
        return nullptr;
    return Message(call);
}

std::string failure(const Answer& answer) {
    if (!answer.reply)
        return std::strerror(-answer.error);
    const sd_bus_error* error = sd_bus_message_get_error(answer.reply.get());
    if (error && error->name)
        return std::string("answered ") + error->name;
    return "answered with something else than a boolean";
}

class MutterIdleMonitor final : public SessionIdleness {
public:
    explicit MutterIdleMonitor(Bus bus) : bus_(std::move(bus)) {}

    std::string source() const override { return "GNOME's org.gnome.Mutter.IdleMonitor"; }

    std::optional<bool> quietSince(Clock::time_point since) override {
        const std::lock_guard lock(mutex_);
        const Message call =
            newCall(bus_.get(), monitorName, monitorPath, monitorName, "GetIdletime");
        if (!call)
            return std::nullopt;
        // A compositor that went away is not to be started on the recorder's behalf.
        sd_bus_message_set_auto_start(call.get(), 0);
        const Answer answer = callWithin(bus_.get(), call.get(), callLimit);
        std::uint64_t idleMilliseconds = 0;
        if (!answer.reply || sd_bus_message_is_method_error(answer.reply.get(), nullptr) != 0 ||
            sd_bus_message_has_signature(answer.reply.get(), "t") <= 0 ||
            sd_bus_message_read(answer.reply.get(), "t", &idleMilliseconds) <= 0)
            return std::nullopt;
        // The compositor measured before its reply came: the span up to now, rounded up, can
        // only turn "quiet" into "had input", never the reverse.
        const auto span = std::chrono::ceil<std::chrono::milliseconds>(Clock::now() - since);
        return span.count() <= 0 || idleMilliseconds >= static_cast<std::uint64_t>(span.count());
    }

private:
    // sd-bus objects may pass from thread to thread, but never be used by two at once.
    std::mutex mutex_;
    Bus bus_;
};

} // namespace

std::unique_ptr<SessionIdleness> openMutterIdleMonitor(std::string& why) {
    sd_bus* opened = nullptr;
    const int result = sd_bus_open_user(&opened);
    Bus bus(opened);
    if (result < 0) {
        why = std::string("no session bus: ") + std::strerror(-result);
        return nullptr;
    }
    const Message call = newCall(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "NameHasOwner");
    if (!call || sd_bus_message_append(call.get(), "s", monitorName) < 0) {
        why = "the session bus: no call could be made";
        return nullptr;
    }
    const Answer answer = callWithin(bus.get(), call.get(), openLimit);
    int owned = 0;
    if (!answer.reply || sd_bus_message_is_method_error(answer.reply.get(), nullptr) != 0 ||
        sd_bus_message_read(answer.reply.get(), "b", &owned) <= 0) {
        why = "the session bus: " + failure(answer);
        return nullptr;
    }
    if (!owned) {
        why = std::string("nobody owns ") + monitorName + " on the session bus";
        return nullptr;
    }
    return std::make_unique<MutterIdleMonitor>(std::move(bus));
}

} // namespace Quorix
