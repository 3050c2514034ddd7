// The second half of an item: its rules' triggers, its weight and idle time, and the disable
// action with the request file for the Disabler.
#include "Torvane/FreezeAnalyzer.h"

#include "File/BFile.h"
#include "File/FileOps.h"
#include "Logger/LogSettings.h"
#include "System/StringUtils.h"
#include "System/ThisProcess.h"
#include "Time/TimeSpan.h"
#include "Torvane/DisableDecision.h"
#include "Torvane/Triggers.h"

#include <algorithm>

namespace Quorix {

namespace {

// Message numbers handed to the logger's error and warning calls of this file.
enum Message {
    CANNOT_CREATE_REQUEST = 27,
    CANNOT_WRITE_REQUEST = 28,
    NO_CRITERION = 33,
    DISABLE_FAILED = 34,
    DISABLER_NOT_STARTED = 35,
    LICENSE_USE_UNKNOWN = 47,
    FEATURES_WITHOUT_LICENSE_INFO = 52,
};

// Results of disableItem. decide changes the status table only for DISABLED and DISABLED_WITH_IRQ,
// and logs one error per pid for FAILED.
enum DisableResult {
    NOT_DISABLED = 0,
    FAILED = 1,
    DISABLED = 2,
    LOGGED = 3,
    DISABLED_WITH_IRQ = 4
};

// Up to 1000 consecutive numbers are tried before making a request file gives up.
constexpr int requestNameTries = 1000;
// Both tables follow the usage order in weigh: keyboard, mouse, cpu, i/o.
const char* const criterionNames[ACTIVITY_KINDS] = {"keyboard", "mouse", "cpu", "i/o"};
const int usageFields[ACTIVITY_KINDS] = {FreezeLog::KEYBOARD, FreezeLog::MOUSE, FreezeLog::CPU,
                                         FreezeLog::IO};

// The sampled pids that still run: a process that reported its end is not entered again, or its
// pid, once reused, would inherit its idle time.
std::vector<int> runningPidsOf(const std::string& pidText, const MonitoredItem& item) {
    std::vector<int> pids;
    std::vector<std::string> parts;
    splitToList(trimmed(pidText), ' ', parts, 0);
    for (const auto& part : parts) {
        const int pid = std::atoi(part.c_str());
        // A pid counts as ended only if one of the item's processes has that pid and the status
        // SAMPLE_TERM; a pid not among item.processes is kept.
        const bool ended = std::any_of(item.processes.begin(), item.processes.end(),
                                       [&](const MonitoredProcess& p) {
                                           return p.pid == pid && p.sample.status == SAMPLE_TERM;
                                       });
        if (!ended)
            pids.push_back(pid);
    }
    return pids;
}

// "disable-<number>.request", the number from this process's id upwards. The file is made new:
// a name that exists, as a file or as a link someone planted, is passed over.
bool createRequestFile(BFile& file, const std::string& folder, std::string& path) {
    // Example: process id 4200 tries disable-4200.request, then 4201, and so on up to
    // disable-5199.request.
    const int first = ThisProcess::processId();
    for (int number = first; number < first + requestNameTries; ++number) {
        path = folder + "disable-" + std::to_string(number) + ".request";
        // Mode 0600 gives the file read and write permission for its owner only.
        if (file.open(path, BFile::WRITE, true, 0600))
            return true;
    }
    return false;
}

// The Disabler ends and restarts programs by their paths. A line end in one would add lines of
// its own to the request, and the Disabler drops carriage returns and blanks at a line's end:
// such a path would name another program, or none.
bool requestCarries(const std::string& path) {
    // Example: "/opt/app\n" and "/opt/app " are refused, and so is a path that ends in a tab; an
    // empty path passes.
    return path.find_first_of("\r\n") == std::string::npos &&
           (path.empty() || static_cast<unsigned char>(path.back()) > ' ');
}

// joined({12, 34}, ", ") gives "12, 34"; an empty vector gives an empty string.
std::string joined(const std::vector<int>& pids, const char* separator) {
    std::string text;
    for (std::size_t i = 0; i < pids.size(); ++i)
        text += (i ? separator : "") + std::to_string(pids[i]);
    return text;
}

} // namespace

FreezeAnalyzer::ItemOutcome FreezeAnalyzer::evaluateItem(MonitoredItem& item) {
    FreezeLog& log = *freezeLog_;
    // An item that is not triggered is marked "ignore" with no weight and no idle check, so its
    // status table entries stay as they were.
    if (!rulesTriggered(item)) {
        log_->debug(3, "   NOT TRIGGERED");
        addDecision("# NOT triggered");
        log.field(FreezeLog::TRIGGERED, "0");
        log.field(FreezeLog::TYPE, "ignore");
        // STOP is returned only when the freeze log reports a failure; otherwise the item is
        // FINISHED either way.
        return log.failed() ? ItemOutcome::STOP : ItemOutcome::FINISHED;
    }
    log_->debug(3, "   TRIGGERED");
    log.field(FreezeLog::TRIGGERED, "1");
    // wants(3) only avoids building the message; the decision runs regardless.
    if (LoggerUnit::wants(3))
        log_->debug(3, "Process(es) %s= \"%s\" will be considered for disable...",
                    MessageParams().append(pidText_).append(patternText_));
    // weigh writes the usage, weight and priority fields to the freeze log before decide compares
    // the weight.
    decide(item, weigh(item));
    log.field(FreezeLog::TYPE, "norm");
    return log.failed() ? ItemOutcome::STOP : ItemOutcome::FINISHED;
}

// The first rule whose triggers all hold triggers the item.
bool FreezeAnalyzer::rulesTriggered(const MonitoredItem& item) {
    // item.application has to be set; it is dereferenced directly.
    const Application& application = *item.application;
    log_->debug(5, "Checking triggers for %s...", MessageParams().append(application.handle));
    const auto numbers = rules_.rulesByHandle.find(application.handle);
    // An application that has no rules under its handle is never triggered.
    if (numbers == rules_.rulesByHandle.end())
        return false;
    // Rules are tried in the order stored for the handle, and the first whose known triggers all
    // hold wins. A rule with no triggers, or only unknown ones, triggers at once; a licence
    // trigger whose usage cannot be read counts as failed, not unknown.
    for (const int number : numbers->second) {
        log_->debug(5, "Checking rule %i", MessageParams().append(number));
        bool triggered = true;
        // at() throws std::out_of_range if a listed rule number has no rule.
        for (const Trigger& trigger : rules_.rules.at(number).triggers) {
            bool known = true;
            const bool holds = triggerHolds(trigger, item, known);
            // A trigger of a kind that tests nothing leaves the rule as it stood.
            if (known && !holds) {
                triggered = false;
                break;
            }
        }
        if (triggered)
            return true;
    }
    return false;
}

bool FreezeAnalyzer::triggerHolds(const Trigger& trigger, const MonitoredItem& item, bool& known) {
    // Indexed directly by kind, so its order has to follow the trigger kinds' numbering; the null
    // entry is never read because that kind is refused first.
    static const char* const checking[] = {
        "   Checking YEAR trigger...",        "   Checking MONTH trigger...",
        "   Checking MONTH_DAY trigger...",   nullptr,
        "   Checking WEEK_DAY trigger...",    "   Checking HOUR trigger...",
        "   Checking MINUTE trigger...",      "   Checking SECOND trigger...",
        "   Checking LICENSE_USE trigger...", "   Checking COUNT trigger..."};
    const DateTime::Fields local = runTime_.toLocal();
    const Application& application = *item.application;
    const int kind = trigger.kind;
    std::string text;
    bool holds = false;
    // An unknown kind sets known to false and leaves holds false, so rulesTriggered passes over
    // it.
    if (kind < TRIGGER_YEAR || kind > TRIGGER_COUNT || kind == TRIGGER_WEEK) {
        known = false;
        log_->debug(5, "   Got unknown trigger %i...", MessageParams().append(kind));
        text = "Bad trigger in rule";
    } else {
        log_->debug(5, checking[kind]);
        // Indexed by kind only for the date and time kinds; the weekday is shifted up by one
        // before it is compared.
        const int values[] = {local.year,        local.month, local.day,    0,
                              local.weekday + 1, local.hour,  local.minute, local.second};
        int value = 0;
        if (kind == TRIGGER_LICENSE_USE) {
            const std::string feature =
                application.features.empty() ? std::string() : application.features.front();
            value = getLicenseUsage(application.licenseManager, feature, application);
        } else {
            value = kind == TRIGGER_COUNT ? item.sameUserCount : values[kind];
        }
        // A negative usage means it could not be read: a warning and an access-error line are
        // recorded, text stays empty and holds stays false.
        if (kind == TRIGGER_LICENSE_USE && value < 0) {
            log_->warning(
                LICENSE_USE_UNKNOWN,
                MessageParams()
                    .append(application.handle)
                    .append(application.features.empty() ? "none" : application.features.front()));
            addDecision("# License use access error");
        } else {
            holds = compareTrigger(value, trigger.values, trigger.isRange, trigger.op);
            text = triggerText(holds, kind, value, trigger.op, trigger.values, trigger.isRange);
            // Each tested trigger adds its text after a "#" to the decision text.
            freezeLog_->decisionText() += "# " + text;
        }
    }
    trimRight(text);
    log_->debug(4, "   " + text);
    return holds;
}

// Records each usage in the freeze log and one ACTIVITY line in the decision text, then sums the
// terms with addedWeight. Example: with thresholds 0, 0, 5, 100, weights 1, 1, 2, 1 and usages 0,
// 3, 4, 200, keyboard and cpu count, for a weight of 1 + 2 = 3.
double FreezeAnalyzer::weigh(const MonitoredItem& item) {
    const Application& application = *item.application;
    const double usage[ACTIVITY_KINDS] = {item.keyboardTotal, item.mouseTotal, item.cpuTotal,
                                          item.ioTotal};
    std::string activity = "# ACTIVITY: ";
    for (int i = 0; i < ACTIVITY_KINDS; ++i) {
        freezeLog_->field(usageFields[i], doubleToText(usage[i]));
        if (LoggerUnit::wants(5)) {
            log_->debug(
                5, "   Checking criterium %s for %s= \"%s\"...",
                MessageParams().append(criterionNames[i]).append(pidText_).append(patternText_));
            log_->debug(5, "      Usage is: %f", MessageParams().append(usage[i]));
        }
        activity += std::string(criterionNames[i]) + "=" + doubleToText(usage[i]) + " ";
    }
    addDecision(activity);
    double weight = 0;
    // The terms are added one at a time, rather than through weightOf, so each one can be logged.
    for (int i = 0; i < ACTIVITY_KINDS; ++i) {
        const ActivityCriterion& criterion = application.activityCriteria[i];
        const double added = addedWeight(usage[i], criterion);
        weight += added;
        if (LoggerUnit::wants(5))
            log_->debug(5, "   Formula, i=%i: E=%f, T=%f, W=%f => %f. (Total weight is now %f)",
                        MessageParams()
                            .append(i)
                            .append(usage[i])
                            .append(criterion.threshold)
                            .append(criterion.weight)
                            .append(added)
                            .append(weight));
    }
    log_->debug(5, "   Combined weight: %f", MessageParams().append(weight));
    freezeLog_->field(FreezeLog::WEIGHT, doubleToText(weight));
    freezeLog_->field(FreezeLog::PRIORITY, std::to_string(item.priority));
    return weight;
}

// There are two gates. First the weight is checked against the global threshold. Then the smallest
// idle time of the item's running pids is checked against the time-out scaled by priority. Only
// then is disableItem called, and its result decides how the status table entries change.
void FreezeAnalyzer::decide(MonitoredItem& item, double weight) {
    const Application& application = *item.application;
    const auto& threshold = rules_.global.disableThreshold;
    const std::string thresholdText = threshold ? doubleToText(*threshold) : "none";
    const std::string comparison =
        "weight(" + doubleToText(weight) + ") >= threshold(" + thresholdText + ")";
    // Without a threshold nothing is disabled.
    if (!weightAllowsDisable(weight, threshold)) {
        addDecision("# FALSE: " + comparison);
        restartIdleClocks(item);
        log_->debug(1, "NOT disabling %s= \"%s\" due to low weight...",
                    MessageParams().append(pidText_).append(patternText_));
        return;
    }
    addDecision("# TRUE: " + comparison);

    const int timeout = timeoutForPriority(application.timeoutSeconds, item.priority);
    auto& table = status_->table();
    // idle starts at ten times the time-out and drops to the smallest idle time among the running
    // pids. A pid that is missing or not ACTIVE is entered as ACTIVE from now and sets idle to 0.
    // Example: with time-out 600 and pids active since now_-700 and now_-900, idle is 700, which
    // reaches 600. With no running pid, idle stays at ten times the time-out and passes.
    long long idle = 10LL * timeout;
    for (const int pid : runningPidsOf(pidText_, item)) {
        const auto entry = table.find(pid);
        if (entry == table.end() || entry->second.state != STATE_ACTIVE) {
            table[pid] = {STATE_ACTIVE, now_};
            idle = 0;
        } else if (now_ - entry->second.since < idle) {
            idle = now_ - entry->second.since;
        }
    }
    freezeLog_->field(FreezeLog::IDLE, std::to_string(idle));
    const std::string idleComparison = "idle time(" + TimeSpan(idle).toString() + ") >= timout(" +
                                       TimeSpan(timeout).toString() + ")";
    // A time-out of 0, as when 1 second is halved at low priority, is reached by any idle time.
    if (!idleReachesTimeout(idle, timeout)) {
        addDecision("# FALSE: " + idleComparison);
        return;
    }
    log_->debug(1, "DISABLING %s = \"%s\"...",
                MessageParams().append(pidText_).append(patternText_));
    addDecision("# TRUE: " + idleComparison);
    std::vector<int> pids;
    std::vector<std::string> paths;
    // Every process of the item is listed here, ended ones included, unlike the pids used for the
    // idle check.
    for (const MonitoredProcess& process : item.processes) {
        pids.push_back(process.pid);
        // The Disabler runs and ends programs by these paths: they keep their real case.
        paths.push_back(process.realPath.empty() ? process.exePath : process.realPath);
    }
    // With no process the request is still built and handed to disableItem.
    if (pids.empty())
        addDecision("# Too few executables could be disabled");

    const int result = disableItem(pids, paths, item.user, item.account, application);
    bool setOnIrq = false;
    // For DISABLED, each pid goes into justDisabled_ even if it has no table entry. For
    // DISABLED_WITH_IRQ only existing entries turn to STATE_IRQ and keep the since value
    // disableItem just set, and only then is the DISABLE field 2.
    for (std::size_t i = 0; i < pids.size(); ++i) {
        const auto entry = table.find(pids[i]);
        if (result == FAILED) {
            log_->error(DISABLE_FAILED, MessageParams()
                                            .append(application.handle)
                                            .append(pids[i])
                                            .append(paths[i])
                                            .append(item.user));
        } else if (result == DISABLED) {
            if (entry != table.end())
                entry->second = {STATE_DISABLED, now_};
            justDisabled_.insert(pids[i]);
        } else if (result == DISABLED_WITH_IRQ && entry != table.end()) {
            entry->second.state = STATE_IRQ;
            setOnIrq = true;
        }
    }
    // FAILED, NOT_DISABLED and LOGGED also write the DISABLE field, as 1.
    freezeLog_->field(FreezeLog::DISABLE, setOnIrq ? "2" : "1");
}

// Use was seen: every process of the item starts a new idle time now.
void FreezeAnalyzer::restartIdleClocks(const MonitoredItem& item) {
    // operator[] adds any pid that is missing from the table.
    for (const int pid : runningPidsOf(pidText_, item))
        status_->table()[pid] = {STATE_ACTIVE, now_};
}

int FreezeAnalyzer::disableItem(const std::vector<int>& pids, const std::vector<std::string>& paths,
                                const std::string& user, const std::string& account,
                                const Application& application) {
    // The lines are gathered first: a file is made only for a request that goes out.
    std::vector<std::string> request;
    // The first line joins the debug level, the product log folder, the user and the
    // space-separated pids with tabs, for example "debug=2", tab, the folder, tab, the user, tab,
    // "12 34".
    addRequestLine(request, "debug=" + std::to_string(debugLevel()) + "\t" + productLogDirectory_ +
                                "\t" + user + "\t" + joined(pids, " "));
    const std::string pidList = joined(pids, ", ");
    const MessageParams about = MessageParams().append(pidList).append(application.handle);
    FreezeLog& log = *freezeLog_;
    // NONE and LOG return before any file is made, and STANDBY without a standby program fails the
    // same way. SUSPEND, TERMINATE and STANDBY add a method line, and any other method goes on
    // without one.
    switch (application.method) {
    case METHOD_NONE:
        log_->debug(1, "Not disabling %s (%s) Inactive.", about);
        log.field(FreezeLog::METHOD, "0");
        return NOT_DISABLED;
    case METHOD_LOG:
        log_->debug(1, "Not disabling %s (%s). Only logging.", about);
        log.field(FreezeLog::METHOD, "1");
        return LOGGED;
    case METHOD_SUSPEND:
        addRequestLine(request, "method=susp");
        if (application.termExcl)
            addRequestLine(request, "exclude-term-button=true");
        log_->debug(1, "Suspending %s (%s)%s",
                    MessageParams(about).append(application.termExcl ? " using term-exclude" : ""));
        log.field(FreezeLog::METHOD, "2");
        break;
    case METHOD_TERMINATE:
        addRequestLine(request, "method=term");
        addRequestLine(request, "timeout=30");
        log_->debug(1, "Terminating %s (%s)", about);
        log.field(FreezeLog::METHOD, "100");
        for (const std::string& command : application.restartCommands)
            addRequestLine(request, "restart=" + command);
        break;
    case METHOD_STANDBY:
        if (standbyPath_.empty()) {
            log_->debug(1, "Standby not supported by this client!");
            return FAILED;
        }
        addRequestLine(request, "method=standby");
        addRequestLine(request, "standby-program=" + standbyPath_);
        addRequestLine(request, "standby-level=" + std::to_string(application.stdLevel));
        addRequestLine(request, "standby-release-license-delay=" +
                                    std::to_string(application.stdDelaySeconds));
        log_->debug(1, "Setting host in standby mode");
        log.field(FreezeLog::METHOD, "80");
        break;
    default: // corrupt and uninstall go without a method line
        break;
    }
    addRequestLine(request, "ref=" + application.handle);
    // Only TERMINATE adds ":path" to its proc lines. If a path fails requestCarries, the whole
    // request fails before any file is made.
    for (std::size_t i = 0; i < pids.size(); ++i) {
        std::string line = "proc=" + std::to_string(pids[i]);
        if (application.method == METHOD_TERMINATE && i < paths.size()) {
            if (!requestCarries(paths[i])) {
                log_->debug(1,
                            "Not terminating %s (%s): the path of process %i cannot be "
                            "written into the request.",
                            MessageParams(about).append(pids[i]));
                return FAILED;
            }
            line += ":" + paths[i];
        }
        addRequestLine(request, line);
    }
    addRequestLine(request, "server=" + licenseServer_);
    addLicenseLines(request, user, application);
    int result = DISABLED;
    // An IRQ time above 0 adds an irq line and makes the result DISABLED_WITH_IRQ, which decide
    // turns into STATE_IRQ.
    if (application.irqSeconds > 0) {
        log_->debug(4, "Setting IRQ...");
        addRequestLine(request, "irq=" + std::to_string(application.irqSeconds));
        result = DISABLED_WITH_IRQ;
    }

    std::string requestPath;
    if (!writeRequestFile(request, account, requestPath))
        return FAILED;
    if (LoggerUnit::wants(5)) {
        std::string content;
        for (const std::string& line : request)
            content += line + "\n";
        log_->debug(5, "Param-file to send to disabler:\n%s", MessageParams().append(content));
    }
    const std::string argument = "\"" + requestPath + "\"";
    std::string errorText;
    // The first pid, or 0 when there is none, is passed to runDisabler together with the account,
    // the program and the quoted request path.
    if (!callbacks_.runDisabler(pids.empty() ? 0 : pids.front(), account, disablerPath_, argument,
                                errorText)) {
        log_->error(DISABLER_NOT_STARTED,
                    MessageParams().append(disablerPath_).append(argument).append(errorText));
        return FAILED;
    }
    // The idle clocks restart only for a request that went out: a failed one is tried again
    // at the next run.
    const int now = DateTime().seconds();
    for (const int pid : pids) {
        const auto entry = status_->table().find(pid);
        if (entry != status_->table().end())
            entry->second.since = now;
    }
    return result;
}

// A feature gets a line "license=feature#check#statement" only when both its return statement and
// its check spec are non-empty. The other features are collected into one warning, and with a
// manager other than FLEX or LUM that is every feature.
void FreezeAnalyzer::addLicenseLines(std::vector<std::string>& request, const std::string& user,
                                     const Application& application) {
    if (application.features.empty())
        return;
    log_->debug(4, "Preparing license information...");
    if (application.licenseManager == LM_FLEX)
        log_->debug(5, "   Have %i feature(s).",
                    MessageParams().append(application.features.size()));
    std::string withoutInformation;
    for (const std::string& feature : application.features) {
        const std::string statement =
            returnStatement(application.licenseManager, feature, user, application);
        const std::string check = checkSpec(application.licenseManager, feature, application);
        if (statement.empty() || check.empty())
            withoutInformation += (withoutInformation.empty() ? "" : ", ") + feature;
        else
            addRequestLine(request, "license=" + feature + "#" + check + "#" + statement);
    }
    if (!withoutInformation.empty())
        log_->warning(FEATURES_WITHOUT_LICENSE_INFO, MessageParams()
                                                         .append(withoutInformation)
                                                         .append(application.handle)
                                                         .append(user)
                                                         .append(hostName_));
}

void FreezeAnalyzer::addRequestLine(std::vector<std::string>& request, const std::string& text) {
    log_->debug(5, "Disabler arg: \"%s\"", MessageParams().append(text));
    request.push_back(text);
}

// Every step is checked, down to the disk: on a full disk the Disabler would get an empty or
// partial request. A file that failed goes; the request is tried again at the next run.
bool FreezeAnalyzer::writeRequestFile(const std::vector<std::string>& request,
                                      const std::string& account, std::string& path) {
    // Both BFile and the vector stay local; on any failure the path is still set, so the error
    // message can name it.
    BFile file;
    if (!createRequestFile(file, workDirectory_, path)) {
        log_->error(CANNOT_CREATE_REQUEST, MessageParams().append(path));
        return false;
    }
    bool written = true;
    for (const std::string& line : request)
        written = written && file.writeLine(line);
    written = written && file.syncToDisk();
    // The Disabler runs as the account and writes its reply into the file: it is theirs now.
    const bool handedOver = written && file.handOverTo(account);
    // close runs in every case, and a failed close on its own also discards the file.
    const bool closed = file.close();
    if (written && handedOver && closed)
        return true;
    FileOps::deleteFile(path);
    // A failed hand-over after a good write is reported as CANNOT_CREATE_REQUEST; a failed write,
    // sync or close is reported as CANNOT_WRITE_REQUEST.
    log_->error(written && !handedOver ? CANNOT_CREATE_REQUEST : CANNOT_WRITE_REQUEST,
                MessageParams().append(path));
    return false;
}

int FreezeAnalyzer::getLicenseUsage(int licenseManager, const std::string& feature,
                                    const Application& application) {
    // licenses_ has to hold the run's licence figures here; it is dereferenced directly.
    return licenses_->getLicenseUsage(licenseManager, feature, application);
}

std::string FreezeAnalyzer::returnStatement(int licenseManager, const std::string& feature,
                                            const std::string& user,
                                            const Application& application) {
    // Only the FLEX and LUM managers have statements; any other gives an empty string, which
    // addLicenseLines counts as missing information.
    if (licenseManager == LM_FLEX)
        return licenses_->getFlexReturnStatement(feature, user, application);
    if (licenseManager == LM_LUM)
        return licenses_->getLumReturnStatement(feature, user, application);
    return {};
}

std::string FreezeAnalyzer::checkSpec(int licenseManager, const std::string& feature,
                                      const Application& application) {
    // As with the return statement, a manager other than FLEX or LUM gives an empty check spec.
    if (licenseManager == LM_FLEX)
        return licenses_->getFlexCheckSpec(feature, application);
    if (licenseManager == LM_LUM)
        return licenses_->getLumCheckSpec(feature, application);
    return {};
}

} // namespace Quorix
