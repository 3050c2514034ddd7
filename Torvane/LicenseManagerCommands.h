#pragma once

#include <map>
#include <string>

namespace Quorix {

// How to ask a licence manager ("flex", "lum") for its status and how to give a licence back.
struct LicenseManagerCommands {
    std::string statusCommand;
    std::string statusArguments;
    std::string returnCommand;
    std::string returnArguments;
};

using LicenseManagerCommandSets = std::map<std::string, LicenseManagerCommands>;

} // namespace Quorix
