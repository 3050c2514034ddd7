#pragma once

#include "File/BFile.h"
#include "System/Monopoly.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace Quorix {

// The Disabler's own plain log, one file per process, opened when the request asks for it.
// Lines are written whole from either thread.
class DebugLog {
public:
    DebugLog() = default;
    ~DebugLog();
    DebugLog(const DebugLog&) = delete;
    DebugLog& operator=(const DebugLog&) = delete;

    // Makes "disabler-NAME-PID-SECONDS.log" in the folder; when that folder cannot be written or
    // the name is taken, in the account's state folder, which outlives its session. Does
    // nothing once a log is open.
    bool open(int level, const std::string& directory, const std::string& name);
    bool wants(int level) const { return isOpen_ && level <= level_; }
    void write(int level, const std::string& text);
    void close();
    const std::string& path() const { return path_; }

    static std::string fileName(const std::string& name, int processId, std::int64_t seconds);
    static std::string line(int level, std::uint64_t threadId, std::int64_t seconds,
                            const std::string& text);

private:
    bool openIn(const std::string& directory, const std::string& name);

    int level_ = 0;
    std::atomic<bool> isOpen_{false};
    std::string path_;
    BFile file_;
    Monopoly lock_;
};

} // namespace Quorix
