#pragma once

#include "Torvane/RulesSet.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace Quorix {

enum SampleStatus { SAMPLE_ADDED = 0, SAMPLE_ERR = 1, SAMPLE_TERM = 2, SAMPLE_OK = 3 };

// One running process as the run sees it, with the application it matched best.
struct RunningProcess {
    int pid = 0;
    std::string exePath; // as normaliseExecutable gives it, like the rules' exe= patterns
    std::string exeName;
    std::string matchedPattern;
    std::string user;
    std::string qualifiedUser;
    std::vector<std::pair<std::string, std::string>> parents;
    int matchLevel = 0; // 0 none, 1 child of a match, 2 wildcard, 3 exact
    std::string handle;
    std::string realPath; // the executable in its real case, for anything that runs it
};

struct ActivitySample {
    int sampleTime = 0;
    int status = SAMPLE_ADDED;
    double mouse = 0;
    double keyboard = 0;
    double cpu = 0;
    double io = 0;
};

struct MonitoredProcess {
    int pid = 0;
    std::string exePath;
    std::string exeName;
    std::string matchedPattern;
    ActivitySample sample;
    std::string realPath;
};

// What the run decides on: one process, or all processes of an application with `multiple`.
struct MonitoredItem {
    std::vector<MonitoredProcess> processes;
    const Application* application = nullptr;
    std::string user;    // lower-cased, for matching, priorities and licence holders
    std::string account; // the owner's name as the system spells it, for what reaches the user
    std::string qualifiedUser;
    int sameUserCount = 0;
    Priority priority = PRIORITY_NORMAL;
    double mouseTotal = 0;
    double keyboardTotal = 0;
    double cpuTotal = 0;
    double ioTotal = 0;
    int sampleCount = 0;
    bool multiple = false;
};

// How the analysis reaches the host: the driver provides these.
struct AnalyzerCallbacks {
    std::function<bool(std::vector<RunningProcess>&)> getRunningProcesses;
    std::function<bool(int pid, const std::string& pattern, const std::string& user,
                       const std::string& temporaryDirectory)>
        initGetActivityData;
    std::function<bool(int pid, ActivitySample& sample)> getActivityData;
    // pid: a process of the request, whose session shows the Disabler.
    std::function<bool(int pid, const std::string& user, const std::string& disablerPath,
                       const std::string& argument, std::string& errorText)>
        runDisabler;
};

} // namespace Quorix
