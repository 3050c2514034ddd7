#pragma once

#include "Logger/LoggerUnit.h"
#include "System/CountedHandle.h"
#include "Torvane/AnalysisTypes.h"
#include "Torvane/FreezeLog.h"
#include "Torvane/LicenseManagerCommands.h"
#include "Torvane/LicenseUsage.h"
#include "Torvane/PrimeTimeTable.h"
#include "Torvane/RulesReader.h"
#include "Torvane/RulesSet.h"
#include "Torvane/StatusStore.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Quorix {

// What the driver hands to the analyser at start.
struct AnalyzerSettings {
    std::string primeTimeFile;
    std::string rulesFile;
    std::string temporaryDirectory;
    std::string stateDirectory; // the monitor's own, which no other account may write
    std::string productLogDirectory;
    CountedHandle<LoggerUnit> log;
    std::string freezeLogPath; // may hold $user, $host, $os and $arch
    std::string disablerPath;
    std::string standbyPath; // may be empty
    std::string licenseServer;
    AnalyzerCallbacks callbacks;
    // How long the activity sources get to collect data after registration.
    int registrationWaitMilliseconds = 4000;
    // Reads and checks everything as a run would but makes no folder (the configuration check).
    bool checkOnly = false;
};

// The analysis engine: one run from process matching to the disable action. A run matches the
// running processes to the applications, registers them with the activity sources, waits for
// data and then handles the items one by one; the triggers and the disable decision are not
// part of it yet.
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
    // The number of processes matched to an application and not excluded, or -1 on failure.
    int run(int intervalSeconds);

    LicenseManagerCommandSets& licenseManagerCommands() { return licenseManagerCommands_; }

    const std::string& workDirectory() const { return workDirectory_; }
    const std::string& freezeLogPath() const { return freezeLogPath_; }
    const std::string& hostName() const { return hostName_; }
    const std::string& userName() const { return userName_; }
    const RulesSet& rules() const { return rules_; }
    const std::string& rulesFile() const { return rulesFile_; }
    const std::string& primeTimeFile() const { return primeTimeFile_; }
    StatusStore& status() { return *status_; }
    PrimeTimeTable& primeTime() { return primeTime_; }
    const PrimeTimeTable& primeTime() const { return primeTime_; }

    const std::map<std::string, MonitoredItem>& items() const { return items_; }

private:
    enum class ItemOutcome { FINISHED, EVALUATE, STOP };

    bool prepareFreezeLogFolder(bool checkOnly);
    void matchProcesses(std::vector<RunningProcess>& processes);
    int buildItems(std::vector<RunningProcess>& processes);
    int registerApplication(const Application& application, std::vector<RunningProcess>& processes);
    Priority priorityOf(const Application& application, const RunningProcess& process);
    const std::vector<std::string>& groupsOf(const std::string& user);
    ItemOutcome handleItem(const std::string& key, MonitoredItem& item);
    void reconcile(MonitoredItem& item, MonitoredProcess& process);
    void addDecision(const std::string& line);

    // The triggers, the weight and the decision of an item that its activity let through.
    ItemOutcome evaluateItem(MonitoredItem& item);
    bool rulesTriggered(const MonitoredItem& item);
    bool triggerHolds(const Trigger& trigger, const MonitoredItem& item, bool& known);
    double weigh(const MonitoredItem& item);
    void decide(MonitoredItem& item, double weight);
    void restartIdleClocks(const MonitoredItem& item);
    // user is the lower-cased name of the rules and licence reports; account the real one,
    // which the request file is handed to and whose host agent is asked.
    int disableItem(const std::vector<int>& pids, const std::vector<std::string>& paths,
                    const std::string& user, const std::string& account,
                    const Application& application);
    void addRequestLine(std::vector<std::string>& request, const std::string& text);
    bool writeRequestFile(const std::vector<std::string>& request, const std::string& account,
                          std::string& path);
    void addLicenseLines(std::vector<std::string>& request, const std::string& user,
                         const Application& application);
    int getLicenseUsage(int licenseManager, const std::string& feature,
                        const Application& application);
    std::string returnStatement(int licenseManager, const std::string& feature,
                                const std::string& user, const Application& application);
    std::string checkSpec(int licenseManager, const std::string& feature,
                          const Application& application);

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
    std::unique_ptr<LicenseUsage> licenses_; // one run's licence figures
    LicenseUsage::Runner runStatusCommand_;
    AnalyzerCallbacks callbacks_;
    int registrationWaitMilliseconds_ = 4000;
    std::unique_ptr<FreezeLog> freezeLog_;
    int runNumber_ = 0;
    int interval_ = 0;
    DateTime runTime_;
    int now_ = 0;

    // One run's state.
    std::map<std::string, MonitoredItem> items_;
    std::map<std::string, std::vector<std::string>> groupsOfUser_;
    std::set<int> justDisabled_;
    std::set<std::string> handledPidTexts_;
    std::string pidText_; // the sampled processes of the current item
    std::string patternText_;
    struct ItemFlags {
        bool missingData = false;
        bool onIrq = false;
        bool alreadyDisabled = false;
        bool wasJustDisabled = false;
    } flags_;
};

} // namespace Quorix
