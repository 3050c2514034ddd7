#pragma once

#include "Logger/LogMessenger.h"
#include "Logger/Logger.h"
#include "Logger/LoggerUnit.h"
#include "System/CommandLineOptions.h"
#include "System/CountedHandle.h"
#include "Torvane/FreezeAnalyzer.h"

#include <string>

namespace Quorix {

// Increased at the start of every run; the recorder client compares it with its own copy.
extern int runCounter;

// The monitor's logger, published by init for the driver's modules; empty before and after.
CountedHandle<LoggerUnit> driverLogger();

// The monitor's driver: settings, command line and analyser, and one run cycle.
class Torvane {
public:
    Torvane(int argc, const char* const* argv);
    ~Torvane();
    Torvane(const Torvane&) = delete;
    Torvane& operator=(const Torvane&) = delete;

    bool init();
    bool run();

    int interval() const { return interval_; }

private:
    struct Settings {
        std::string debugLogFile;
        int programId = 0;
        int moduleId = 0;
        CountedHandle<LogMessenger> messenger;
        CountedHandle<Logger> logger;
        CountedHandle<LoggerUnit> log;
    };

    bool readInterval();

    Settings settings_;
    CommandLineOptions options_;
    FreezeAnalyzer analyzer_;
    int interval_ = 60;
};

} // namespace Quorix
