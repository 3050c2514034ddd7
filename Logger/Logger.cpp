/*
 * Stamps each record, in place, with the program id, encodes it as wire text and passes that to
 * the messenger; returns false when there is no messenger.
 */
#include "Logger/Logger.h"

#include "Logger/LogCommons.h"

namespace Quorix {

Logger::Logger(int programId, CountedHandle<LogMessenger> messenger)
    : programId_(programId), messenger_(std::move(messenger)) {}

bool Logger::send(LogRecord& record) {
    if (!messenger_)
        return false;
    record.programId = programId_;
    return messenger_->write(LogCommons::encodeRecord(record));
}

} // namespace Quorix
