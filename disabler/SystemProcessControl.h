#pragma once

#include "disabler/ApplicationWindows.h"
#include "disabler/DebugLog.h"
#include "disabler/ProcessControl.h"
#include "disabler/StopListener.h"

#include <memory>

namespace Quorix {

// Process control by the operating system. On Linux: each process is pinned with a pidfd and
// its start time; suspend and resume stop and continue the whole process and wait up to a
// second for /proc to show it; terminate asks the windows to close (SIGTERM for a process
// without one), waits in 100 ms slices and then kills; restart starts the command detached.
// Refused at the pin, as if gone: this program, its callers, the window manager, processes of
// another account and processes started after the request.
class SystemProcessControl : public ProcessControl {
public:
    SystemProcessControl(ApplicationWindows& windows, StopListener& listener, DebugLog& log);
    ~SystemProcessControl() override;

    void pin(const std::vector<ProcessEntry>& processes, std::int64_t requestWritten) override;
    bool suspendProcesses(const std::vector<ProcessEntry>& processes, const StepQueues& queues,
                          std::string& error) override;
    SuspendRefusal suspendRefusal() const override { return refusal_; }
    int resumeProcesses(const std::vector<ProcessEntry>& processes, std::string& error) override;
    bool terminateProcesses(const std::vector<ProcessEntry>& processes, int timeoutSeconds,
                            const StepQueues& queues, std::string& error) override;
    bool restartCommand(const std::string& commandLine, std::string& error) override;
    bool restartProgram(const std::string& path, std::string& error) override;
    bool standbyProgramReady(const std::string& program, std::string& error) override;
    bool runStandbyProgram(const std::string& program, const std::string& level,
                           std::string& error) override;

private:
    struct Pins;
    ApplicationWindows& windows_;
    StopListener& listener_;
    DebugLog& log_;
    std::unique_ptr<Pins> pins_;
    SuspendRefusal refusal_ = SuspendRefusal::GONE;
};

} // namespace Quorix
