#pragma once

#include "JobInstance/JobRunner.h"

#include <string>

namespace Quorix {

// Runs a licence manager's tool (remove or status) to its end and hands back what it printed.
class ToolRunner {
public:
    virtual ~ToolRunner() = default;
    // A RunResult; exitCode and output hold the tool's when it is RUN_FINISHED. Ends with
    // RUN_CANCELLED, the tool stopped, soon after cancelled turns true.
    virtual int run(const std::string& program, const std::string& arguments, int limitSeconds,
                    const RunCancelled& cancelled, std::string& output, int& exitCode) = 0;
};

} // namespace Quorix
