#pragma once

#include "disabler/DebugLog.h"
#include "disabler/LicenseHooks.h"
#include "disabler/ToolRunner.h"

#include <string>

namespace Quorix {

// Asks the licence managers whether every released licence of a request can be had again.
// Each released licence is tried through its check lines ("flex" or "lum", the status tool,
// then what to look up) until one shows a free licence.
class LicenseChecker : public LicenseCheck {
public:
    static constexpr int statusLimitSeconds = 300;

    LicenseChecker(ToolRunner& tools, DebugLog& log);

    bool haveLicense(DisableEvent& event, StepQueues& queues) override;

    // The status tool's argument text for a FLEXlm check: one feature when it names one (a
    // version after its last backslash dropped), every feature for a pattern or none.
    static std::string flexArguments(const std::string& license, const std::string& feature);

private:
    bool lineShowsAvailable(const std::string& line, StepQueues& queues,
                            const RunCancelled& cancelled);
    bool readReport(const std::string& executable, const std::string& arguments,
                    const RunCancelled& cancelled, std::string& report, std::string& error);

    ToolRunner& tools_;
    DebugLog& log_;
};

} // namespace Quorix
