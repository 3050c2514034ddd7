// One analysis run: matching the running processes to the applications, registering them with
// the activity sources, and handling the items with their activity and remembered states.
#include "Torvane/FreezeAnalyzer.h"

#include "File/FileUtils.h"
#include "System/InventoryOps.h"
#include "System/StringUtils.h"
#include "Time/Timer.h"

namespace Quorix {

namespace {

enum Message {
    NO_PROCESS_LIST = 30,
    REGISTRATION_FAILED = 31,
    NO_ACTIVITY_DATA = 32,
};

constexpr int irqGraceSeconds = 300;

MessageParams params(const std::string& text) {
    return MessageParams().append(text);
}

bool anyMatches(const std::vector<std::string>& patterns, const std::string& text) {
    for (const auto& pattern : patterns)
        if (wildcardMatch(pattern, text))
            return true;
    return false;
}

// The last folder of a licence source's folder part: "/opt/lm/cad/x.lic" gives "cad".
std::string productOf(const std::string& source) {
    std::string folder = FileUtils::directoryPart(source);
    while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\'))
        folder.pop_back();
    return FileUtils::fileNamePart(folder);
}

bool showsUse(const ActivitySample& sample) {
    return sample.mouse > 0 || sample.keyboard > 0 || (sample.cpu > 0 && sample.io > 0);
}

} // namespace

int FreezeAnalyzer::run(int intervalSeconds) {
    ++runNumber_;
    interval_ = intervalSeconds;
    freezeLog_->startRun({runNumber_, interval_, hostName_, operatingSystem_, architecture_});
    log_->debug(1, "INITIALIZING RUN");
    runTime_ = DateTime();
    items_.clear();
    licenses_ =
        std::make_unique<LicenseUsage>(log_, hostName_, licenseManagerCommands_, runStatusCommand_);
    groupsOfUser_.clear();

    log_->debug(3, "Getting all running processes...");
    std::vector<RunningProcess> processes;
    if (!callbacks_.getRunningProcesses(processes)) {
        log_->error(NO_PROCESS_LIST);
        return -1;
    }
    if (LoggerUnit::wants(3))
        log_->debug(3, "Got %i running processes", MessageParams().append(processes.size()));
    log_->debug(3, "Iterating rules...");
    matchProcesses(processes);
    const int accepted = buildItems(processes);

    log_->debug(1, "RUN HAS BEEN INITIALIZED");
    Timer::sleep(registrationWaitMilliseconds_);
    log_->debug(1, "EXECUTING DISABLE ALGORITHM");
    if (LoggerUnit::wants(4))
        log_->debug(4, "Starting with %i initialized item(s).",
                    MessageParams().append(items_.size()));

    now_ = DateTime().seconds();
    justDisabled_.clear();
    handledPidTexts_.clear();
    for (auto& [key, item] : items_) {
        ItemOutcome outcome = handleItem(key, item);
        if (outcome == ItemOutcome::EVALUATE)
            outcome = evaluateItem(item);
        if (outcome == ItemOutcome::STOP || freezeLog_->failed()) {
            freezeLog_->close();
            return -1;
        }
    }
    if (!freezeLog_->finished())
        freezeLog_->finish(freezeLog_->currentPath());
    freezeLog_->close();
    return accepted;
}

// Every process gets the best match over all applications: exact beats wildcard, and among
// equals the application whose handle sorts first, then its earlier pattern.
void FreezeAnalyzer::matchProcesses(std::vector<RunningProcess>& processes) {
    std::vector<std::string> fullNames;
    fullNames.reserve(processes.size());
    for (const RunningProcess& process : processes)
        fullNames.push_back(process.exePath + process.exeName);
    for (const auto& [handle, application] : rules_.applications) {
        if (LoggerUnit::wants(4))
            log_->debug(4, "HANDLE \"%s\"", params(handle));
        log_->debug(5, "Getting all processes matching this application...");
        for (std::size_t index = 0; index < processes.size(); ++index) {
            RunningProcess& process = processes[index];
            const std::string& full = fullNames[index];
            for (const std::string& pattern : application.executables) {
                int level = 0;
                if (pattern == full) {
                    level = 3;
                } else if (wildcardMatch(pattern, full)) {
                    level = 2;
                } else if (process.matchLevel == 0 && application.matchChildren) {
                    for (const auto& [path, name] : process.parents) {
                        const std::string parent = path + name;
                        if (!wildcardMatch(pattern, parent))
                            continue;
                        if (anyMatches(application.excludes, parent)) {
                            process.matchLevel = 0;
                        } else {
                            process.matchLevel = 1;
                            process.handle = handle;
                            process.matchedPattern = pattern;
                        }
                        break;
                    }
                }
                if (level > process.matchLevel) {
                    process.matchLevel = level;
                    process.handle = handle;
                    process.matchedPattern = pattern;
                }
            }
        }
    }
}

int FreezeAnalyzer::buildItems(std::vector<RunningProcess>& processes) {
    int accepted = 0;
    for (const auto& [handle, application] : rules_.applications) {
        if (LoggerUnit::wants(4))
            log_->debug(4, "HANDLE \"%s\"", params(handle));
        accepted += registerApplication(application, processes);
    }
    return accepted;
}

int FreezeAnalyzer::registerApplication(const Application& application,
                                        std::vector<RunningProcess>& processes) {
    std::vector<RunningProcess*> matched;
    std::string pidText, patternText;
    for (RunningProcess& process : processes) {
        if (process.handle != application.handle || process.matchLevel <= 0)
            continue;
        if (LoggerUnit::wants(5))
            log_->debug(5, "   Matched \"%s\".", params(process.exePath));
        if (anyMatches(application.excludes, process.exePath + process.exeName)) {
            log_->debug(5, "      EXCLUDED");
            continue;
        }
        matched.push_back(&process);
        pidText += std::to_string(process.pid) + " ";
        patternText += process.matchedPattern + " ";
    }
    if (matched.empty()) {
        log_->debug(5, "No processes matched this application.");
        return 0;
    }
    if (LoggerUnit::wants(5))
        log_->debug(5, "%i process(es) matched this application.",
                    MessageParams().append(matched.size()));
    for (RunningProcess* process : matched) {
        log_->debug(5, "Checking priorities...");
        const Priority priority = priorityOf(application, *process);
        if (priority == PRIORITY_TOTAL) {
            log_->debug(3, "GOT TOTAL PRIORITY");
            continue;
        }
        log_->debug(5, "Getting activity data...");
        if (!callbacks_.initGetActivityData(process->pid, process->matchedPattern, process->user,
                                            workDirectory_)) {
            log_->error(REGISTRATION_FAILED);
            continue;
        }
        const std::string key = application.multiple
                                    ? application.handle + " " + pidText + patternText
                                    : application.handle + " " + std::to_string(process->pid) +
                                          " " + process->matchedPattern + " ";
        log_->debug(5, "Registering...");
        const MonitoredProcess monitored{
            process->pid, process->exePath, process->exeName, process->matchedPattern,
            {},           process->realPath};
        const auto existing = items_.find(key);
        if (existing != items_.end()) {
            existing->second.processes.push_back(monitored);
            log_->debug(5, "   Added to existing.");
            continue;
        }
        MonitoredItem item;
        item.account = process->user;
        toLower(process->user);
        item.processes.push_back(monitored);
        item.application = &application;
        item.user = process->user;
        item.qualifiedUser = process->qualifiedUser;
        item.priority = priority;
        item.multiple = application.multiple;
        for (const RunningProcess* other : matched)
            item.sameUserCount += other->user == process->user ? 1 : 0;
        items_.emplace(key, item);
        log_->debug(5, "   Added new.");
    }
    return static_cast<int>(matched.size());
}

// The first entry whose host, user and group patterns fit gives the priority. The groups are
// those of the process's owner: a group in the priorities names the users it holds.
Priority FreezeAnalyzer::priorityOf(const Application& application, const RunningProcess& process) {
    const std::vector<std::string>& groups = groupsOf(process.user);
    for (const PriorityEntry& entry : application.priorities) {
        for (const std::string& group : groups) {
            if (LoggerUnit::wants(5))
                log_->debug(
                    5,
                    "Checking priority: hostname \"%s\" vs. \"%s\", user \"%s\" vs. \"%s\", "
                    "group \"%s\" vs. \"%s\".",
                    MessageParams()
                        .append(entry.host)
                        .append(hostName_)
                        .append(entry.user)
                        .append(process.user)
                        .append(entry.group)
                        .append(group));
            if (wildcardMatchNoCase(entry.host, hostName_) &&
                wildcardMatchNoCase(entry.user, process.user) &&
                wildcardMatchNoCase(entry.group, group))
                return entry.priority;
        }
    }
    return PRIORITY_NORMAL;
}

const std::vector<std::string>& FreezeAnalyzer::groupsOf(const std::string& user) {
    const std::string key = lowerCopy(user);
    auto known = groupsOfUser_.find(key);
    if (known == groupsOfUser_.end())
        known = groupsOfUser_.emplace(key, InventoryOps::getGroupsOfUser(user)).first;
    return known->second;
}

void FreezeAnalyzer::addDecision(const std::string& line) {
    freezeLog_->decisionText() += line + "\r\n";
}

FreezeAnalyzer::ItemOutcome FreezeAnalyzer::handleItem(const std::string& key,
                                                       MonitoredItem& item) {
    const Application& application = *item.application;
    if (LoggerUnit::wants(4))
        log_->debug(4, "Now handling \"%s\"...", params(key));
    flags_ = ItemFlags();
    item.sampleCount = 0;
    item.mouseTotal = item.keyboardTotal = item.cpuTotal = item.ioTotal = 0;
    std::string pidText, patternText;
    for (MonitoredProcess& process : item.processes) {
        if (LoggerUnit::wants(5))
            log_->debug(5, "Getting activity data for \"%s\", \"%s%s\" (%i)...",
                        MessageParams()
                            .append(application.handle)
                            .append(process.exePath)
                            .append(process.exeName)
                            .append(process.pid));
        if (!callbacks_.getActivityData(process.pid, process.sample)) {
            process.sample.status = SAMPLE_TERM;
            log_->error(NO_ACTIVITY_DATA);
            continue;
        }
        pidText += std::to_string(process.pid) + " ";
        patternText += process.matchedPattern + " ";
        const ActivitySample& sample = process.sample;
        if (LoggerUnit::wants(5))
            log_->debug(5, "   Got mouse=%f, keyboard=%f, cpu=%f, i/o=%f (status=%i)",
                        MessageParams()
                            .append(sample.mouse)
                            .append(sample.keyboard)
                            .append(sample.cpu)
                            .append(sample.io)
                            .append(sample.status));
    }
    if (pidText.empty()) {
        log_->debug(4, "No running/valid processes found.");
        return ItemOutcome::FINISHED;
    }
    if (!handledPidTexts_.insert(pidText).second)
        return ItemOutcome::FINISHED;
    pidText_ = pidText;
    patternText_ = patternText;

    FreezeLog& log = *freezeLog_;
    log.setCurrentApplication(&application);
    log.field(FreezeLog::DISABLE, "0");
    log.field(FreezeLog::RULE, application.handle);
    log.field(FreezeLog::USER, item.qualifiedUser);
    for (const std::string& source : application.licenseSources)
        log.field(FreezeLog::PRODUCT, productOf(source));
    for (const std::string& feature : application.features)
        log.field(FreezeLog::FEATURE, feature);
    log.decisionText().clear();

    for (MonitoredProcess& process : item.processes) {
        log.field(FreezeLog::PROCESS, std::to_string(process.pid) + "\\" + process.exePath);
        const MessageParams about =
            MessageParams().append(process.matchedPattern).append(process.pid);
        switch (process.sample.status) {
        case SAMPLE_ADDED:
            log_->debug(1, "EXE status of %s (%i) is ADDED", about);
            log_->debug(3, "Added monitoring of %s (%i)...", about);
            break;
        case SAMPLE_ERR:
            log_->debug(1, "EXE status of %s (%i) is ERR", about);
            // Input that cannot be observed is no proof that nobody uses the application, and
            // the time it lasted is no idle time: the first sample seen afterwards must not
            // find the time-out long passed.
            flags_.missingData = true;
            if (const auto known = status_->table().find(process.pid);
                known != status_->table().end() && known->second.state == STATE_ACTIVE)
                known->second.since = now_;
            break;
        case SAMPLE_TERM:
            log_->debug(1, "EXE status of %s (%i) is TERM", about);
            status_->table().erase(process.pid);
            break;
        case SAMPLE_OK:
            log_->debug(1, "EXE status of %s (%i) is OK", about);
            log_->debug(4, "Got data for %s (%i)", about);
            reconcile(item, process);
            break;
        default:
            log_->debug(1, "EXE status of %s (%i) is <unknown>", about);
            flags_.missingData = true;
        }
    }

    const struct {
        bool flag;
        const char* comment;
        const char* disable;
        const char* type;
    } endings[] = {{flags_.missingData, "# Missing usage data", "4", "missing"},
                   {flags_.onIrq, "# On IRQ", "2", "irq"},
                   {flags_.alreadyDisabled, "# Already disabled", "3", "susp"},
                   {flags_.wasJustDisabled, "# Already disabled", "1", "clear"}};
    for (const auto& ending : endings) {
        if (!ending.flag)
            continue;
        addDecision(ending.comment);
        log.field(FreezeLog::DISABLE, ending.disable);
        log.field(FreezeLog::TYPE, ending.type);
        return ItemOutcome::FINISHED;
    }
    if (log.failed())
        return ItemOutcome::STOP;
    if (application.method == METHOD_NONE) {
        addDecision("# Inactive");
        log.field(FreezeLog::DISABLE, "0");
        log.field(FreezeLog::TYPE, "inactive");
        if (log.failed())
            return ItemOutcome::STOP;
    }
    return ItemOutcome::EVALUATE;
}

void FreezeAnalyzer::reconcile(MonitoredItem& item, MonitoredProcess& process) {
    const Application& application = *item.application;
    auto& table = status_->table();
    const auto known = table.find(process.pid);
    ProcessStatus* status = known == table.end() ? nullptr : &known->second;
    if (status && status->state == STATE_IRQ) {
        if (static_cast<long long>(status->since) + application.irqSeconds + irqGraceSeconds >=
            now_) {
            if (LoggerUnit::wants(4))
                log_->debug(4, "   %s (%i) is on IRQ.",
                            MessageParams().append(process.matchedPattern).append(process.pid));
            flags_.onIrq = true;
            return;
        }
        status->state = STATE_ACTIVE;
        log_->debug(1,
                    "   %s (%i) has been on IRQ for longer than it is supposed to. Assuming "
                    "disabler has failed.",
                    MessageParams().append(application.handle).append(process.pid));
    }
    if (justDisabled_.count(process.pid)) {
        if (LoggerUnit::wants(4))
            log_->debug(4, "   %s (%i) was just disabled, so we ignore it now.",
                        MessageParams().append(process.matchedPattern).append(process.pid));
        flags_.wasJustDisabled = true;
        return;
    }
    if (LoggerUnit::wants(5))
        log_->debug(5, "Checking if process %i has been disabled...",
                    MessageParams().append(process.pid));
    if (status && status->state == STATE_DISABLED) {
        if (LoggerUnit::wants(5))
            log_->debug(5, "   Process %i has been disabled.", MessageParams().append(process.pid));
        if (showsUse(process.sample)) {
            *status = {STATE_ACTIVE, now_};
            log_->debug(1, "   Process %i had usage, so we assume it is active again.",
                        MessageParams().append(process.pid));
        }
        if (LoggerUnit::wants(4))
            log_->debug(4, "   %s (%i) is currently disabled.",
                        MessageParams().append(process.matchedPattern).append(process.pid));
        flags_.alreadyDisabled = true;
        return;
    }
    if (status && status->state != STATE_ACTIVE)
        *status = {STATE_ACTIVE, now_};
    if (item.multiple) {
        for (const MonitoredProcess& other : item.processes) {
            const auto entry = table.find(other.pid);
            if (entry != table.end() && entry->second.state != STATE_ACTIVE)
                entry->second = {STATE_ACTIVE, now_};
        }
    }
    if (LoggerUnit::wants(5))
        log_->debug(5, "   Process %i has NOT been disabled.", MessageParams().append(process.pid));
    const ActivitySample& sample = process.sample;
    ++item.sampleCount;
    item.mouseTotal += sample.mouse;
    item.keyboardTotal += sample.keyboard;
    item.cpuTotal += sample.cpu;
    item.ioTotal += sample.io;
    if (LoggerUnit::wants(5))
        log_->debug(5,
                    "   Adding mouse=%f, kb=%f, cpu=%f, i/o=%f to total. Result: mouse=%f, kb=%f, "
                    "cpu=%f, i/o=%f",
                    MessageParams()
                        .append(sample.mouse)
                        .append(sample.keyboard)
                        .append(sample.cpu)
                        .append(sample.io)
                        .append(item.mouseTotal)
                        .append(item.keyboardTotal)
                        .append(item.cpuTotal)
                        .append(item.ioTotal));
}

} // namespace Quorix
