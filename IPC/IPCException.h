/*
 * Declares the IPC category of the project's exceptions and its codes. Because the text table in
 * IPCException.cpp is read by position, a code added here needs its text at the same place there.
 */
#pragma once

#include "System/Exception.h"

namespace Quorix {

class IPCException : public Exception {
public:
    enum Code {
        IC_NONE = 0,
        IC_NO_MESSAGE_FILE,
        IC_CANNOT_CREATE_COMM,
        IC_NOT_SENDER,
        IC_NOT_RECEIVER,
        IC_CANNOT_SEND,
        IC_CANNOT_RECEIVE,
        IC_MEM,
    };

    using Exception::Exception;
    int classNumber() const override { return 4; }

protected:
    const char* category() const override { return "IPC"; }
    const char* textOfCode(int code) const override;
};

} // namespace Quorix
