#pragma once

#include "Logger/LoggerUnit.h"
#include "System/CountedHandle.h"

#include <map>
#include <string>

// What the monitor's driver keeps for the whole process.
namespace Quorix {

// Increased at the start of every run; the recorder client compares it with its own copy.
extern int runCounter;

// Counter names as the counter service knows them, by the names the monitor uses.
extern std::map<std::string, std::string> counterNameMap;

// This host's own name, read by init.
extern std::string hostName;

// The monitor's logger, published by init for the driver's modules; empty before and after.
CountedHandle<LoggerUnit> driverLogger();
void publishDriverLogger(CountedHandle<LoggerUnit> logger);

} // namespace Quorix
