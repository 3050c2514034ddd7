/*
 * Declares the exception raised when a job cannot start, stop or be reached, with its codes,
 * category name and class number.
 */
#pragma once

#include "System/Exception.h"

namespace Quorix {

class JobException : public Exception {
public:
    // Values run from 0 and index the text table in JobException.cpp, so their order matters.
    enum Code {
        JB_NONE = 0,
        JB_NEVER_STARTED,
        JB_UNABLE_TO_START,
        JB_UNABLE_TO_TERMINATE,
        JB_STILL_RUNNING,
        JB_UNKNOWN_ERROR,
        JB_MEM,
        JB_PROCESS,
        JB_THREAD,
    };

    using Exception::Exception;
    int classNumber() const override { return 40; }

protected:
    const char* category() const override { return "Job"; }
    const char* textOfCode(int code) const override;
};

} // namespace Quorix
