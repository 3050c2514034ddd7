/*
 * Runs a function on a std::thread. The thread writes the return value and a finished flag through
 * atomics, and getStatus and getExitCode read them from other threads. terminate and the
 * destructor join, so both block until the function returns.
 */
#include "JobInstance/ThreadInstance.h"

#include "JobInstance/JobException.h"

#include <system_error>

namespace Quorix {

ThreadInstance::ThreadInstance(Function function) : function_(std::move(function)) {}

ThreadInstance::~ThreadInstance() {
    terminate();
}

void ThreadInstance::execute() {
    // A second execute throws even after the thread has ended, because status_ stays JOB_RUNNING.
    if (status_ != JOB_NOT_STARTED)
        throw JobException(JobException::JB_UNABLE_TO_START, "started already", QUORIX_HERE);
    try {
        thread_ = std::thread([this] {
            int code = -1;
            try {
                code = function_();
            } catch (...) {
                // Nothing escapes a thread; -1 tells that it failed.
            }
            // exitCode_ is stored before finished_, so a reader that sees finished also sees the
            // code.
            exitCode_ = code;
            finished_ = true;
        });
    } catch (const std::system_error& failure) {
        // A thread that cannot be created raises JB_UNABLE_TO_START with the system error number,
        // and the status stays not started.
        throw JobException(JobException::JB_UNABLE_TO_START,
                           "System error code is : " + std::to_string(failure.code().value()),
                           QUORIX_HERE);
    }
    started_ = DateTime();
    status_ = JOB_RUNNING;
}

void ThreadInstance::terminate() {
    if (thread_.joinable())
        thread_.join();
}

int ThreadInstance::getStatus() {
    if (status_ == JOB_NOT_STARTED)
        return status_;
    return finished_ ? JOB_ENDED : JOB_RUNNING;
}

int ThreadInstance::getExitCode(int& exitCode) {
    const int status = getStatus();
    if (status != JOB_ENDED)
        return status;
    exitCode = exitCode_;
    return JOB_EXIT_CODE;
}

} // namespace Quorix
