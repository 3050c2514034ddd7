// GNOME's idle monitor as the session agent asks it: on a session bus of the test's own
// (dbus-daemon), with a stand-in for the compositor's org.gnome.Mutter.IdleMonitor.
#include "posix/MutterIdleMonitor.h"

#include "support/LineReader.h"

#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using Clock = Quorix::SessionIdleness::Clock;

namespace {

// Every wait on another process ends after this long.
constexpr auto waitLimit = 20s;
// Far above the monitor's own bounds, for a loaded machine.
constexpr auto answerLimit = 15s;

// A session bus of the test's own, ended with the object.
class SessionBus {
public:
    SessionBus() = default;
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;
    ~SessionBus() { stop(); }

    // The bus's address, or nothing when no bus could be had.
    std::optional<std::string> start() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return std::nullopt;
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent)
                ::_exit(126);
            ::dup2(ends[1], 1);
            ::execlp("dbus-daemon", "dbus-daemon", "--session", "--print-address", "--nofork",
                     nullptr);
            ::_exit(127);
        }
        ::close(ends[1]);
        output_ = ends[0];
        return pid_ > 0 ? QuorixTest::readLine(output_, waitLimit) : std::nullopt;
    }

    // Ends the bus as a session's end would; killed when it outstays the bound.
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            const auto deadline = std::chrono::steady_clock::now() + waitLimit;
            while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, nullptr, 0);
                    break;
                }
                std::this_thread::sleep_for(10ms);
            }
            pid_ = 0;
        }
        if (output_ >= 0)
            ::close(output_);
        output_ = -1;
    }

private:
    pid_t pid_ = 0;
    int output_ = -1;
};

// How the stand-in answers GetIdletime: as GNOME does ("t"), not at all, or with other types.
enum class Manner { Answers, Silent, AnswersUint32, AnswersTwoValues };

// The compositor's side: owns the name and answers GetIdletime on a thread of its own, as told.
class StandInMonitor {
public:
    StandInMonitor() = default;
    StandInMonitor(const StandInMonitor&) = delete;
    StandInMonitor& operator=(const StandInMonitor&) = delete;
    ~StandInMonitor() { stop(); }

    std::atomic<std::uint64_t> idleMilliseconds{0};

    bool start(const std::string& address, Manner manner) {
        // sd-bus sends no reply whose types differ from those its table declares.
        const char* result = manner == Manner::AnswersUint32      ? "u"
                             : manner == Manner::AnswersTwoValues ? "tu"
                                                                  : "t";
        const sd_bus_vtable table[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("GetIdletime", "", result, getIdletime, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_VTABLE_END};
        std::copy(std::begin(table), std::end(table), std::begin(vtable_));
        manner_ = manner;
        if (sd_bus_new(&bus_) < 0)
            return false;
        const std::uint64_t limit = std::chrono::microseconds(waitLimit).count();
        if (sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
            sd_bus_set_method_call_timeout(bus_, limit) < 0 || sd_bus_start(bus_) < 0 ||
            sd_bus_add_object_vtable(bus_, nullptr, "/org/gnome/Mutter/IdleMonitor/Core",
                                     "org.gnome.Mutter.IdleMonitor", vtable_, this) < 0 ||
            sd_bus_request_name(bus_, "org.gnome.Mutter.IdleMonitor", 0) < 0)
            return false;
        // A silent monitor holds the name but never reads what comes to it.
        if (manner != Manner::Silent)
            thread_ = std::thread([this] { serve(); });
        return true;
    }

    // Leaves the bus, and so gives up the name, as a compositor that ended would.
    void stop() {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
        bus_ = sd_bus_close_unref(bus_);
    }

private:
    void serve() {
        while (!stopping_) {
            const int processed = sd_bus_process(bus_, nullptr);
            if (processed < 0)
                return;
            if (processed == 0)
                sd_bus_wait(bus_, 20'000);
        }
    }

    static int getIdletime(sd_bus_message* call, void* userdata, sd_bus_error*) {
        const auto* self = static_cast<StandInMonitor*>(userdata);
        const std::uint64_t idle = self->idleMilliseconds.load();
        if (self->manner_ == Manner::AnswersUint32)
            return sd_bus_reply_method_return(call, "u", static_cast<std::uint32_t>(idle));
        if (self->manner_ == Manner::AnswersTwoValues)
            return sd_bus_reply_method_return(call, "tu", idle, 7u);
        return sd_bus_reply_method_return(call, "t", idle);
    }

    Manner manner_ = Manner::Answers;
    sd_bus_vtable vtable_[3]{};
    sd_bus* bus_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// A bus of the test's own with a stand-in monitor on it, the monitor opened on that bus.
struct Session {
    SessionBus bus;
    StandInMonitor standIn;
    std::unique_ptr<Quorix::SessionIdleness> monitor;
    std::string why;

    // False when the bus or the stand-in could not be had.
    bool open(std::optional<Manner> manner) {
        const auto address = bus.start();
        if (!address || (manner && !standIn.start(*address, *manner)))
            return false;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
        monitor = Quorix::openMutterIdleMonitor(why);
        return true;
    }

    // From a thread other than the opener's, as the recorder asks.
    std::optional<bool> quietSince(Clock::duration back) {
        return std::async(std::launch::async,
                          [&] { return monitor->quietSince(Clock::now() - back); })
            .get();
    }
};

enum class Event { None, StandInEnds, BusEnds };

struct Case {
    const char* name;
    // Nothing: no stand-in owns the name.
    std::optional<Manner> manner;
    Event afterOpening;
    std::chrono::seconds idle;
    std::chrono::seconds asked;
    std::optional<bool> expected;
};

const Case cases[] = {
    {"IdleLongerThanAsked", Manner::Answers, Event::None, 600s, 5s, true},
    {"IdleShorterThanAsked", Manner::Answers, Event::None, 2s, 600s, false},
    {"NeverAnswered", Manner::Silent, Event::None, 600s, 5s, std::nullopt},
    {"AnsweredAnotherType", Manner::AnswersUint32, Event::None, 600s, 5s, std::nullopt},
    {"AnsweredMoreThanTheTime", Manner::AnswersTwoValues, Event::None, 600s, 5s, std::nullopt},
    {"StandInEndedAfterOpening", Manner::Answers, Event::StandInEnds, 600s, 5s, std::nullopt},
    {"BusEndedAfterOpening", Manner::Answers, Event::BusEnds, 600s, 5s, std::nullopt},
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class MutterIdleMonitorAnswer : public testing::TestWithParam<Case> {};

TEST_P(MutterIdleMonitorAnswer, IsWhatTheCompositorTellsOrNothing) {
    const Case& c = GetParam();
    Session session;
    ASSERT_TRUE(session.open(c.manner));
    ASSERT_NE(session.monitor, nullptr) << session.why;
    // Told only after opening, so that only asking can learn it.
    session.standIn.idleMilliseconds = std::chrono::milliseconds(c.idle).count();
    if (c.afterOpening == Event::StandInEnds)
        session.standIn.stop();
    if (c.afterOpening == Event::BusEnds)
        session.bus.stop();

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(session.quietSince(c.asked), c.expected);
    EXPECT_LT(std::chrono::steady_clock::now() - started, answerLimit);
}

INSTANTIATE_TEST_SUITE_P(Cases, MutterIdleMonitorAnswer, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(MutterIdleMonitor, AsksAnewEachTime) {
    Session session;
    ASSERT_TRUE(session.open(Manner::Answers));
    ASSERT_NE(session.monitor, nullptr) << session.why;
    session.standIn.idleMilliseconds = std::chrono::milliseconds(600s).count();
    EXPECT_EQ(session.quietSince(5s), true);
    session.standIn.idleMilliseconds = 0;
    EXPECT_EQ(session.quietSince(5s), false);
}

TEST(MutterIdleMonitor, OpensNothingWithTheReasonWithoutTheName) {
    Session session;
    ASSERT_TRUE(session.open(std::nullopt));
    EXPECT_EQ(session.monitor, nullptr);
    EXPECT_NE(session.why.find("org.gnome.Mutter.IdleMonitor"), std::string::npos) << session.why;
}

TEST(MutterIdleMonitor, OpensNothingWithTheReasonWithoutTheBus) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/torvane-test/bus", 1);
    std::string why;
    EXPECT_EQ(Quorix::openMutterIdleMonitor(why), nullptr);
    EXPECT_NE(why.find("session bus"), std::string::npos) << why;
}

} // namespace
