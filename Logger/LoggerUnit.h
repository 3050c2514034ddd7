#pragma once

#include "Logger/Logger.h"
#include "Logger/MessageParams.h"
#include "System/CountedHandle.h"

#include <string>

namespace Quorix {

// A module's logger. Records below the process-wide thresholds cost one comparison; the others
// go to the shared Logger. Returns true when a record was filtered out or accepted, false when
// there is no Logger or sending failed. Never throws.
class LoggerUnit {
public:
    LoggerUnit(CountedHandle<Logger> logger, int moduleId);
    ~LoggerUnit();
    LoggerUnit(const LoggerUnit&) = delete;
    LoggerUnit& operator=(const LoggerUnit&) = delete;

    bool debug(int level, const std::string& text);
    bool debug(int level, const std::string& format, const MessageParams& params);

    bool notice(int code, const MessageParams& params = {});
    bool warning(int code, const MessageParams& params = {});
    bool error(int code, const MessageParams& params = {});
    bool critical(int code, const MessageParams& params = {});
    bool fatal(int code, const MessageParams& params = {});

    int moduleId() const { return moduleId_; }

    // Whether a debug line of that level would pass: callers test it before they build
    // parameters that cost something.
    static bool wants(int level);

private:
    bool sendDebug(int level, const std::string& text);
    bool message(int severity, int code, const MessageParams& params);

    int moduleId_;
    CountedHandle<Logger> logger_;
};

} // namespace Quorix
