#pragma once

#include "disabler/DebugLog.h"
#include "disabler/StopListener.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace Quorix {

// What the guard knows when the Disabler's end reaches it: the processes stopped and not let
// run again, those let run again since the last reply file was published (their "running"
// is not out yet), the reply key, and the counter of the last reply file published. Read from
// the lines the Disabler sends; a line it does not understand is passed over.
class GuardRecord {
public:
    static std::string stoppedLine(int pid, std::uint64_t startTime);
    static std::string resumedLine(int pid);
    static std::string keyLine(const std::string& key);
    static std::string publishedLine(int counter);

    void read(const std::string& line);

    const std::map<int, std::uint64_t>& stopped() const { return stopped_; }
    const std::set<int>& resumedUnanswered() const { return resumedUnanswered_; }
    const std::string& key() const { return key_; }
    int lastPublished() const { return lastPublished_; }

private:
    std::map<int, std::uint64_t> stopped_;
    std::set<int> resumedUnanswered_;
    std::string key_;
    int lastPublished_ = 0;
};

// A process started with the Disabler, before any thread or display connection. Should the
// Disabler end in any way (a crash, a kill) while processes it stopped are still stopped, the
// guard lets them run again, provided each is still the process that was stopped, and answers
// "running" for them, and for those the Disabler let run but could not answer for, under the
// reply name the Disabler would have used next.
class StopGuard : public StopListener {
public:
    // Nothing when the guard cannot be started (logged).
    static std::unique_ptr<StopGuard> start(const std::string& parameterPath, DebugLog& log);
    // Ends the link: the guard acts on what is still stopped and ends.
    ~StopGuard() override;
    StopGuard(const StopGuard&) = delete;
    StopGuard& operator=(const StopGuard&) = delete;

    // False when the guard is gone.
    bool stopped(int pid, std::uint64_t startTime) override;
    void resumed(int pid) override;
    void setKey(const std::string& key);
    void published(int counter);

private:
    StopGuard(int output, int guardPid);
    bool send(const std::string& line);

    int output_;
    int guardPid_;
    std::mutex lock_;
};

} // namespace Quorix
