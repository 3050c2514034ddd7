/*
 * Sets up and drives one monitor run or one check. The constructor parses the command line. init
 * builds logging, reads the configuration, checks folders and required keys, and hands the results
 * and the process callbacks to the analyzer. run loads the saved states, lets the analyzer examine
 * processes and saves the states again. init must succeed before run, and the callbacks call into
 * this object's sources_, so the object must outlive the analyzer's use of them.
 */
#include "Torvane/Torvane.h"

#include "File/FileException.h"
#include "File/FileOps.h"
#include "File/FilePlain.h"
#include "File/FileUtils.h"
#include "Logger/LogCommons.h"
#include "Logger/LogSettings.h"
#include "Process/Process.h"
#include "System/InventoryOps.h"
#include "System/Registry.h"
#include "System/RuntimeFolders.h"
#include "System/StringUtils.h"

#include <cctype>

namespace Quorix {

// Counts the runs of this process; run increments it just before the analyzer runs.
int runCounter = 0;
// Filled by readCounterNameMap and never cleared; emplace keeps the first value read for a name.
std::map<std::string, std::string> counterNameMap;
// Set by init from getSystemInfo.
std::string hostName;

namespace {

// The logger driverLogger hands out: set by init once logging is built, reset by the destructor.
CountedHandle<LoggerUnit> publishedLogger;

const char* const moduleKey = "Torvane";
// Used when the registry value TorvaneDebugLog cannot be read.
const char* const defaultDebugLog = "TorvaneDebugLog.log";

constexpr int messageMissingKey = 2;
constexpr int messageAnalyzerFailed = 3;
constexpr int messageStatusNotLoaded = 5;
constexpr int messageCataloguesFailed = 6;
constexpr int messageNoCatalogueFolder = 9;
constexpr int messageCatalogueLineSkipped = 73;
constexpr int messageUnsafeStateFolder = 74;
constexpr int messageFolderClosed = 75;

// Message parameters holding a single string.
MessageParams named(const std::string& text) {
    return MessageParams().append(text);
}

} // namespace

CountedHandle<LoggerUnit> driverLogger() {
    return publishedLogger;
}

void publishDriverLogger(CountedHandle<LoggerUnit> logger) {
    publishedLogger = std::move(logger);
}

// The options stay in options_ until init's takeOption calls take -c and -i.
Torvane::Torvane(int argc, const char* const* argv, Mode mode) : mode_(mode) {
    parseCommandLine(argc, argv, options_);
}

// Both the published handle and this object's own are dropped, so driverLogger returns an empty
// handle afterwards.
Torvane::~Torvane() {
    if (settings_.log)
        settings_.log->debug(1, "Application Torvane has finished.");
    publishedLogger.reset();
    settings_.log.reset();
    settings_.conf.reset();
}

// Returns false at the first failure, mostly after logging why. Logging is built first because the
// configuration reader is made from its logger. Catalogues are loaded before logSetup gets the
// configuration reader and before the debug level is set.
bool Torvane::init() {
    if (readRegistryString("TorvaneDebugLog", settings_.debugLogFile) != REGISTRY_OK)
        settings_.debugLogFile = defaultDebugLog;
    settings_.programId = LogCommons::programId(moduleKey);
    settings_.moduleId = LogCommons::moduleId(moduleKey);
    // Without known program and module ids no logger can be built, so init gives up before any
    // logging exists.
    if (settings_.programId == LogCommons::unknownProgram ||
        settings_.moduleId == LogCommons::unknownModule)
        return false;

    if (!buildLogging())
        return false;
    LogSetupRecord& logging = settings_.logging;
    settings_.log = logging.unit;
    publishedLogger = settings_.log;

    try {
        settings_.conf = CountedHandle<ConfReader>::make(logging.logger);
    } catch (...) {
        return false;
    }
    if (!readConfigurationFile())
        return false;
    loadCatalogues();
    logging.confReader = settings_.conf;
    logSetup(logging);
    long level = 0;
    if (settings_.conf->getInteger("torvane.log.debug-level", level) == ConfReader::FOUND)
        setDebugLevel(static_cast<int>(level));
    if (!readInterval())
        return false;
    warnOfClosedFolders();

    std::string domain, architecture, system;
    // Only hostName is kept; the other values are discarded.
    InventoryOps::getSystemInfo(domain, hostName, architecture, system);

    handOver_.checkOnly = mode_ == Mode::Check;
    std::string logDirectory, logName;
    const ConfReader& conf = *settings_.conf;
    // The || chain stops at the first missing directory, which missing has already logged.
    if (!requireDirectory("Quorix.directories.temp", handOver_.temporaryDirectory) ||
        !readStateDirectory() || !requireDirectory("torvane.log.log-dir", logDirectory) ||
        !requireDirectory("Quorix.directories.log", handOver_.productLogDirectory))
        return false;
    if (conf.getString("torvane.log.log-name", logName, true, false) != ConfReader::FOUND)
        return missing("torvane.log.log-name");
    if (!requireFile("torvane.disabler", handOver_.disablerPath))
        return false;
    // The result is not checked, so a missing standby key does not stop init.
    conf.getFileName("torvane.suscom", handOver_.standbyPath);
    if (!requireFile("torvane.config", handOver_.rulesFile) ||
        !requireFile("torvane.primetime", handOver_.primeTimeFile))
        return false;
    if (!readCounterNameMap() || !readLicenseServer() || !readLicenseManagers())
        return false;

    handOver_.log = settings_.log;
    handOver_.freezeLogPath = FileUtils::addTrailingSeparator(logDirectory) + logName;
    handOver_.licenseServer = licenseServer_;
    // These callbacks capture this and forward to sources_, so they stay usable only while this
    // Torvane lives.
    handOver_.callbacks.getRunningProcesses = [this](std::vector<RunningProcess>& list) {
        return sources_.getRunningProcesses(list);
    };
    handOver_.callbacks.initGetActivityData = [this](int pid, const std::string& pattern,
                                                     const std::string& user,
                                                     const std::string& temporaryDirectory) {
        return sources_.initGetActivityData(pid, pattern, user, temporaryDirectory);
    };
    handOver_.callbacks.getActivityData = [this](int pid, ActivitySample& sample) {
        return sources_.getActivityData(pid, sample);
    };
    handOver_.callbacks.runDisabler = [this](int pid, const std::string& user,
                                             const std::string& disablerPath,
                                             const std::string& argument, std::string& errorText) {
        return sources_.runDisabler(pid, user, disablerPath, argument, errorText);
    };
    if (!analyzer_.init(handOver_)) {
        settings_.log->fatal(messageAnalyzerFailed);
        return false;
    }
    return true;
}

// A check keeps its messages instead of writing a debug log or forwarding them.
bool Torvane::buildLogging() {
    LogSetupRecord& logging = settings_.logging;
    logging.fileName = settings_.debugLogFile;
    logging.programId = settings_.programId;
    logging.moduleId = settings_.moduleId;
    // Run mode sets up the debug log now. Check mode builds a logger on a collecting messenger and
    // sets the severity threshold to WARNING.
    if (mode_ == Mode::Run)
        return logSetup(logging);
    try {
        collected_ = CountedHandle<CollectingMessenger>::make();
        logging.logger = CountedHandle<Logger>::make(logging.programId, collected_);
        logging.unit = CountedHandle<LoggerUnit>::make(logging.logger, logging.moduleId);
    } catch (...) {
        return false;
    }
    setSeverityThreshold(WARNING);
    return true;
}

// A failure that the run notes only in its debug log: a check reports it.
void Torvane::problem(const std::string& text) {
    settings_.log->debug(1, text);
    if (collected_)
        collected_->add(ERROR, text);
}

// Empty when logging has no messenger.
std::string Torvane::debugLogPath() const {
    return settings_.logging.messenger ? settings_.logging.messenger->agent().path() : "";
}

// Empty when no collecting messenger was made, which is the case in run mode.
std::vector<CollectingMessenger::Problem> Torvane::problems() const {
    return collected_ ? collected_->problems() : std::vector<CollectingMessenger::Problem>{};
}

bool Torvane::readConfigurationFile() {
    // -c wins. Otherwise the path is the registry's ConfigurationDir with "torvane.conf" appended,
    // and false is returned only when that value cannot be read.
    if (!options_.takeOption("c", configurationFile_)) {
        std::string directory;
        if (readRegistryString("ConfigurationDir", directory) != REGISTRY_OK) {
            settings_.log->debug(1, "Could not get configuration dir from system.");
            if (collected_)
                collected_->add(FATAL, "The registry value ConfigurationDir cannot be read and "
                                       "no configuration file was given with -c.");
            return false;
        }
        configurationFile_ =
            FileUtils::addTrailingSeparator(FileUtils::normalizePath(directory)) + "torvane.conf";
    }
    settings_.conf->buildFromFile(configurationFile_);
    return true;
}

// Failures are logged and init goes on without the catalogues. The modules loaded are the own
// module's name in lower case plus "configuration" and "agent".
void Torvane::loadCatalogues() {
    LoggerUnit& log = *settings_.log;
    log.debug(1, "Loading log messages...");
    std::string directory;
    if (settings_.conf->getDirName("Quorix.directories.conf", directory) != ConfReader::FOUND) {
        log.error(messageNoCatalogueFolder, named("Quorix.directories.conf"));
        return;
    }
    const std::string modules =
        lowerCopy(LogCommons::moduleName(settings_.moduleId)) + ",configuration,agent";
    const LogCommons::LoadResult result = LogCommons::loadMessages(directory, modules);
    if (!result.success) {
        log.error(messageCataloguesFailed, named(result.errorText));
        return;
    }
    if (result.loaded.empty())
        log.debug(1, "No log messages were loaded.");
    // counts and loaded run in parallel: counts[i] messages were loaded for module loaded[i].
    for (std::size_t i = 0; i < result.loaded.size(); ++i)
        log.debug(2, "Loaded %i messages for module \"%s\".",
                  MessageParams().append(result.counts[i]).append(result.loaded[i]));
    for (const auto& rejected : result.notLoaded)
        log.debug(2, "Messages for module \"%s\" were rejected.", named(rejected));
    for (const auto& skipped : result.skipped)
        log.warning(messageCatalogueLineSkipped,
                    MessageParams().append(skipped.line).append(skipped.path));
}

// The interval is option i, else "torvane.interval", else 60 seconds.
bool Torvane::readInterval() {
    std::string text;
    if (!options_.takeOption("i", text)) {
        long configured = interval_;
        if (settings_.conf->getInteger("torvane.interval", configured) == ConfReader::FOUND)
            interval_ = static_cast<int>(configured);
        return true;
    }
    // Only the leading digits count, so "-i 30s" gives 30 and "-i s30" is refused. At most 9
    // digits keep the value within what stoi can return as an int.
    std::size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits])))
        ++digits;
    if (digits == 0 || digits > 9) {
        problem("Option -i needs a number of seconds, not \"" + text + "\".");
        return false;
    }
    interval_ = std::stoi(text.substr(0, digits));
    return true;
}

// The state folder is optional in the configuration; whichever it is, only our account may
// write it.
bool Torvane::readStateDirectory() {
    // Without a configured folder the platform default is used.
    if (settings_.conf->getDirName("Quorix.directories.state", handOver_.stateDirectory) !=
        ConfReader::FOUND)
        handOver_.stateDirectory = RuntimeFolders::defaultStateDirectory();
    // A check only asks whether the folder could be private, while a run calls ensurePrivateFolder
    // on it.
    if (mode_ == Mode::Check ? RuntimeFolders::canBePrivateFolder(handOver_.stateDirectory)
                             : RuntimeFolders::ensurePrivateFolder(handOver_.stateDirectory))
        return true;
    settings_.log->fatal(messageUnsafeStateFolder, named(handOver_.stateDirectory));
    return false;
}

void Torvane::warnOfClosedFolders() {
    for (const auto& folder : RuntimeFolders::closedFolders())
        settings_.log->warning(messageFolderClosed, named(folder));
}

// Always returns false, so callers can return its result directly.
bool Torvane::missing(const std::string& key) {
    settings_.log->fatal(messageMissingKey, named(key).append(configurationFile_));
    return false;
}

bool Torvane::requireDirectory(const std::string& key, std::string& value) {
    // missing runs only when the key is not found, because || stops at a true first operand.
    return settings_.conf->getDirName(key, value) == ConfReader::FOUND || missing(key);
}

bool Torvane::requireFile(const std::string& key, std::string& value) {
    return settings_.conf->getFileName(key, value) == ConfReader::FOUND || missing(key);
}

// Lines "name TAB = TAB counter name"; the first line of a name counts.
bool Torvane::readCounterNameMap() {
    std::string path;
    // No configured map, or no file at its path, is no error; the map stays as it is.
    if (settings_.conf->getFileName("torvane.mapfile", path) != ConfReader::FOUND ||
        !FileOps::exists(path))
        return true;
    try {
        FilePlain file(path);
        file.open(FilePlain::READ);
        while (!file.atEnd()) {
            std::string value = file.readLine();
            // "cpu\t=\tProcessor Time" gives key "cpu" and value "Processor Time", both trimmed.
            const std::string key = trimmed(splitHeadAt(value, "\t=\t"));
            counterNameMap.emplace(key, trimmed(value));
        }
        file.close();
    } catch (const FileException&) {
        // A read failure keeps the lines already read in the map and stops init.
        problem("The counter-name map \"" + path + "\" cannot be read.");
        return false;
    }
    return true;
}

bool Torvane::readLicenseServer() {
    const ConfReader& conf = *settings_.conf;
    std::string name, port;
    if (conf.getString("protocol.network.server-name", name, true, false) != ConfReader::FOUND) {
        // Missing server keys are logged as errors, not as fatal, before init stops.
        settings_.log->error(messageMissingKey,
                             named("protocol.network.server-name").append(configurationFile_));
        return false;
    }
    // A port outside 1..65535 would wrap to another port: it counts as missing.
    const long number =
        conf.getNetworkPort("protocol.network.server-port", port) == ConfReader::FOUND
            ? std::strtol(port.c_str(), nullptr, 10)
            : 0;
    if (number < 1 || number > 65535) {
        settings_.log->error(messageMissingKey,
                             named("protocol.network.server-port").append(configurationFile_));
        return false;
    }
    // For example "lichost:27000".
    licenseServer_ = name + ":" + std::to_string(number);
    return true;
}

bool Torvane::readLicenseManagers() {
    const ConfReader& conf = *settings_.conf;
    std::vector<std::string> names;
    const int found = conf.getSubObjects("torvane.lm", names);
    // NOT_FOUND, meaning no managers configured, is accepted; any other result stops init.
    if (found != ConfReader::FOUND && found != ConfReader::NOT_FOUND)
        return missing("torvane.lm");
    // Each manager needs four keys under "torvane.lm.<name>". The first missing key stops init,
    // and the managers stored so far stay in the analyzer.
    for (const auto& name : names) {
        const std::string prefix = "torvane.lm." + name;
        LicenseManagerCommands commands;
        if (!requireFile(prefix + ".status-command", commands.statusCommand))
            return false;
        if (conf.getString(prefix + ".status-command.arguments", commands.statusArguments, true,
                           false) != ConfReader::FOUND)
            return missing(prefix + ".status-command.arguments");
        if (!requireFile(prefix + ".return-command", commands.returnCommand))
            return false;
        if (conf.getString(prefix + ".return-command.arguments", commands.returnArguments, true,
                           false) != ConfReader::FOUND)
            return missing(prefix + ".return-command.arguments");
        // A later name equal to an earlier one overwrites its commands.
        analyzer_.licenseManagerCommands()[name] = commands;
    }
    return true;
}

// The states must load before the analyzer runs. A negative count from the analyzer means the run
// failed, and the states are then not saved.
bool Torvane::run() {
    if (!analyzer_.loadStatus()) {
        settings_.log->fatal(messageStatusNotLoaded);
        return false;
    }
    initProcessModule(settings_.log);
    ++runCounter;
    const int examined = analyzer_.run(interval_);
    // The processes gathered for this run are dropped whether or not it succeeded.
    sources_.clearProcesses();
    settings_.log->debug(1, "Torvane: run %i with an interval of %i seconds examined %i processes.",
                         MessageParams().append(runCounter).append(interval_).append(examined));
    // A state that is not saved would have the next run disable the same processes again.
    return examined >= 0 && analyzer_.saveStatus();
}

} // namespace Quorix
