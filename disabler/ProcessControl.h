#pragma once

#include "disabler/DisableEvent.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Quorix {

class StepQueues;

// Why a suspend stopped no process.
enum class SuspendRefusal {
    GONE,       // the processes have ended
    INPUT_HELD, // another program holds the keyboard or the pointer; they run on
    REFUSED,    // they run on, for the reason in the error text
};

// What the Disabler does to the application's processes and to the host. Each call runs on the
// worker, blocks until it is finished, and on failure leaves the last failure's text in error.
// Waits go through the queues' pause, so that a shutdown ends them.
class ProcessControl {
public:
    virtual ~ProcessControl() = default;
    // At load, before any step: fixes which processes the request means. A process that started
    // after the request was written (seconds since 1970), or that may not be touched, counts as
    // gone from then on.
    virtual void pin(const std::vector<ProcessEntry>& processes, std::int64_t requestWritten) = 0;
    // True when at least one process was suspended.
    virtual bool suspendProcesses(const std::vector<ProcessEntry>& processes,
                                  const StepQueues& queues, std::string& error) = 0;
    // Why the last suspendProcesses that returned false stopped nothing.
    virtual SuspendRefusal suspendRefusal() const = 0;
    // How many processes were resumed.
    virtual int resumeProcesses(const std::vector<ProcessEntry>& processes, std::string& error) = 0;
    // True when at least one process had to be ended by force after the time-out.
    virtual bool terminateProcesses(const std::vector<ProcessEntry>& processes, int timeoutSeconds,
                                    const StepQueues& queues, std::string& error) = 0;
    // A command line of the request's restart lines, split at blanks outside quotes.
    virtual bool restartCommand(const std::string& commandLine, std::string& error) = 0;
    // A process's own program path, blanks and all.
    virtual bool restartProgram(const std::string& path, std::string& error) = 0;
    // Whether the standby program can be started at all: the licence server cannot be told to
    // forget a job, so nothing goes to it for a host that will not sleep.
    virtual bool standbyProgramReady(const std::string& program, std::string& error) = 0;
    // True when the program ran to its end with exit code 0 within its time limit.
    virtual bool runStandbyProgram(const std::string& program, const std::string& level,
                                   std::string& error) = 0;
};

} // namespace Quorix
