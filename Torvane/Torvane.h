#pragma once

#include "Config/ConfReader.h"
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
    Torvane(int argc, const char* const* argv);
    ~Torvane();
    Torvane(const Torvane&) = delete;
    Torvane& operator=(const Torvane&) = delete;

    bool init();
    bool run();

    int interval() const { return interval_; }
    const std::string& licenseServer() const { return licenseServer_; }
    const FreezeAnalyzer& analyzer() const { return analyzer_; }

private:
    struct Settings {
        std::string debugLogFile;
        int programId = 0;
        int moduleId = 0;
        LogSetupRecord logging;
        CountedHandle<LoggerUnit> log;
        CountedHandle<ConfReader> conf;
    };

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

    Settings settings_;
    CommandLineOptions options_;
    ActivitySources sources_;
    FreezeAnalyzer analyzer_;
    AnalyzerSettings handOver_;
    int interval_ = 60;
    std::string licenseServer_;
};

} // namespace Quorix
