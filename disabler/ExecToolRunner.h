#pragma once

#include "disabler/DebugLog.h"
#include "disabler/ToolRunner.h"

namespace Quorix {

// Runs the tools through the installation's exec helper. Each run's output goes to a file of
// its own, made in a folder no other account may enter, so that no other Disabler or account
// can read, replace or pre-create it; the file is gone after the run.
class ExecToolRunner : public ToolRunner {
public:
    ExecToolRunner(std::string filePrefix, DebugLog& log);

    int run(const std::string& program, const std::string& arguments, int limitSeconds,
            const RunCancelled& cancelled, std::string& output, int& exitCode) override;

private:
    std::string filePrefix_;
    DebugLog& log_;
};

} // namespace Quorix
