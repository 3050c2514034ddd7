/*
 * Declares the exception for time errors: codes for out-of-range fields, illegal or pre-1970
 * moments and bad input, under category 'Time' with class number 4.
 */
#pragma once

#include "System/Exception.h"

namespace Quorix {

class TimeException : public Exception {
public:
    enum Code {
        TM_NONE = 0,
        TM_DAYS,
        TM_HOURS,
        TM_MINUTES,
        TM_SECONDS,
        TM_YEAR,
        TM_MONTH,
        TM_DAY,
        TM_DATETIME,
        TM_ANCIENT,
        TM_INPUT,
    };

    using Exception::Exception;
    int classNumber() const override { return 4; }

protected:
    const char* category() const override { return "Time"; }
    const char* textOfCode(int code) const override;
};

} // namespace Quorix
