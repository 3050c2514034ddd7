#pragma once

#include <ostream>

namespace Quorix {

// "torvane --check": reads the configuration, the catalogues, the prime-time table and the
// rules file as a run would, runs nothing, and prints each problem and then what it
// understood. The exit code: 0 when a run could start, 2 when not.
int checkConfiguration(int argc, const char* const* argv, std::ostream& out);

} // namespace Quorix
