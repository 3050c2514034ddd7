#pragma once

#include "Config/ConfReader.h"
#include "Logger/LogMessengerIPC.h"
#include "Logger/Logger.h"
#include "Logger/LoggerUnit.h"
#include "System/CountedHandle.h"

#include <string>

namespace Quorix {

// What the program gives the logging chain and what the chain gives back.
struct LogSetupRecord {
    std::string directory; // empty: the registry value "StartupLogDir", else /var/log/quorix
    std::string fileName;
    int programId = 0;
    int moduleId = 0;
    CountedHandle<LogMessengerIPC> messenger;
    CountedHandle<Logger> logger;
    CountedHandle<LoggerUnit> unit;
    CountedHandle<ConfReader> confReader; // given before the second call
};

// The first call builds the chain from the registry settings; a call once the unit exists
// applies the configuration file's logging keys (false when no reader is given).
bool logSetup(LogSetupRecord& record);

} // namespace Quorix
