#pragma once

#include "Logger/LoggerUnit.h"
#include "System/CountedHandle.h"

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace Quorix {

enum DisableState { STATE_ACTIVE = 0, STATE_DISABLED = 1, STATE_IRQ = 2 };

struct ProcessStatus {
    int state = STATE_ACTIVE;
    int since = 0; // seconds since 1970 of the last change of state
};

// The processes' states between runs: the status file "cold.status" in the monitor's own state
// folder (lines "pid TAB state TAB since"), brought up to date by the Disabler's reply files
// "disable-*.reply" in the shared work folder. A status file that is not a regular file of the
// monitor's own account is set aside, and a reply file changes only processes of its owner
// (any process when root wrote it).
class StatusStore {
public:
    using OwnerLookup = std::function<std::optional<unsigned>(int pid)>;

    StatusStore(CountedHandle<LoggerUnit> log, OwnerLookup ownerOfProcess);

    // Both end in a path separator.
    void setWorkDirectory(const std::string& directory) { workDirectory_ = directory; }
    void setStateDirectory(const std::string& directory) { stateDirectory_ = directory; }
    std::string statusPath() const { return stateDirectory_ + "cold.status"; }

    // Reads a status file no older than a day, then the replies. A missing or stale file is no
    // error: the table stays as it is and no reply is read.
    bool load();
    // Writes the entries of the processes that still run.
    bool save();
    void readReplies();

    std::map<int, ProcessStatus>& table() { return table_; }

private:
    bool setAside(const std::string& path);
    void readStatusLines(const std::string& text);
    void readReplyFile(const std::string& name);
    void applyReplyLine(const std::string& line, unsigned fileOwner);

    CountedHandle<LoggerUnit> log_;
    OwnerLookup ownerOfProcess_;
    std::string workDirectory_;
    std::string stateDirectory_;
    std::map<int, ProcessStatus> table_;
};

} // namespace Quorix
