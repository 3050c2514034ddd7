/*
 * Checks each call against the process-wide thresholds before doing any other work. A record that
 * passes is filled with the module id, the level or severity and code, the current time and the
 * time mode, and goes to the shared Logger. Any exception on the way becomes false.
 */
#include "Logger/LoggerUnit.h"

#include "Logger/LogCommons.h"
#include "Logger/LogSettings.h"

namespace Quorix {

LoggerUnit::LoggerUnit(CountedHandle<Logger> logger, int moduleId)
    : moduleId_(moduleId), logger_(std::move(logger)) {
    // Creation and destruction are announced at level 1, so they show only when the debug level is
    // at least 1.
    debug(1, "LoggerUnit: Created logger for the %s module.",
          MessageParams().append(LogCommons::moduleName(moduleId_)));
}

LoggerUnit::~LoggerUnit() {
    debug(1, "LoggerUnit: Destroyed logger for the %s module.",
          MessageParams().append(LogCommons::moduleName(moduleId_)));
    // The reset comes after the destruction line so that the line can still be sent.
    logger_.reset();
}

bool LoggerUnit::wants(int level) {
    return level <= debugLevel();
}

bool LoggerUnit::debug(int level, const std::string& text) {
    // A filtered-out line returns true, so false always means the line could not be sent.
    if (level > debugLevel())
        return true;
    return sendDebug(level, text);
}

bool LoggerUnit::debug(int level, const std::string& format, const MessageParams& params) {
    if (level > debugLevel())
        return true;
    // Formatting happens only after the filter, so skipped lines cost no formatting.
    return sendDebug(level, LogCommons::formatMessage(format, params.text()));
}

bool LoggerUnit::sendDebug(int level, const std::string& text) {
    if (!logger_)
        return false;
    try {
        LogRecord record;
        record.kind = LogRecord::DebugLine;
        record.moduleId = moduleId_;
        record.debugLevel = level;
        record.time = DateTime();
        record.timeMode = timeMode();
        record.text = text;
        return logger_->send(record);
    } catch (...) {
        return false;
    }
}

bool LoggerUnit::notice(int code, const MessageParams& params) {
    return message(NOTICE, code, params);
}
bool LoggerUnit::warning(int code, const MessageParams& params) {
    return message(WARNING, code, params);
}
bool LoggerUnit::error(int code, const MessageParams& params) {
    return message(ERROR, code, params);
}
bool LoggerUnit::critical(int code, const MessageParams& params) {
    return message(CRITICAL, code, params);
}
bool LoggerUnit::fatal(int code, const MessageParams& params) {
    return message(FATAL, code, params);
}

bool LoggerUnit::message(int severity, int code, const MessageParams& params) {
    // A lower severity is dropped. With a threshold of WARNING (1), notice (0) is dropped and
    // error (2) is sent; a threshold of 5 drops everything, since FATAL is 4.
    if (severity < severityThreshold())
        return true;
    if (!logger_)
        return false;
    try {
        LogRecord record;
        record.kind = LogRecord::CatalogueMessage;
        record.moduleId = moduleId_;
        record.severity = severity;
        record.code = code;
        record.time = DateTime();
        record.timeMode = timeMode();
        record.text = params.text();
        return logger_->send(record);
    } catch (...) {
        return false; // an IPC failure on the way, or anything else: the caller goes on
    }
}

} // namespace Quorix
