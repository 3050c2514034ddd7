#pragma once

#include "Process/Process.h"
#include "Torvane/AnalysisTypes.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Quorix {

// The driver's side of the activity sources: the running processes, the activity recorder of
// each user (mouse and keyboard, through a data file it writes) and the counter service (CPU
// and I/O, over the pipe "perfctr"). Messages go to the driver's published logger.
class ActivitySources {
public:
    bool getRunningProcesses(std::vector<RunningProcess>& list);
    bool initGetActivityData(int pid, const std::string& pattern, const std::string& user,
                             const std::string& temporaryDirectory);
    bool getActivityData(int pid, ActivitySample& sample);
    // Asks the host agent of the user's session that shows process pid to start the Disabler
    // with the request file.
    bool runDisabler(int pid, const std::string& user, const std::string& disablerPath,
                     const std::string& argument, std::string& errorText);
    // Drops the process objects of the run.
    void clearProcesses() { processes_.clear(); }

    // Parts that the tests reach directly.
    bool registerWithRecorder(int pid, const std::string& pattern, const std::string& user,
                              const std::string& temporaryDirectory);
    bool readRecorderData(int pid, ActivitySample& sample);
    void setUpCounters(int pid, const std::string& pattern);
    bool exchange(const std::string& command, std::string& reply);
    const std::pair<std::string, std::string>* countersOf(int pid) const;
    // The recorder's data file read at the time now: ERR for anything but a status word or a
    // time stamp up to a minute ahead of now with two finite counts that are not negative.
    static ActivitySample parseRecorderText(const std::string& text, std::int64_t now);

    // How long the first data file of a run is waited for (80 tries), and a later one (2 tries).
    static constexpr int firstReadTries = 80;
    static constexpr int laterReadTries = 2;

private:
    struct RecorderFile {
        std::string path;
        unsigned userId = 0; // whose agents share the file's lock
        std::string session; // whose agent records the process
    };
    std::optional<unsigned> userIdOf(int pid) const;
    // The graphical session of the process: the display it was started for, else the one where
    // its owner last gave input.
    static std::string sessionOf(int pid, unsigned userId);
    static void setAsideForeignFile(const std::string& path, unsigned processOwner);

    std::vector<std::unique_ptr<Process>> processes_;
    std::map<int, RecorderFile> recorderFiles_;
    std::set<unsigned> stuckRecorders_; // accounts whose data-file lock was held too long
    std::map<int, ActivitySample> activityCache_;
    std::map<int, std::pair<std::string, std::string>> counterCommands_;
    int lastRunSeen_ = 0;
};

} // namespace Quorix
