#pragma once

namespace Quorix {

// The analysis engine: one run from process matching to the disable action. It matches no
// applications yet, so a run examines no processes.
class FreezeAnalyzer {
public:
    // The number of processes examined, or a negative number when the run failed.
    int run(int intervalSeconds);
};

} // namespace Quorix
