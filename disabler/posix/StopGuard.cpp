// The POSIX half of StopGuard: a forked child that reads the record from a pipe and acts at its
// end of file, which comes however the Disabler ends.
#include "disabler/StopGuard.h"

#include "File/FileOps.h"
#include "Process/ProcText.h"
#include "disabler/ReplyFile.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Quorix {

namespace {

// A record line is a few dozen bytes; a longer one is nobody's.
constexpr std::size_t maximumLine = 4096;
constexpr std::size_t maximumStatFile = 4096;

std::optional<std::uint64_t> startTimeOf(int pid) {
    std::string text;
    FileOps::FileOwnership ownership;
    if (!FileOps::readWithoutFollowing("/proc/" + std::to_string(pid) + "/stat", text, ownership,
                                       maximumStatFile))
        return std::nullopt;
    const auto ticks = ProcText::startTicks(text);
    if (!ticks || *ticks < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(*ticks);
}

// Through a pidfd, so that the signal reaches the process whose start time was just checked
// even if it ends and its id is given again in between.
bool continueIfSame(int pid, std::uint64_t startTime) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
        return false;
    const bool same = startTimeOf(pid) == startTime;
    const bool continued =
        same && ::syscall(SYS_pidfd_send_signal, pidfd, SIGCONT, nullptr, 0) == 0;
    ::close(pidfd);
    return continued;
}

GuardRecord readRecord(int input) {
    GuardRecord record;
    std::string pending;
    char buffer[512];
    for (;;) {
        const ssize_t count = ::read(input, buffer, sizeof buffer);
        if (count == 0)
            break;
        if (count < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(count));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            record.read(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
        if (pending.size() > maximumLine)
            pending.clear();
    }
    return record;
}

int guard(int input, const std::string& parameterPath, int disablerPid, DebugLog& log) {
    const GuardRecord record = readRecord(input);
    int continued = 0;
    for (const auto& [pid, startTime] : record.stopped())
        if (continueIfSame(pid, startTime))
            ++continued;
    // A "running" the Disabler wrote but did not publish is lost with it.
    if ((continued == 0 && record.resumedUnanswered().empty()) || record.key().empty())
        return continued;
    log.write(1, "Guard: the Disabler ended before it could say the application runs");
    ReplyFile reply(parameterPath, log, disablerPid);
    reply.continueAt(record.lastPublished() + 1);
    reply.write(record.key(), "running");
    reply.finish();
    return continued;
}

[[noreturn]] void runGuard(int input, const std::string& parameterPath, int disablerPid,
                           DebugLog& log) {
    // It ends at the end of the pipe only: what ends the Disabler's session or its process group
    // (a shell's job control, a kill of the group) must not end it.
    ::setsid();
    for (const int signalNumber : {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGPIPE})
        std::signal(signalNumber, SIG_IGN);
    guard(input, parameterPath, disablerPid, log);
    ::_exit(0);
}

} // namespace

StopGuard::StopGuard(int output, int guardPid) : output_(output), guardPid_(guardPid) {}

std::unique_ptr<StopGuard> StopGuard::start(const std::string& parameterPath, DebugLog& log) {
    int ends[2];
    // Close-on-exec: a program the Disabler starts must not keep the link open. A socket, so
    // that a guard that is gone makes a send fail instead of raising SIGPIPE.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        log.write(1, "Cannot start the guard: no socket pair");
        return nullptr;
    }
    const int disablerPid = static_cast<int>(::getpid());
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        log.write(1, "Cannot start the guard: fork failed");
        return nullptr;
    }
    if (child == 0) {
        // Nothing else of the Disabler's stays open in the guard.
        ::close_range(3, static_cast<unsigned>(ends[0]) - 1, 0);
        ::close_range(static_cast<unsigned>(ends[0]) + 1, ~0U, 0);
        runGuard(ends[0], parameterPath, disablerPid, log);
    }
    ::close(ends[0]);
    return std::unique_ptr<StopGuard>(new StopGuard(ends[1], child));
}

StopGuard::~StopGuard() {
    ::close(output_);
    // The guard acts at once on the end of its pipe; wait for it, within reason.
    for (int waited = 0; waited < 5000; waited += 10) {
        if (::waitpid(guardPid_, nullptr, WNOHANG) != 0)
            return;
        ::usleep(10 * 1000);
    }
}

// A guard that died has closed its end: the send then fails.
bool StopGuard::send(const std::string& line) {
    const std::string whole = line + "\n";
    std::lock_guard guard(lock_);
    std::size_t written = 0;
    while (written < whole.size()) {
        const ssize_t count =
            ::send(output_, whole.data() + written, whole.size() - written, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        written += static_cast<std::size_t>(count);
    }
    return true;
}

} // namespace Quorix
