/*
 * Sets the analyser up for its runs. The constructor fills the rules' trigger names, and init then
 * keeps the settings, makes the status store and reads this host's identity. The identity is
 * lower-cased, put into the freeze-log path and used to choose the rules. init then checks the
 * folder and the programs, loads the prime-time table and reads the rules, stopping at the first
 * failure with a logged message. readRules can be called again later; any change to the rules
 * empties the status table.
 */
#include "Torvane/FreezeAnalyzer.h"

#include "File/FileOps.h"
#include "File/FileUtils.h"
#include "JobInstance/JobRunner.h"
#include "Process/ProcessSystem.h"
#include "System/InventoryOps.h"
#include "System/StringUtils.h"

namespace Quorix {

namespace {

constexpr int messageFreezeLogFolder = 8;
constexpr int messageMissingFile = 9;
constexpr int messagePrimeTime = 56;

void replaceFirst(std::string& text, const std::string& placeholder, const std::string& value) {
    const auto at = text.find(placeholder);
    if (at != std::string::npos)
        text.replace(at, placeholder.size(), value);
}

} // namespace

FreezeAnalyzer::FreezeAnalyzer() {
    rules_.triggerNames = buildTriggerNames();
}

bool FreezeAnalyzer::init(const AnalyzerSettings& settings) {
    log_ = settings.log;
    callbacks_ = settings.callbacks;
    // The runner drops the exit code and returns only what runAndCapture returns; the limit
    // arrives in seconds and is wrapped in a TimeSpan.
    runStatusCommand_ = [](const std::string& program, const std::string& arguments,
                           int limitSeconds, std::string& output) {
        int exitCode = 0;
        return runAndCapture(program, arguments, TimeSpan(limitSeconds), output, exitCode);
    };
    registrationWaitMilliseconds_ = settings.registrationWaitMilliseconds;
    status_ = std::make_unique<StatusStore>(log_, ProcessSystem::ownerId);
    licenseServer_ = settings.licenseServer;
    workDirectory_ = FileUtils::addTrailingSeparator(settings.temporaryDirectory);
    status_->setWorkDirectory(workDirectory_);
    status_->setStateDirectory(FileUtils::addTrailingSeparator(settings.stateDirectory));
    productLogDirectory_ = settings.productLogDirectory;

    std::string domain;
    InventoryOps::getSystemInfo(domain, hostName_, architecture_, operatingSystem_);
    log_->debug(1, "Host=%s, Architecture=%s, OS=%s.",
                MessageParams().append(hostName_).append(architecture_).append(operatingSystem_));
    userName_ = InventoryOps::getUserName();
    log_->debug(1, "User=%s", MessageParams().append(userName_));
    // Lower-casing comes after the debug lines, so the log shows the original case while the path
    // placeholders and the rules' Identity get lower case.
    for (std::string* name : {&hostName_, &operatingSystem_, &architecture_, &userName_})
        toLower(*name);

    freezeLogPath_ = settings.freezeLogPath;
    // Only the first occurrence of each placeholder is replaced: a second "$user" in the path
    // stays as written.
    replaceFirst(freezeLogPath_, "$user", userName_);
    replaceFirst(freezeLogPath_, "$host", hostName_);
    replaceFirst(freezeLogPath_, "$os", operatingSystem_);
    replaceFirst(freezeLogPath_, "$arch", architecture_);
    if (!prepareFreezeLogFolder(settings.checkOnly)) {
        log_->error(messageFreezeLogFolder, MessageParams().append(freezeLogPath_));
        return false;
    }
    freezeLog_ = std::make_unique<FreezeLog>(log_, freezeLogPath_, primeTime_);
    if (!FileOps::exists(settings.disablerPath)) {
        log_->error(messageMissingFile, MessageParams().append(settings.disablerPath));
        return false;
    }
    // An empty standby path is accepted; only a named one has to exist.
    if (!settings.standbyPath.empty() && !FileOps::exists(settings.standbyPath)) {
        log_->error(messageMissingFile, MessageParams().append(settings.standbyPath));
        return false;
    }
    disablerPath_ = settings.disablerPath;
    standbyPath_ = settings.standbyPath;
    primeTimeFile_ = settings.primeTimeFile;
    if (!primeTime_.load(primeTimeFile_)) {
        log_->error(messagePrimeTime, MessageParams().append(primeTimeFile_));
        return false;
    }
    rulesFile_ = settings.rulesFile;
    if (!readRules())
        return false;
    rules_.ignoredHandles.clear();
    return true;
}

bool FreezeAnalyzer::readRules() {
    const Identity identity{hostName_, operatingSystem_, architecture_, userName_};
    const auto result = RulesReader(rulesFile_, identity, *log_, rules_).read();
    // Any result other than UNCHANGED, a failed read included, empties the status table, so the
    // stored process states start over under the new rules.
    if (result != RulesReader::UNCHANGED)
        status_->table().clear();
    return result != RulesReader::FAILED;
}

// Only the last level of the folder is made: a missing parent means a wrong setting.
bool FreezeAnalyzer::prepareFreezeLogFolder(bool checkOnly) {
    std::string folder = FileUtils::directoryPart(freezeLogPath_);
    if (folder.empty() || FileOps::isDirectory(folder))
        return true;
    // Trailing separators are stripped so that directoryPart then gives the parent; the size() > 1
    // test keeps a lone "/" intact.
    while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\'))
        folder.pop_back();
    // In check-only mode nothing is made: the folder passes if it could be made, that is, if its
    // parent exists.
    if (checkOnly)
        return FileOps::isDirectory(FileUtils::directoryPart(folder));
    return FileOps::createDirectory(folder);
}

} // namespace Quorix
