/*
 * Turns the numeric codes of trigger kinds, methods, priorities and operators into their names,
 * and renders a rule as one line of text. Each name table is indexed by its enum's value, so its
 * order must follow the enum's. Every lookup answers "ERR" for a code outside its table.
 */
#include "Torvane/RulesSet.h"

#include "System/StringUtils.h"

#include <iterator>

namespace Quorix {

namespace {

// The position of each name is its TriggerKind value, so buildTriggerNames maps "hour" to
// TRIGGER_HOUR (5).
const char* const triggerNameTable[] = {"year", "month",  "mday",   "week",        "wday",
                                        "hour", "minute", "second", "license-use", "count"};
// Slot 0 is null so that each index equals its TriggerOperator value; operatorText accepts only 1
// and up, so the null is never returned and OP_NONE renders as "ERR".
const char* const operatorTable[] = {nullptr, "<", ">", "<=", ">=", "=", "!="};

} // namespace

std::map<std::string, TriggerKind> buildTriggerNames() {
    std::map<std::string, TriggerKind> names;
    for (std::size_t kind = 0; kind < std::size(triggerNameTable); ++kind)
        names[triggerNameTable[kind]] = static_cast<TriggerKind>(kind);
    return names;
}

std::string triggerName(int kind) {
    return kind >= 0 && kind < static_cast<int>(std::size(triggerNameTable))
               ? triggerNameTable[kind]
               : "ERR";
}

std::string methodName(int method) {
    static const char* const names[] = {"none",    "log",       "suspend", "terminate",
                                        "corrupt", "uninstall", "standby"};
    return method >= 0 && method < static_cast<int>(std::size(names)) ? names[method] : "ERR";
}

std::string priorityName(int priority) {
    static const char* const names[] = {"low", "normal", "high", "total"};
    return priority >= 0 && priority < static_cast<int>(std::size(names)) ? names[priority] : "ERR";
}

std::string operatorText(int op) {
    return op >= 1 && op < static_cast<int>(std::size(operatorTable)) ? operatorTable[op] : "ERR";
}

// One value is shown bare, without brackets; an empty vector gives "[]". For example, {8, 17} with
// isRange gives "[8-17]", and without it gives "[8,17]".
std::string valuesText(const std::vector<double>& values, bool isRange) {
    if (values.size() == 1)
        return doubleToText(values.front());
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0)
            text += isRange ? "-" : ",";
        text += doubleToText(values[i]);
    }
    return text + "]";
}

std::string renderRule(const Rule& rule) {
    // A rule with no triggers renders as this prefix alone, ending in a space.
    std::string text = "      Rule " + std::to_string(rule.number) + ": ";
    for (std::size_t i = 0; i < rule.triggers.size(); ++i) {
        const Trigger& trigger = rule.triggers[i];
        text += (i > 0 ? ", " : "") + triggerName(trigger.kind) + operatorText(trigger.op) +
                valuesText(trigger.values, trigger.isRange);
    }
    return text;
}

} // namespace Quorix
