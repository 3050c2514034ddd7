/*
 * Builds a record of one process from what ProcessSystem reports: its executable, owner and start
 * time. initProcessModule must run before any Process is made, because it fills the computer name
 * that every owner's domain takes and clears the account names ProcessSystem kept from the last
 * run. The constructor may open the process handle itself to read the start time, and
 * getProcessInfo2 then reuses that handle through openProcess. The handle stays open until
 * invalidate or the destructor closes it.
 */
#include "Process/Process.h"

#include "File/FileOps.h"
#include "File/FileUtils.h"
#include "System/InventoryOps.h"
#include "System/StringUtils.h"

namespace Quorix {

namespace {

// The marker for every text field not yet read; executableKnown compares against it, so it must
// differ from any real lower-cased path.
const std::string unknown = "<<unknown>>";

CountedHandle<LoggerUnit> moduleLogger;
std::string computerName;

// Messages are dropped without a word until initProcessModule has given the module a logger.
void debug(int level, const std::string& format, const MessageParams& params = {}) {
    if (moduleLogger)
        moduleLogger->debug(level, format, params);
}

} // namespace

void initProcessModule(CountedHandle<LoggerUnit> logger) {
    moduleLogger = std::move(logger);
    std::string domain, architecture, system;
    // getSystemInfo fills four outputs; only the computer name is kept.
    InventoryOps::getSystemInfo(domain, computerName, architecture, system);
    ProcessSystem::forgetAccounts();
}

const std::string& processModuleComputerName() {
    return computerName;
}

std::set<int> listProcessIds() {
    return ProcessSystem::listIds();
}

Process::Process(int pid, std::optional<DateTime> startTime, int mode)
    : pid_(pid), executable_(unknown), executablePath_(unknown), name_(unknown), user_(unknown),
      domain_(unknown), account_(unknown) {
    debug(5, "Process: Created process for pid %i.", MessageParams().append(pid));
    // The handle opened here serves getProcessInfo2 too; its failures are logged there.
    int ignored = 0;
    // The open happens here only in COLLECT mode without a given start time. A failed open leaves
    // handle_ at none, so openProcess tries again later. A successful one also fills
    // linkedExecutable_, which getProcessInfo2 then reads.
    if (!startTime && mode == COLLECT &&
        ProcessSystem::open(pid, handle_, linkedExecutable_, ignored) ==
            ProcessSystem::OpenResult::Opened)
        if (const auto seconds = ProcessSystem::startTime(handle_))
            startTime = DateTime(*seconds);
    if (startTime) {
        startTime_ = *startTime;
        debug(5, "   Process: Got start time from system.");
    } else {
        debug(5, "   Process: No start time registered. Setting start = now.");
    }
    // Checked first so the time is formatted only when level 5 is logged.
    if (LoggerUnit::wants(5))
        debug(5, "   Process: Process started %s.",
              MessageParams().append(startTime_.toString(false, false, false)));
    // The state is set to collected before reading, and getProcessInfo2 lowers it to
    // PROCESS_UNKNOWN when the process cannot be opened or has no executable link.
    if (mode == COLLECT || mode == IDENTIFY) {
        state_ = PROCESS_INFO_COLLECTED;
        getProcessInfo2(pid, executable_);
    } else {
        state_ = mode == ENDED ? PROCESS_ENDED : PROCESS_UNKNOWN;
    }
}

Process::~Process() {
    invalidate();
}

bool Process::executableKnown() const {
    return executable_ != unknown;
}

// Copies the identity strings and user id, but not the pid, name, state, times, modules or handle.
void Process::copyStrings(const Process& other) {
    executable_ = other.executable_;
    executablePath_ = other.executablePath_;
    tag_ = other.tag_;
    user_ = other.user_;
    domain_ = other.domain_;
    account_ = other.account_;
    userId_ = other.userId_;
}

void Process::setAccount() {
    // For domain HOST and user root this gives the text \\HOST\root: two backslashes, the domain,
    // one backslash, the user.
    account_ = "\\\\" + domain_ + "\\" + user_;
}

void Process::getProcessInfo2(int pid, std::string& executable) {
    debug(5, "getProcessInfo2: Accessing process %i...", MessageParams().append(pid));
    bool denied = false, lost = false;
    // The denied and lost flags choose the marker left in executable.
    if (!openProcess("getProcessInfo2", pid, denied, lost)) {
        executable = denied ? "(ACCESS DENIED)" : lost ? "<<lost>>" : unknown;
        state_ = PROCESS_UNKNOWN;
        return;
    }
    debug(5, "   getProcessInfo2: Got handle.");
    // /proc/PID/exe exists from the first moment of a process: no retries are needed for a
    // process that is just starting, and a kernel thread never has one.
    if (!linkedExecutable_.empty()) {
        // Only the directory goes through FileOps::longPath; the file name is appended as the link
        // gave it. So executablePath_ holds the full path in its real case, while executable gets
        // the lower-cased copy.
        executablePath_ = FileUtils::directoryPart(linkedExecutable_);
        executablePath_ =
            FileOps::longPath(executablePath_) + FileUtils::fileNamePart(linkedExecutable_);
        executable = lowerCopy(executablePath_);
        debug(5, "   getProcessInfo2: Got module (process) file name. Executable is \"%s\".",
              MessageParams().append(executable));
    } else {
        // An empty link means a kernel thread or a link that could not be read or was too long.
        // The owner is still read below through the open handle.
        state_ = PROCESS_UNKNOWN;
        debug(5, "   getProcessInfo2: Failed to enumerate modules.");
    }
    // Reached when no link was read and the caller passed an empty string.
    if (executable.empty())
        executable = unknown;
    readOwner();
    debug(5, "   getProcessInfo2: Finished with process.");
}

void Process::readOwner() {
    std::string user;
    unsigned userId = 0;
    int error = 0;
    // When the owner cannot be read at all, the process counts as owned by System on this
    // computer, and userId_ keeps its earlier value.
    if (!ProcessSystem::owner(handle_, user, userId, error)) {
        user_ = "System";
        domain_ = computerName;
        setAccount();
        debug(5,
              "   getProcessInfo2: Failed to open token, and thus also get user info. (Error code "
              "%i)",
              MessageParams().append(error));
        return;
    }
    debug(5, "   getProcessInfo2: Got token.");
    // An empty name means the uid has no account: userId_ is then left unset, which userId()
    // reports as no account. The logged error code is always 0 here.
    if (user.empty()) {
        user_ = "System";
        domain_ = computerName;
        debug(5,
              "   getProcessInfo2: Failed to look up account sid, and thus also get user info. "
              "(Error code %i)",
              MessageParams().append(0));
    } else {
        user_ = user;
        userId_ = userId;
        domain_ = computerName;
        debug(5, "   getProcessInfo2: Got user info: User=%s, Domain=%s.",
              MessageParams().append(user_).append(domain_));
    }
    setAccount();
}

bool Process::openProcess(const std::string& caller, int pid, bool& accessDenied, bool& lost) {
    debug(5, "openProcess.%s: Opening process %i...", MessageParams().append(caller).append(pid));
    // Returns true at once when a handle is already open, leaving both flags as the caller set
    // them; that is why getProcessInfo2 starts them false.
    if (handle_ != ProcessSystem::none) {
        debug(5, "   openProcess.%s: Process is already open.", MessageParams().append(caller));
        return true;
    }
    accessDenied = false;
    lost = false;
    int error = 0;
    switch (ProcessSystem::open(pid, handle_, linkedExecutable_, error)) {
    case ProcessSystem::OpenResult::Opened:
        debug(5, "   openProcess.%s: Process opened.", MessageParams().append(caller));
        return true;
    case ProcessSystem::OpenResult::AccessDenied:
        accessDenied = true;
        debug(1, "   openProcess.%s: Access denied to process. (pid=%i)",
              MessageParams().append(caller).append(pid));
        return false;
    case ProcessSystem::OpenResult::Lost:
        lost = true;
        debug(1, "   openProcess.%s: Process lost.", MessageParams().append(caller));
        return false;
    // Failed, and any other result, lands here with the system error number.
    default:
        debug(1, "   openProcess.%s: Got error code %i. (pid=%i)",
              MessageParams().append(caller).append(error).append(pid));
        return false;
    }
}

void Process::invalidate() {
    debug(5, "invalidate: Invalidating process...");
    // Resetting to none after closing lets invalidate run twice, as from an explicit call and then
    // the destructor, while closing the handle only once.
    if (handle_ == ProcessSystem::none) {
        debug(5, "   invalidate: Process already invalid.");
        return;
    }
    ProcessSystem::close(handle_);
    handle_ = ProcessSystem::none;
    debug(5, "   invalidate: Process %i invalidated.", MessageParams().append(pid_));
}

} // namespace Quorix
