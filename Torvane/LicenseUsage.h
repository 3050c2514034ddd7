#pragma once

#include "Logger/LoggerUnit.h"
#include "System/CountedHandle.h"
#include "Torvane/LicenseManagerCommands.h"
#include "Torvane/RulesSet.h"

#include <functional>
#include <string>
#include <unordered_map>

namespace Quorix {

// Who holds a licence: for FLEXlm the holder's short host in lower case, the host as printed and
// the display; for LUM the node in lower case and the user's group.
struct LicenseHolder {
    std::string host;
    std::string hostAsPrinted;
    std::string display;
};

using LicenseHolders = std::unordered_map<std::string, LicenseHolder>;
using LicenseUseCache = std::unordered_map<std::string, int>;

// Reads a FLEXlm status report ("lmstat -a") of one licence source into the tables. The share
// of a feature in use comes from the "Total of N licenses in use" figure of its "Users of" line,
// else from its holder lines, each counting the licences it states.
void parseFlexOutput(const std::string& output, const std::string& source,
                     const std::string& hostName, LicenseHolders& holders, LicenseUseCache& cache);

// Reads an IBM LUM status report into the tables (the usage ids end with an empty source).
void parseLumOutput(const std::string& output, const std::string& hostName, LicenseHolders& holders,
                    LicenseUseCache& cache,
                    const std::function<void(const std::string&)>& traceCached = {});

// Keys of the tables: their parts are separated by the character 0x1E.
std::string flexHolderKey(const std::string& host, const std::string& feature,
                          const std::string& user, const std::string& source);
std::string lumHolderKey(const std::string& host, const std::string& feature,
                         const std::string& user);
std::string usageId(int licenseManager, const std::string& host, const std::string& feature,
                    const std::string& source);

// The licence managers as the analysis sees them during one run: asks their status commands
// at most once per licence source and feature, and builds the texts for the Disabler.
class LicenseUsage {
public:
    // Runs a status command and gives its output; the result codes are runAndCapture's.
    using Runner = std::function<int(const std::string& program, const std::string& arguments,
                                     int limitSeconds, std::string& output)>;

    LicenseUsage(CountedHandle<LoggerUnit> log, const std::string& hostName,
                 const LicenseManagerCommandSets& commands, Runner runner);

    int getLicenseUsage(int licenseManager, const std::string& feature,
                        const Application& application);
    int getCachedLicenseUse(int licenseManager, const std::string& feature,
                            const Application& application);

    bool getFlexLicenseData(const std::string& feature, const std::string& user,
                            const std::string& source, LicenseHolder& holder);
    std::string getFlexReturnStatement(const std::string& feature, const std::string& user,
                                       const Application& application);
    std::string getFlexCheckSpec(const std::string& feature, const Application& application);

    bool getLumLicenseData(const std::string& feature, const std::string& user,
                           LicenseHolder& holder);
    std::string getLumReturnStatement(const std::string& feature, const std::string& user,
                                      const Application& application);
    std::string getLumCheckSpec(const std::string& feature, const Application& application);

    const LicenseUseCache& cache() const { return cache_; }
    const LicenseHolders& holders() const { return holders_; }

private:
    const LicenseManagerCommands* commandsFor(const char* name);
    bool poll(const LicenseManagerCommands& commands, const std::string& arguments,
              int limitSeconds, std::string& output);

    CountedHandle<LoggerUnit> log_;
    std::string hostName_;
    const LicenseManagerCommandSets& commands_;
    Runner runner_;
    LicenseHolders holders_;
    LicenseUseCache cache_;
};

} // namespace Quorix
