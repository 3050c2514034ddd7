#pragma once

#include "Logger/LoggerUnit.h"
#include "Process/ProcessSystem.h"
#include "System/CountedHandle.h"
#include "Time/DateTime.h"

#include <optional>
#include <set>
#include <string>

namespace Quorix {

enum ProcessState { PROCESS_INFO_COLLECTED = 0, PROCESS_ENDED = 1, PROCESS_UNKNOWN = 2 };

// Gives the module its logger and reads the computer name; called at the start of every run.
void initProcessModule(CountedHandle<LoggerUnit> logger);
const std::string& processModuleComputerName();

// The ids of all running processes, 0 excluded.
std::set<int> listProcessIds();

// What the system tells of one process: executable, owner and start time. The executable is
// kept in lower case, as rules match it, and in its real case for anything that runs it.
// On Linux the owner is the real uid's account, its domain the computer name.
class Process {
public:
    enum Mode { ENDED = 0, COLLECT = 1, IDENTIFY = 2 };

    // Mode COLLECT reads everything at once; IDENTIFY the same but the start time; ENDED makes
    // an ended record; any other mode an unknown one. Without a start time the process's own is
    // read (COLLECT only), else now is taken.
    Process(int pid, std::optional<DateTime> startTime, int mode);
    virtual ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    void getProcessInfo2(int pid, std::string& executable);
    bool openProcess(const std::string& caller, int pid, bool& accessDenied, bool& lost);
    void invalidate();

    int pid() const { return pid_; }
    int parentPid() const { return 0; }
    const std::string& executable() const { return executable_; }
    const std::string& executablePath() const { return executablePath_; }
    const std::string& name() const { return name_; }
    const std::string& tag() const { return tag_; }
    int state() const { return state_; }
    const DateTime& startTime() const { return startTime_; }
    const DateTime& endTime() const { return endTime_; }
    const std::string& user() const { return user_; }
    const std::string& domain() const { return domain_; }
    const std::string& account() const { return account_; }
    // The owner's user id; nothing for a process whose owner has no account.
    std::optional<unsigned> userId() const { return userId_; }
    const std::set<std::string>& modules() const { return modules_; }
    bool executableKnown() const;

    void setState(int state) { state_ = state; }
    void setTag(const std::string& tag) { tag_ = tag; }
    void setStartTime(const DateTime& time) { startTime_ = time; }
    void setEndTime(const DateTime& time) { endTime_ = time; }
    void copyStrings(const Process& other);

private:
    void readOwner();
    void setAccount();

    ProcessSystem::Handle handle_ = ProcessSystem::none;
    std::string linkedExecutable_; // the executable link, read when the handle was opened
    int pid_;
    std::string executable_;
    std::string executablePath_;
    std::string name_;
    std::string tag_;
    int state_ = PROCESS_UNKNOWN;
    DateTime startTime_;
    DateTime endTime_;
    std::string user_;
    std::string domain_;
    std::string account_;
    std::optional<unsigned> userId_;
    std::set<std::string> modules_;
};

} // namespace Quorix
