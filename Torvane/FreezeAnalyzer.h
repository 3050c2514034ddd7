#pragma once

#include "Logger/LoggerUnit.h"
#include "System/CountedHandle.h"
#include "Time/PrimeTimeTable.h"
#include "Torvane/LicenseManagerCommands.h"
#include "Torvane/RulesReader.h"
#include "Torvane/RulesSet.h"
#include "Torvane/StatusStore.h"

#include <memory>
#include <string>

namespace Quorix {

// What the driver hands to the analyser at start.
struct AnalyzerSettings {
    std::string primeTimeFile;
    std::string rulesFile;
    std::string temporaryDirectory;
    std::string productLogDirectory;
    CountedHandle<LoggerUnit> log;
    std::string freezeLogPath; // may hold $user, $host, $os and $arch
    std::string disablerPath;
    std::string standbyPath; // may be empty
    std::string licenseServer;
};

// The analysis engine: one run from process matching to the disable action. The run does not
// match processes to applications yet, so it examines none.
class FreezeAnalyzer {
public:
    FreezeAnalyzer();

    // Checks and keeps the settings, loads the prime-time table and reads the rules file;
    // false (after a logged message) when they cannot serve.
    bool init(const AnalyzerSettings& settings);
    // (Re-)reads the rules file; true also when it is unchanged.
    bool readRules();
    bool loadStatus() { return status_->load(); }
    bool saveStatus() { return status_->save(); }
    // The number of processes examined, or a negative number when the run failed.
    int run(int intervalSeconds);

    LicenseManagerCommandSets& licenseManagerCommands() { return licenseManagerCommands_; }

    const std::string& workDirectory() const { return workDirectory_; }
    const std::string& freezeLogPath() const { return freezeLogPath_; }
    const std::string& hostName() const { return hostName_; }
    const std::string& userName() const { return userName_; }
    const RulesSet& rules() const { return rules_; }
    StatusStore& status() { return *status_; }
    PrimeTimeTable& primeTime() { return primeTime_; }

private:
    bool prepareFreezeLogFolder();

    CountedHandle<LoggerUnit> log_;
    std::string licenseServer_;
    std::string workDirectory_;
    std::string productLogDirectory_;
    std::string hostName_;
    std::string operatingSystem_;
    std::string architecture_;
    std::string userName_;
    std::string freezeLogPath_;
    std::string disablerPath_;
    std::string standbyPath_;
    std::string primeTimeFile_;
    std::string rulesFile_;
    LicenseManagerCommandSets licenseManagerCommands_;
    RulesSet rules_;
    std::unique_ptr<StatusStore> status_;
    PrimeTimeTable primeTime_;
};

} // namespace Quorix
