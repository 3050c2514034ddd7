/*
 * Builds the command line and the close-then-kill termination of ProcessInstance. It also derives
 * status and exit code from reap, building on the platform's reap, leaderEnded, askToClose,
 * endDescendants and kill.
 */
#include "JobInstance/ProcessInstance.h"

#include "JobInstance/ArgumentSplit.h"
#include "Time/Timer.h"

namespace Quorix {

ProcessInstance::ProcessInstance(const std::string& program, const std::string& arguments, bool,
                                 bool) {
    // A program /opt/my tool with arguments -v becomes "/opt/my tool" -v, which splitArguments
    // reads back as two words.
    commandLine_ = program.find(' ') != std::string::npos ? "\"" + program + "\"" : program;
    commandLine_ += " " + arguments;
}

int ProcessInstance::getStatus() {
    // Closed and killed are kept as set; otherwise reap would report them as plain ended.
    if (status_ == JOB_KILLED || status_ == JOB_CLOSED)
        return status_;
    if (pid_ <= 0)
        return JOB_NOT_STARTED;
    return reap(false) ? (status_ = JOB_ENDED) : JOB_RUNNING;
}

int ProcessInstance::getExitCode(int& exitCode) {
    if (pid_ <= 0)
        return JOB_NOT_STARTED;
    if (!reap(false))
        return JOB_RUNNING;
    exitCode = exitCode_;
    return JOB_EXIT_CODE;
}

bool ProcessInstance::terminateProcess(bool force, int exitCode, int waitMilliseconds) {
    if (getStatus() != JOB_RUNNING)
        return false;
    // Without a close request, or when one cannot be sent, the process is killed at once.
    if (!force && askToClose()) {
        // A wait of 1000 ms gives ten checks 100 ms apart; a wait under 100 ms gives none.
        for (int check = 0; check < waitMilliseconds / 100; ++check) {
            Timer::sleep(100);
            // leaderEnded does not reap, so the group id stays reserved while endDescendants kills
            // what is left; reap(true) collects it afterwards.
            if (leaderEnded()) {
                endDescendants(exitCode);
                reap(true);
                status_ = JOB_CLOSED;
                return true;
            }
        }
    }
    // kill throws when it cannot kill, leaving the status unchanged; on success the given code
    // replaces the one reap recorded.
    kill(exitCode);
    exitCode_ = exitCode;
    status_ = JOB_KILLED;
    return true;
}

void ProcessInstance::terminate() {
    terminateProcess(false, -1, 1000);
}

bool ProcessInstance::canExecute(const std::string& program) {
    // The program as a start reads it back from the command line.
    const std::vector<std::string> words =
        splitArguments(ProcessInstance(program, "").commandLine());
    return !words.empty() && !words.front().empty() && findsExecutable(words.front());
}

} // namespace Quorix
