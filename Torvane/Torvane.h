#pragma once

#include "Config/ConfReader.h"
#include "Logger/CollectingMessenger.h"
#include "Logger/LogSetup.h"
#include "System/CommandLineOptions.h"
#include "System/CountedHandle.h"
#include "Torvane/ActivitySources.h"
#include "Torvane/DriverState.h"
#include "Torvane/FreezeAnalyzer.h"

#include <map>
#include <string>

namespace Quorix {

// The monitor's driver: settings, command line and analyser, and one run cycle.
class Torvane {
public:
    // A check reads everything as a run would, writes no log, makes and changes no folder, and
    // keeps its problems for the caller instead.
    enum class Mode { Run, Check };

    Torvane(int argc, const char* const* argv, Mode mode = Mode::Run);
    ~Torvane();
    Torvane(const Torvane&) = delete;
    Torvane& operator=(const Torvane&) = delete;

    bool init();
    bool run();

    int interval() const { return interval_; }
    const std::string& licenseServer() const { return licenseServer_; }
    const FreezeAnalyzer& analyzer() const { return analyzer_; }
    FreezeAnalyzer& analyzer() { return analyzer_; }
    const std::string& configurationFile() const { return configurationFile_; }
    // Where a run writes its debug log; empty before init and for a check.
    std::string debugLogPath() const;
    // The problems a check found, in the order found; empty for a run.
    std::vector<CollectingMessenger::Problem> problems() const;

private:
    struct Settings {
        std::string debugLogFile;
        int programId = 0;
        int moduleId = 0;
        LogSetupRecord logging;
        CountedHandle<LoggerUnit> log;
        CountedHandle<ConfReader> conf;
    };

    bool buildLogging();
    void problem(const std::string& text);
    bool readConfigurationFile();
    void loadCatalogues();
    bool readInterval();
    bool readStateDirectory();
    void warnOfClosedFolders();
    bool missing(const std::string& key);
    bool requireDirectory(const std::string& key, std::string& value);
    bool requireFile(const std::string& key, std::string& value);
    bool readCounterNameMap();
    bool readLicenseServer();
    bool readLicenseManagers();

    Mode mode_;
    CountedHandle<CollectingMessenger> collected_; // a check's messages
    Settings settings_;
    CommandLineOptions options_;
    ActivitySources sources_;
    FreezeAnalyzer analyzer_;
    AnalyzerSettings handOver_;
    int interval_ = 60;
    std::string licenseServer_;
    std::string configurationFile_;
};

} // namespace Quorix
