#pragma once

#include <ostream>
#include <string>

namespace Quorix {

// "torvane --check": reads the configuration, the catalogues, the prime-time table and the
// rules file as a run would, runs nothing, and prints each problem and then what it
// understood. The exit code: 0 when a run could start, 2 when not.
int checkConfiguration(int argc, const char* const* argv, std::ostream& out);

// Loads the message catalogues, when none are loaded, from the folder of the given file or else
// the registry's configuration folder, so that problems read as texts, not bare parameters.
void loadCataloguesForTexts(const std::string& nearFile);

} // namespace Quorix
