/*
 * Builds the logging chain in two calls on one LogSetupRecord. The first call, made while there is
 * no unit yet, names the program, settles the directory from the registry, and creates the
 * messenger, the Logger and the LoggerUnit. A later call, once a ConfReader has been supplied,
 * applies the configuration file's logging keys to the shared LoggerAgent settings and to the
 * process-wide thresholds.
 */
#include "Logger/LogSetup.h"

#include "File/FileOps.h"
#include "File/FileUtils.h"
#include "File/PlatformPaths.h"
#include "Logger/LogCommons.h"
#include "Logger/LogSettings.h"
#include "System/Registry.h"

namespace Quorix {

namespace {

bool buildChain(LogSetupRecord& record) {
    LoggerAgent::setProgramName(LogCommons::programName(record.programId));
    // The directory is chosen in this order: the one given, the registry value, then the platform
    // default. It then gets a trailing separator so that the file name can be appended directly.
    if (record.directory.empty() &&
        readRegistryString("StartupLogDir", record.directory) != REGISTRY_OK)
        record.directory = PlatformPaths::defaultLogDirectory();
    record.directory = FileUtils::addTrailingSeparator(FileUtils::normalizePath(record.directory));

    std::int32_t level = 0;
    readRegistryInteger("StartupDebugLevel", level);
    setDebugLevel(level);
    std::string words;
    // The registry words are added to the current scheme, whereas the configuration words below
    // start from 0 and replace it.
    if (readRegistryString("LogFileRotationScheme", words) == REGISTRY_OK)
        LoggerAgent::setRotationScheme(
            LoggerAgent::schemeOfWords(words, LoggerAgent::rotationScheme()));

    // Any exception while building returns false, and the record may keep the handles already
    // made.
    try {
        record.messenger = CountedHandle<LogMessengerIPC>::make();
        record.messenger->agent().setFile(record.directory + record.fileName);
        record.logger = CountedHandle<Logger>::make(record.programId, record.messenger);
        record.unit = CountedHandle<LoggerUnit>::make(record.logger, record.moduleId);
    } catch (...) {
        return false;
    }
    return true;
}

bool applyConfiguration(LogSetupRecord& record) {
    const ConfReader& conf = *record.confReader;
    LoggerAgent& agent = record.messenger->agent();
    std::string directory;
    // The configured directory is used only when it exists, and the current file name is kept, so
    // the log moves to that directory.
    if (conf.getDirName("Quorix.directories.log", directory) == ConfReader::FOUND &&
        FileOps::isDirectory(directory))
        agent.setFile(directory + FileUtils::fileNamePart(agent.path()));

    std::string timeWord = "local";
    conf.getString("log.time", timeWord, true, false);
    setTimeMode(timeWord == "local" ? TIME_LOCAL : timeWord == "zulu" ? TIME_ZULU : TIME_OTHER);

    // A pending start rotation is re-armed only when the configuration newly adds the init bit.
    const int schemeBefore = LoggerAgent::rotationScheme();
    std::string words;
    if (conf.getString("log.rotation.scheme", words, true, true) == ConfReader::FOUND)
        LoggerAgent::setRotationScheme(LoggerAgent::schemeOfWords(words, 0));
    TimeSpan span;
    conf.getTimeSpan("log.rotation.time", span);
    LoggerAgent::setRotationSpan(span);
    long size = 0;
    conf.getInteger("log.rotation.size", size);
    LoggerAgent::setRotationSize(static_cast<int>(size));
    if ((LoggerAgent::rotationScheme() & ROTATE_AT_START) && !(schemeBefore & ROTATE_AT_START))
        LoggerAgent::setStartRotationPending(true);

    std::string severity = "NOTICE";
    conf.getString("log.global.severity", severity, true, false);
    const int threshold = LogCommons::parseSeverity(severity);
    // A parse result above SEVERITY_NONE leaves the threshold unchanged.
    if (threshold <= SEVERITY_NONE)
        setSeverityThreshold(threshold);
    long level = 0;
    conf.getInteger("log.global.debug-level", level);
    setDebugLevel(static_cast<int>(level));
    return true;
}

} // namespace

bool logSetup(LogSetupRecord& record) {
    if (!record.unit)
        return buildChain(record);
    if (!record.confReader || !record.messenger)
        return false;
    return applyConfiguration(record);
}

} // namespace Quorix
