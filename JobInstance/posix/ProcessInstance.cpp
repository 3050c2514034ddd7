// POSIX half of ProcessInstance: posix_spawn, a private pipe, signals to the process group, and
// the detached start by a double fork.
#include "JobInstance/ProcessInstance.h"

#include "JobInstance/ArgumentSplit.h"
#include "JobInstance/JobException.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace Quorix {

namespace {

std::string errorText(int error) {
    return "System error code is : " + std::to_string(error);
}

// Signals go to the child's process group, so helpers it started go with it.
bool signalGroup(int pid, int signal) {
    return ::kill(-pid, signal) == 0 || ::kill(pid, signal) == 0;
}

class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigfillset(&defaults);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                  POSIX_SPAWN_SETPGROUP);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

// How long a detached start waits to learn whether the program could be executed.
constexpr int detachedReportMilliseconds = 10000;

// The grandchild of a detached start. This process may have other threads, so only calls that
// are safe after fork run here; glibc's execvp is among them (its posix_spawnp uses it alike).
[[noreturn]] void execDetached(char* const* argv, int report) {
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int number = 1; number < NSIG; ++number)
        ::sigaction(number, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Nothing to read from the program that started it, which may be gone long before.
    const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nothing >= 0) {
        ::dup2(nothing, STDIN_FILENO);
        ::close(nothing);
    }
    // The report pipe is close-on-exec already; a descriptor that is not must not live on in a
    // program that may outlive this one by days.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execvp(argv[0], argv);
    const int error = errno;
    [[maybe_unused]] const auto written = ::write(report, &error, sizeof error);
    ::_exit(127);
}

// What the grandchild reported: 0 when its end of the pipe closed at the exec.
int detachedStartError(int report) {
    pollfd waiting{report, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&waiting, 1, detachedReportMilliseconds)) < 0 && errno == EINTR) {
    }
    if (ready <= 0)
        return 0; // no word within the bound: the program is on its way
    int error = 0;
    ssize_t got;
    while ((got = ::read(report, &error, sizeof error)) < 0 && errno == EINTR) {
    }
    return got == static_cast<ssize_t>(sizeof error) ? error : 0;
}

} // namespace

bool ProcessInstance::startDetached(const std::vector<std::string>& arguments, int& error) {
    if (arguments.empty()) {
        error = ENOENT;
        return false;
    }
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        error = errno;
        return false;
    }
    // The middle child ends at once, so the program is never this process's child for long and
    // leaves no zombie here; setsid keeps signals to this process's group and session away.
    const pid_t middle = ::fork();
    if (middle == 0) {
        ::close(report[0]);
        ::setsid();
        const pid_t program = ::fork();
        if (program == 0)
            execDetached(argv.data(), report[1]);
        if (program < 0) {
            const int forkError = errno;
            [[maybe_unused]] const auto written = ::write(report[1], &forkError, sizeof forkError);
        }
        ::_exit(0);
    }
    const int forkError = errno;
    ::close(report[1]);
    if (middle < 0) {
        ::close(report[0]);
        error = forkError;
        return false;
    }
    while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
    error = detachedStartError(report[0]);
    ::close(report[0]);
    return error == 0;
}

ProcessInstance::~ProcessInstance() {
    if (readEnd_ >= 0)
        ::close(readEnd_);
    if (writeEnd_ >= 0)
        ::close(writeEnd_);
    if (pid_ > 0)
        reap(false);
}

void ProcessInstance::execute() {
    if (status_ != JOB_NOT_STARTED)
        throw JobException(JobException::JB_UNABLE_TO_START,
                           "\"" + commandLine_ + "\", started already", QUORIX_HERE);
    const std::vector<std::string> arguments = splitArguments(commandLine_);
    if (arguments.empty())
        throw JobException(JobException::JB_UNABLE_TO_START,
                           "\"" + commandLine_ + "\", " + errorText(ENOENT), QUORIX_HERE);
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    SpawnSetup setup;
    if (pipeSetUp_)
        posix_spawn_file_actions_adddup2(&setup.actions, writeEnd_, STDOUT_FILENO);
    pid_t child = 0;
    const int error =
        posix_spawnp(&child, argv[0], &setup.actions, &setup.attributes, argv.data(), environ);
    if (error != 0)
        throw JobException(JobException::JB_UNABLE_TO_START,
                           "\"" + commandLine_ + "\", " + errorText(error), QUORIX_HERE);
    pid_ = child;
    started_ = DateTime();
    status_ = JOB_RUNNING;
}

bool ProcessInstance::reap(bool wait) {
    if (reaped_)
        return true;
    int status = 0;
    pid_t done;
    while ((done = ::waitpid(pid_, &status, wait ? 0 : WNOHANG)) < 0 && errno == EINTR) {
    }
    if (done == 0)
        return false;
    reaped_ = true;
    if (done < 0)
        exitCode_ = -1;
    else if (WIFEXITED(status))
        exitCode_ = WEXITSTATUS(status);
    else
        exitCode_ = 128 + WTERMSIG(status);
    return true;
}

bool ProcessInstance::leaderEnded() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
}

bool ProcessInstance::askToClose() {
    return signalGroup(pid_, SIGTERM);
}

// The group outlives its leader; until the leader is reaped its id cannot be taken by another
// group, so what is left of it goes now.
void ProcessInstance::endDescendants(int) {
    ::kill(-pid_, SIGKILL);
}

void ProcessInstance::kill(int) {
    if (!signalGroup(pid_, SIGKILL)) {
        const int error = errno;
        if (error == ESRCH)
            throw JobException(JobException::JB_NEVER_STARTED, errorText(error), QUORIX_HERE);
        throw JobException(JobException::JB_UNABLE_TO_TERMINATE, errorText(error), QUORIX_HERE);
    }
    reap(true);
}

bool ProcessInstance::redirectOutput() {
    if (status_ != JOB_NOT_STARTED || pipeSetUp_)
        return false;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return false;
    readEnd_ = ends[0];
    writeEnd_ = ends[1];
    pipeSetUp_ = true;
    return true;
}

void ProcessInstance::restoreOutput() {
    if (writeEnd_ >= 0)
        ::close(writeEnd_);
    writeEnd_ = -1;
}

ProcessInstance::ReadResult ProcessInstance::readOutput(std::string& text,
                                                        int timeoutMilliseconds) {
    text.clear();
    if (readEnd_ < 0)
        return ReadResult::Failed;
    pollfd waiting{readEnd_, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&waiting, 1, timeoutMilliseconds)) < 0 && errno == EINTR) {
    }
    if (ready < 0)
        return ReadResult::Failed;
    if (ready == 0)
        return ReadResult::TimedOut;
    char buffer[256];
    ssize_t got;
    while ((got = ::read(readEnd_, buffer, sizeof buffer)) < 0 && errno == EINTR) {
    }
    if (got < 0)
        return ReadResult::Failed;
    if (got == 0)
        return ReadResult::End;
    text.assign(buffer, static_cast<std::size_t>(got));
    return ReadResult::Data;
}

namespace {

bool executableFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

} // namespace

bool ProcessInstance::findsExecutable(const std::string& started) {
    if (started.find('/') != std::string::npos)
        return executableFile(started);
    const char* searchPath = std::getenv("PATH");
    const std::string folders = searchPath ? searchPath : "/bin:/usr/bin";
    std::size_t start = 0;
    for (std::size_t end; start <= folders.size(); start = end + 1) {
        end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        const std::string folder = folders.substr(start, end - start);
        if (executableFile((folder.empty() ? "." : folder) + "/" + started))
            return true;
    }
    return false;
}

} // namespace Quorix
