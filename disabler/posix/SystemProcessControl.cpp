// POSIX half of the Disabler's process control: pidfds, signals and /proc.
#include "disabler/SystemProcessControl.h"

#include "File/FileOps.h"
#include "JobInstance/ArgumentSplit.h"
#include "JobInstance/JobRunner.h"
#include "JobInstance/ProcessInstance.h"
#include "Process/ProcText.h"
#include "Process/ProcessSystem.h"
#include "System/InventoryOps.h"
#include "Time/Clock.h"
#include "disabler/StepQueues.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <optional>
#include <poll.h>
#include <set>
#include <sys/syscall.h>
#include <unistd.h>

namespace Quorix {

namespace {

constexpr std::size_t maximumStatFile = 4096;
constexpr int stateWaitMilliseconds = 1000;
constexpr std::chrono::milliseconds stateSlice{15};
constexpr std::chrono::milliseconds grabSlice{500};
constexpr int grabWaitMilliseconds = 5000;
constexpr std::chrono::milliseconds terminateSlice{100};
constexpr int standbyLimitSeconds = 2;

bool isStopped(char state) {
    return state == 'T' || state == 't';
}

// This program and the processes it was started by, up to the first: stopping one of them
// would stop the Disabler itself or what waits for it.
std::set<int> ownLine() {
    std::set<int> line{static_cast<int>(::getpid())};
    for (int pid = static_cast<int>(::getppid()); pid > 1 && line.insert(pid).second;) {
        std::string stat;
        FileOps::FileOwnership ownership;
        if (!FileOps::readWithoutFollowing("/proc/" + std::to_string(pid) + "/stat", stat,
                                           ownership, maximumStatFile))
            break;
        pid = ProcText::parentId(stat).value_or(0);
    }
    return line;
}

// The deadline of a wait on the monotonic clock.
class Deadline {
public:
    explicit Deadline(std::int64_t milliseconds) : end_(Clock::tickMilliseconds() + milliseconds) {}
    bool passed() const { return Clock::tickMilliseconds() >= end_; }

private:
    std::int64_t end_;
};

// A process the request means, held by a pidfd (signals reach it and no later process of the
// same id) and its /proc folder (read through it while the pidfd shows it alive).
struct Pin {
    int pidfd = -1;
    ProcessSystem::Handle folder = ProcessSystem::none;
    std::uint64_t startTicks = 0;

    void close() const {
        if (pidfd >= 0)
            ::close(pidfd);
        ProcessSystem::close(folder);
    }
    bool ended() const {
        pollfd waiting{pidfd, POLLIN, 0};
        return ::poll(&waiting, 1, 0) != 0;
    }
    // 0 or the system error number.
    int signal(int number) const {
        return ::syscall(SYS_pidfd_send_signal, pidfd, number, nullptr, 0) == 0 ? 0 : errno;
    }
    std::optional<char> state() const {
        std::string stat;
        if (!ProcessSystem::readFile(folder, "stat", stat))
            return std::nullopt;
        return ProcText::state(stat);
    }
    // Waits until the process is stopped or runs, as asked: 0, ESRCH when it ended, ETIMEDOUT,
    // or EINTR when pause says the program shuts down.
    int awaitState(bool stopped, const std::function<bool()>& pause) const {
        const Deadline deadline(stateWaitMilliseconds);
        for (;;) {
            const auto now = state();
            if (ended() || !now)
                return ESRCH;
            if (isStopped(*now) == stopped)
                return 0;
            if (deadline.passed())
                return ETIMEDOUT;
            if (!pause())
                return EINTR;
        }
    }
};

// Empty when the pin holds the process; otherwise why the process is left alone.
std::string openPin(int pid, std::int64_t requestWritten, unsigned account, Pin& pin) {
    // Through syscall: the C library of the oldest target declares these without C linkage.
    pin.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pin.pidfd < 0)
        return "it no longer runs";
    std::string executable;
    std::string stat;
    std::string user;
    unsigned owner = 0;
    int error = 0;
    // Opened after the pidfd and read while the pidfd shows the process alive: the folder is
    // that process's and no later one's of the same id.
    if (ProcessSystem::open(pid, pin.folder, executable, error) !=
            ProcessSystem::OpenResult::Opened ||
        pin.ended() || !ProcessSystem::readFile(pin.folder, "stat", stat) ||
        !ProcessSystem::owner(pin.folder, user, owner, error))
        return "it no longer runs or cannot be read";
    const auto ticks = ProcText::startTicks(stat);
    const auto started = ProcessSystem::startTime(pin.folder);
    if (!ticks || !started || *ticks < 0)
        return "its start cannot be read";
    if (owner != account)
        return "it belongs to another account";
    // The start is known to the second only, and so is the request's time.
    if (*started > requestWritten + 1)
        return "it started after the request was written";
    pin.startTicks = static_cast<std::uint64_t>(*ticks);
    return "";
}

void fail(DebugLog& log, const std::string& verb, int code, std::string& error) {
    error = "Failed to " + verb + ". Error: " + std::to_string(code);
    log.write(1, error);
}

// 0 or the system error number: EBUSY while another client holds the input, ECHILD when no
// guard took note.
int suspendOne(const Pin& pin, int pid, ApplicationWindows& windows, StopListener& listener,
               const StepQueues& queues) {
    // A stopped client that holds a grab would freeze the desktop's input, ours included.
    for (const Deadline grabWait(grabWaitMilliseconds); windows.inputGrabbed();) {
        if (grabWait.passed())
            return EBUSY;
        if (!queues.pause(grabSlice))
            return EINTR;
    }
    // Told first: should this program die right after the stop, the process must not stay
    // stopped. Nobody to tell, nothing stopped.
    if (!listener.stopped(pid, pin.startTicks))
        return ECHILD;
    windows.minimise(pid);
    int code = pin.signal(SIGSTOP);
    if (code == 0)
        code = pin.awaitState(true, [&queues] { return queues.pause(stateSlice); });
    if (code != 0) {
        // A stop that has not landed yet is dropped by the continue.
        pin.signal(SIGCONT);
        listener.resumed(pid);
        windows.restore(pid);
    }
    return code;
}

bool startDetached(const std::vector<std::string>& arguments, DebugLog& log, std::string& error) {
    int code = 0;
    if (ProcessInstance::startDetached(arguments, code))
        return true;
    fail(log, "restart", code, error);
    return false;
}

} // namespace

struct SystemProcessControl::Pins {
    std::map<int, Pin> live;

    ~Pins() {
        for (const auto& [pid, pin] : live)
            pin.close();
    }
    // The pin of a process that may be touched and still runs.
    const Pin* find(int pid) const {
        const auto found = live.find(pid);
        return found == live.end() || found->second.ended() ? nullptr : &found->second;
    }
};

SystemProcessControl::SystemProcessControl(ApplicationWindows& windows, StopListener& listener,
                                           DebugLog& log)
    : windows_(windows), listener_(listener), log_(log), pins_(std::make_unique<Pins>()) {}

SystemProcessControl::~SystemProcessControl() = default;

void SystemProcessControl::pin(const std::vector<ProcessEntry>& processes,
                               std::int64_t requestWritten) {
    const std::set<int> own = ownLine();
    const std::optional<int> windowManager = windows_.windowManagerProcess();
    const std::optional<int> displayServer = windows_.displayServerProcess();
    const unsigned account = InventoryOps::getUserId();
    for (const ProcessEntry& process : processes) {
        const int pid = process.pid;
        if (pins_->live.count(pid))
            continue;
        const auto refuse = [&](const std::string& why) {
            log_.write(1, "Process " + std::to_string(pid) + " is left alone: " + why);
        };
        if (pid <= 1 || own.count(pid)) {
            refuse("it is this program or one that started it");
            continue;
        }
        if (windowManager == pid) {
            refuse("it is the window manager");
            continue;
        }
        if (displayServer == pid) {
            refuse("it is the display server");
            continue;
        }
        Pin pin;
        const std::string why = openPin(pid, requestWritten, account, pin);
        if (!why.empty()) {
            refuse(why);
            pin.close();
            continue;
        }
        pins_->live.emplace(pid, pin);
    }
}

bool SystemProcessControl::suspendProcesses(const std::vector<ProcessEntry>& processes,
                                            const StepQueues& queues, std::string& error) {
    int suspended = 0;
    refusal_ = SuspendRefusal::GONE;
    for (const ProcessEntry& process : processes) {
        log_.write(5, "Suspending process with pid: " + std::to_string(process.pid));
        const Pin* pin = pins_->find(process.pid);
        const int code = pin ? suspendOne(*pin, process.pid, windows_, listener_, queues) : ESRCH;
        if (code != 0 && code != ESRCH && refusal_ != SuspendRefusal::INPUT_HELD)
            refusal_ = code == EBUSY ? SuspendRefusal::INPUT_HELD : SuspendRefusal::REFUSED;
        if (code == 0) {
            ++suspended;
        } else if (code == EBUSY) {
            error = "Failed to suspend: another program holds the keyboard or mouse. Error: " +
                    std::to_string(code);
            log_.write(1, error);
        } else if (code == ECHILD) {
            error = "Failed to suspend: no guard would let the application run again should "
                    "this program end. Error: " +
                    std::to_string(code);
            log_.write(1, error);
        } else {
            fail(log_, "suspend", code, error);
        }
    }
    return suspended > 0;
}

int SystemProcessControl::resumeProcesses(const std::vector<ProcessEntry>& processes,
                                          std::string& error) {
    int resumed = 0;
    for (const ProcessEntry& process : processes) {
        log_.write(5, "Resuming process with pid: " + std::to_string(process.pid));
        const Pin* pin = pins_->find(process.pid);
        if (!pin) {
            fail(log_, "resume", ESRCH, error);
            continue;
        }
        int code = pin->signal(SIGCONT);
        if (code == 0)
            code = pin->awaitState(false, [pin] {
                pollfd waiting{pin->pidfd, POLLIN, 0};
                ::poll(&waiting, 1, static_cast<int>(stateSlice.count()));
                return true;
            });
        if (code == 0) {
            ++resumed;
            listener_.resumed(process.pid);
        } else {
            fail(log_, "resume", code, error);
        }
        windows_.restore(process.pid);
    }
    return resumed;
}

bool SystemProcessControl::terminateProcesses(const std::vector<ProcessEntry>& processes,
                                              int timeoutSeconds, const StepQueues& queues,
                                              std::string& error) {
    const int limitMilliseconds = std::clamp(timeoutSeconds, 1, 3600) * 1000;
    int ended = 0;
    for (const ProcessEntry& process : processes) {
        log_.write(5, "Terminating process with pid: " + std::to_string(process.pid));
        const Pin* pin = pins_->find(process.pid);
        if (!pin) {
            error = "Process no longer running";
            log_.write(5, error);
            continue;
        }
        const bool wasStopped = isStopped(pin->state().value_or('R'));
        if (windows_.requestClose(process.pid) == 0) {
            const int code = pin->signal(SIGTERM);
            if (code != 0 && code != ESRCH) {
                fail(log_, "terminate", code, error);
                continue;
            }
        }
        // A stopped process cannot act on the request.
        if (wasStopped)
            pin->signal(SIGCONT);
        for (const Deadline closeWait(limitMilliseconds); !pin->ended() && !closeWait.passed();) {
            if (!queues.pause(terminateSlice)) {
                fail(log_, "terminate", EINTR, error);
                return false;
            }
        }
        const int code = pin->ended() ? 0 : pin->signal(SIGKILL);
        if (code == 0 || code == ESRCH)
            ++ended;
        else
            fail(log_, "terminate", code, error);
    }
    log_.write(5, "Terminated");
    return ended > 0;
}

bool SystemProcessControl::restartCommand(const std::string& commandLine, std::string& error) {
    log_.write(5, "Trying to restart: " + commandLine);
    return startDetached(splitArguments(commandLine), log_, error);
}

bool SystemProcessControl::restartProgram(const std::string& path, std::string& error) {
    log_.write(5, "Trying to restart: " + path);
    return startDetached({path}, log_, error);
}

bool SystemProcessControl::standbyProgramReady(const std::string& program, std::string& error) {
    if (ProcessInstance::canExecute(program))
        return true;
    error = "Cannot run the standby program '" + program + "'.";
    log_.write(1, error);
    return false;
}

bool SystemProcessControl::runStandbyProgram(const std::string& program, const std::string& level,
                                             std::string& error) {
    const std::string run = "'" + program + " " + level + "'";
    log_.write(5, "Trying to run: " + run);
    int exitCode = 0;
    const int result = runAndWait(program, level, TimeSpan(standbyLimitSeconds), exitCode);
    if (result != RUN_FINISHED)
        error = "Failed to run: " + run + ".";
    else if (exitCode != 0)
        error = "Failed to run: " + run + ". Exit code: " + std::to_string(exitCode);
    else
        return true;
    log_.write(1, error);
    return false;
}

} // namespace Quorix
