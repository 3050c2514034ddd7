#pragma once

#include <string>

namespace Quorix {

// The program-wide values of a request file; a later line overwrites an earlier one.
struct RequestSettings {
    std::string serverHost;
    int serverPort = 0; // 0 when there is no usable licence server
    std::string standbyProgram;
    std::string standbyLevel = "1";
    std::string standbyReleaseDelay = "120";
    int debugLevel = 0;
    std::string debugDirectory;
    std::string debugName;
    std::string debugPids;          // the rest of the debug value, logged at the start
    std::string parameterDirectory; // the request file's folder, for the tools' output

    bool hasServer() const { return !serverHost.empty() && serverPort > 0; }
};

} // namespace Quorix
