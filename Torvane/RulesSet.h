#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Quorix {

enum ApplicationMethod {
    METHOD_NONE = 0,
    METHOD_LOG,
    METHOD_SUSPEND,
    METHOD_TERMINATE,
    METHOD_CORRUPT,
    METHOD_UNINSTALL,
    METHOD_STANDBY
};
enum LicenseManagerKind { LM_NONE = 0, LM_FLEX = 1, LM_LUM = 2 };
enum ActivityKind {
    ACTIVITY_KEYBOARD = 0,
    ACTIVITY_MOUSE,
    ACTIVITY_CPU,
    ACTIVITY_IO,
    ACTIVITY_KINDS
};
enum Priority { PRIORITY_LOW = 0, PRIORITY_NORMAL = 1, PRIORITY_HIGH = 2, PRIORITY_TOTAL = 3 };

// An instance gains the weight when its use of that kind is not above the threshold.
struct ActivityCriterion {
    double threshold = 0;
    double weight = 0;
};

struct PriorityEntry {
    std::string host;
    std::string user;
    std::string group;
    Priority priority = PRIORITY_NORMAL;
};

struct Application {
    std::string handle;
    int irqSeconds = 0;
    std::vector<std::string> executables;
    bool matchChildren = false;
    std::vector<std::string> restartCommands;
    bool multiple = false;
    std::vector<std::string> excludes;
    int timeoutSeconds = 0;
    ApplicationMethod method = METHOD_NONE;
    bool termExcl = false;
    LicenseManagerKind licenseManager = LM_NONE;
    int stdDelaySeconds = 0;
    int stdLevel = 1;
    std::vector<std::string> features;
    std::vector<std::string> licenseSources;
    std::vector<PriorityEntry> priorities;
    std::array<ActivityCriterion, ACTIVITY_KINDS> activityCriteria{};
    int activityCriterionCount = 0;
};

// The weight from which an instance may be disabled. Without a global section there is none,
// and nothing is disabled.
struct GlobalSettings {
    std::optional<double> disableThreshold;
};

enum TriggerKind {
    TRIGGER_YEAR = 0,
    TRIGGER_MONTH,
    TRIGGER_MDAY,
    TRIGGER_WEEK,
    TRIGGER_WDAY,
    TRIGGER_HOUR,
    TRIGGER_MINUTE,
    TRIGGER_SECOND,
    TRIGGER_LICENSE_USE,
    TRIGGER_COUNT,
};

enum TriggerOperator {
    OP_NONE = 0,
    OP_LESS = 1,
    OP_GREATER,
    OP_LESS_EQUAL,
    OP_GREATER_EQUAL,
    OP_EQUAL,
    OP_NOT_EQUAL
};

struct Trigger {
    TriggerKind kind = TRIGGER_YEAR;
    TriggerOperator op = OP_NONE;
    std::vector<double> values; // a range holds its first and last value
    bool isRange = false;
};

struct Rule {
    int number = 0;
    std::string handle;
    std::vector<Trigger> triggers;
};

struct RulesSet {
    std::map<std::string, Application> applications;
    std::set<std::string> ignoredHandles;
    // The user= and host= lines of each application block that has any: they are compared with
    // the monitor's own account and host as the file is read.
    std::map<std::string, std::vector<std::string>> identityLines;
    std::map<int, Rule> rules;
    std::map<std::string, std::vector<int>> rulesByHandle;
    std::map<std::string, TriggerKind> triggerNames;
    GlobalSettings global;
    // The file read last and its last-write time: an unchanged file is not read again.
    std::string readPath;
    std::int64_t readModification = 0;
};

// The names of the trigger kinds, and their rendering ("ERR" for a code outside the table).
std::map<std::string, TriggerKind> buildTriggerNames();
std::string triggerName(int kind);
std::string operatorText(int op);
std::string methodName(int method);
std::string priorityName(int priority);
// One value as a number, a range as "[8-17]", a list as "[1,2,3]".
std::string valuesText(const std::vector<double>& values, bool isRange);
// "      Rule 5: hour>=8, wday=[1-5]"
std::string renderRule(const Rule& rule);

} // namespace Quorix
