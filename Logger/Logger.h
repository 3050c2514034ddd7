#pragma once

#include "Logger/LogMessenger.h"
#include "Logger/LogRecord.h"
#include "System/CountedHandle.h"

namespace Quorix {

// The one dispatcher of a program: stamps records with the program id and hands their wire text
// to the messenger.
class Logger {
public:
    Logger(int programId, CountedHandle<LogMessenger> messenger);

    bool send(LogRecord& record);
    int programId() const { return programId_; }

private:
    int programId_;
    CountedHandle<LogMessenger> messenger_;
};

} // namespace Quorix
