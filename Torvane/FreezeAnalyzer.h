#pragma once

#include "Logger/LoggerUnit.h"
#include "System/CountedHandle.h"
#include "Torvane/LicenseManagerCommands.h"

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

// The analysis engine: one run from process matching to the disable action. It matches no
// applications yet, so a run examines no processes.
class FreezeAnalyzer {
public:
    // Checks and keeps the settings; false (after a logged message) when they cannot serve.
    bool init(const AnalyzerSettings& settings);
    // The number of processes examined, or a negative number when the run failed.
    int run(int intervalSeconds);

    LicenseManagerCommandSets& licenseManagerCommands() { return licenseManagerCommands_; }

    const std::string& workDirectory() const { return workDirectory_; }
    const std::string& freezeLogPath() const { return freezeLogPath_; }
    const std::string& hostName() const { return hostName_; }
    const std::string& userName() const { return userName_; }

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
};

} // namespace Quorix
