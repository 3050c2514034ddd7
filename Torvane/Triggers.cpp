/*
 * Evaluates one rule trigger against a number and formats the outcome as a report line.
 * compareTrigger picks the comparison by operator code and hands equality to a local helper;
 * triggerText only formats a result already computed.
 */
#include "Torvane/Triggers.h"

#include <algorithm>

namespace Quorix {

namespace {

// A single value is matched exactly, whatever isRange says. A range is inclusive at both ends, so
// values {8, 17} with isRange match 8 through 17.
bool equalsTrigger(double value, const std::vector<double>& values, bool isRange) {
    if (values.size() == 1)
        return value == values.front();
    if (isRange)
        return values.front() <= value && value <= values.back();
    return std::find(values.begin(), values.end(), value) != values.end();
}

} // namespace

bool compareTrigger(double value, const std::vector<double>& values, bool isRange, int op) {
    // An empty list satisfies no operator, not even "!=".
    if (values.empty())
        return false;
    switch (op) {
    case OP_LESS:
        return value < values.front();
    case OP_GREATER:
        return value > values.back();
    case OP_LESS_EQUAL:
        return value <= values.front();
    case OP_GREATER_EQUAL:
        return value >= values.back();
    case OP_EQUAL:
        return equalsTrigger(value, values, isRange);
    case OP_NOT_EQUAL:
        return !equalsTrigger(value, values, isRange);
    default:
        return false;
    }
}

std::string triggerText(bool result, int kind, int value, int op, const std::vector<double>& values,
                        bool isRange) {
    return std::string(result ? "TRIGGERED: " : "NOT triggered: ") + triggerName(kind) + "(" +
           std::to_string(value) + ") " + operatorText(op) + " " + valuesText(values, isRange) +
           "\r\n";
}

} // namespace Quorix
