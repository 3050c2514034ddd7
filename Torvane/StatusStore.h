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

// The processes' states between runs: the status file "cold.status" in the work folder
// (lines "pid TAB state TAB since"), brought up to date by the Disabler's reply files
// "disable-*.reply". Only a status file of the monitor's own account is used, and a reply
// file changes only processes of its owner (any process when root wrote it).
class StatusStore {
public:
    using OwnerLookup = std::function<std::optional<unsigned>(int pid)>;

    StatusStore(CountedHandle<LoggerUnit> log, OwnerLookup ownerOfProcess);

    void setWorkDirectory(const std::string& directory) { workDirectory_ = directory; }
    std::string statusPath() const { return workDirectory_ + "cold.status"; }

    // Reads a status file no older than a day, then the replies. A missing or stale file is no
    // error: the table stays as it is and no reply is read.
    bool load();
    bool save();
    void readReplies();

    std::map<int, ProcessStatus>& table() { return table_; }

private:
    void readReplyFile(const std::string& name);
    void applyReplyLine(const std::string& line, unsigned fileOwner);

    CountedHandle<LoggerUnit> log_;
    OwnerLookup ownerOfProcess_;
    std::string workDirectory_;
    std::map<int, ProcessStatus> table_;
};

} // namespace Quorix
