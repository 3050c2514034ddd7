#include "Torvane/Torvane.h"

#include "Logger/LogCommons.h"

#include <cctype>
#include <climits>

namespace Quorix {

int runCounter = 0;

namespace {

CountedHandle<LoggerUnit> publishedLogger;

const char* const moduleKey = "Torvane";
const char* const defaultDebugLog = "TorvaneDebugLog.log";

} // namespace

CountedHandle<LoggerUnit> driverLogger() {
    return publishedLogger;
}

Torvane::Torvane(int argc, const char* const* argv) {
    parseCommandLine(argc, argv, options_);
}

Torvane::~Torvane() {
    if (settings_.log)
        settings_.log->debug(1, "Application Torvane has finished.");
    publishedLogger.reset();
    settings_.log.reset();
}

bool Torvane::init() {
    settings_.debugLogFile = defaultDebugLog;
    settings_.programId = LogCommons::programId(moduleKey);
    settings_.moduleId = LogCommons::moduleId(moduleKey);
    if (settings_.programId == LogCommons::unknownProgram ||
        settings_.moduleId == LogCommons::unknownModule)
        return false;

    settings_.messenger = CountedHandle<LogMessenger>::make();
    settings_.logger = CountedHandle<Logger>::make(settings_.programId, settings_.messenger);
    settings_.log = CountedHandle<LoggerUnit>::make(settings_.logger, settings_.moduleId);
    publishedLogger = settings_.log;

    return readInterval();
}

// The interval is the longest leading number of option i; without the option it stays 60.
bool Torvane::readInterval() {
    std::string text;
    if (!options_.takeOption("i", text))
        return true;
    std::size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits])))
        ++digits;
    if (digits == 0 || digits > 9) {
        settings_.log->debug(1, "Option -i needs a number of seconds, not \"" + text + "\".");
        return false;
    }
    interval_ = std::stoi(text.substr(0, digits));
    return true;
}

bool Torvane::run() {
    ++runCounter;
    const int examined = analyzer_.run(interval_);
    settings_.log->debug(1, "Torvane: run %i examined %i processes.",
                         MessageParams().append(runCounter).append(examined));
    return examined >= 0;
}

} // namespace Quorix
