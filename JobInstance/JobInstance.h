#pragma once

#include "Time/DateTime.h"

namespace Quorix {

enum JobStatus {
    JOB_ENDED = 11,
    JOB_KILLED = 12,
    JOB_CLOSED = 13,
    JOB_NOT_STARTED = 14,
    JOB_RUNNING = 17,
    JOB_EXIT_CODE = 25,
};

// A program or thread that this process starts and controls. Failures to start or stop raise
// JobException.
class JobInstance {
public:
    virtual ~JobInstance() = default;
    virtual void execute() = 0;
    // The previous suspend count plus one, or 0 when the job cannot be suspended.
    virtual int suspend() = 0;
    virtual int resume() = 0;
    virtual void terminate() = 0;
    virtual int getStatus() = 0;
    virtual int getExitCode(int& exitCode) = 0;

protected:
    int status_ = JOB_NOT_STARTED;
    DateTime started_{0};
};

} // namespace Quorix
