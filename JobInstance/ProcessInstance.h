#pragma once

#include "JobInstance/JobInstance.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Quorix {

// A program started from a command line: the program (quoted when it holds a blank) and its
// argument text. On Linux it is started with posix_spawn; the command line is split as
// splitArguments does, never given to a shell. A close request is SIGTERM, a kill SIGKILL;
// suspend and resume are not offered here and return 0.
//
// On Windows the command line goes to CreateProcess as it is, of any length the system takes
// (32767 characters), and the program reads its arguments by its own run-time's rules (double
// quotes only). The process runs in a job object, so a kill ends every process it started; a
// close request is WM_CLOSE to its top-level windows (a program without windows gets none and is
// killed after the wait), and the kill's exit code is the one given. A child never gets a window
// or console of its own, and only its standard handles are handed on to it, whatever hidden and
// inheritHandles say.
class ProcessInstance : public JobInstance {
public:
    // hidden and inheritHandles have no effect on Linux: a child never gets a window, and only
    // the output pipe is handed on to it.
    ProcessInstance(const std::string& program, const std::string& arguments, bool hidden = true,
                    bool inheritHandles = true);
    ~ProcessInstance() override;
    ProcessInstance(const ProcessInstance&) = delete;
    ProcessInstance& operator=(const ProcessInstance&) = delete;

    void execute() override;
    int suspend() override { return 0; }
    int resume() override { return 0; }
    // A close request, one second to end, then a kill.
    void terminate() override;
    int getStatus() override;
    int getExitCode(int& exitCode) override;

    // True when the process is gone. Without force it is first asked to close and watched every
    // 100 ms for up to waitMilliseconds.
    bool terminateProcess(bool force, int exitCode, int waitMilliseconds);

    // Before execute: the child's standard output will go into a pipe that only the child gets.
    bool redirectOutput();
    // After execute: drops this process's copy of the pipe's write end, so the end of the
    // child's output can be seen.
    void restoreOutput();

    enum class ReadResult { Data, End, TimedOut, Failed };
    // Up to 256 bytes, waiting at most timeoutMilliseconds for them.
    ReadResult readOutput(std::string& text, int timeoutMilliseconds);

    // Starts a program that this process neither controls nor waits for: in a session of its
    // own, with no descriptor of this process but the standard ones, and not left as its child.
    // arguments[0] is the program, looked up on PATH when it holds no separator. False, with the
    // system error number in error, when the program could not be started.
    static bool startDetached(const std::vector<std::string>& arguments, int& error);

    // Whether a start of the program would find an executable file: a program without a
    // separator is looked up on PATH, as a start does.
    static bool canExecute(const std::string& program);

    const std::string& commandLine() const { return commandLine_; }
    int pid() const { return pid_; }

private:
    bool reap(bool wait);
    // Whether the process has ended, without reaping it.
    bool leaderEnded() const;
    // Asks the process to close; false when it cannot be asked.
    bool askToClose();
    // After the process closed: ends what it started, which must not outlive it.
    void endDescendants(int exitCode);
    // Kills the process and what it started and reaps it; throws when it cannot.
    void kill(int exitCode);
    // Whether the first word of a command line names an executable file.
    static bool findsExecutable(const std::string& program);

    std::string commandLine_;
    int pid_ = 0;
    bool reaped_ = false;
    int exitCode_ = 0;
    int readEnd_ = -1;
    int writeEnd_ = -1;
    bool pipeSetUp_ = false;
    // Windows only: the process and the job object it runs in.
    std::intptr_t process_ = 0;
    std::intptr_t job_ = 0;
};

} // namespace Quorix
