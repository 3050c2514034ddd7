#pragma once

#include "disabler/DebugLog.h"
#include "disabler/LicenseHooks.h"
#include "disabler/LicenseJobSender.h"
#include "disabler/ToolRunner.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace Quorix {

// Gives a request's licences back. "client" runs each remove command here, again while the
// tool says the licence is "not found" yet, and hands what still fails to the licence server;
// "server" hands every command to the server at once (the host is about to sleep). Licences
// already released are left alone, so a later step never removes one twice.
class LicenseRemover : public LicenseRelease {
public:
    static constexpr int removeLimitSeconds = 600;
    static constexpr int serverWaitSeconds = 120;

    // Waits the time given unless cancelled first; false when cancelled.
    using Wait = std::function<bool(std::chrono::milliseconds, const RunCancelled&)>;
    // In 100 ms slices, each preceded by a look at the cancel check.
    static bool waitInSlices(std::chrono::milliseconds duration, const RunCancelled& cancelled);

    LicenseRemover(ToolRunner& tools, LicenseJobSender& server, DebugLog& log,
                   Wait wait = waitInSlices);

    bool removeLicense(DisableEvent& event, ReleaseMode mode, const RequestSettings& settings,
                       StepQueues& queues) override;

    // The program and the argument text of a remove command; a program in double quotes may
    // hold blanks.
    static void splitCommand(const std::string& command, std::string& program,
                             std::string& arguments);

private:
    enum class Outcome { NOT_RUN, RELEASED, NOT_FOUND, FAILED, SCHEDULED };
    struct Command {
        LicenseEntry* license;
        int index;
        std::string program;
        std::string arguments;
        std::string result;
        Outcome outcome = Outcome::NOT_RUN;
        bool acceptedByServer = false;
    };

    int runRemove(std::vector<Command>& commands, const RequestSettings& settings,
                  const RunCancelled& cancelled);
    int runServerRemoveImmediately(std::vector<Command>& commands, const RequestSettings& settings,
                                   const RunCancelled& cancelled);
    void runOnce(Command& command, const RunCancelled& cancelled);
    void retryWhileNotFound(std::vector<Command>& commands, const RunCancelled& cancelled);
    int handToServer(std::vector<Command>& commands, const RequestSettings& settings,
                     const RunCancelled& cancelled);
    void waitForServer(std::vector<Command>& commands, const RunCancelled& cancelled);
    bool sendJob(Command& command, const LicenseJob& job, const RequestSettings& settings,
                 const RunCancelled& cancelled);

    ToolRunner& tools_;
    LicenseJobSender& server_;
    DebugLog& log_;
    Wait wait_;
};

} // namespace Quorix
