#pragma once

#include "Torvane/RulesSet.h"

#include <string>
#include <vector>

namespace Quorix {

// Whether the value satisfies the trigger: "<" and "<=" against the first value, ">" and ">="
// against the last, "=" and "!=" against the one value, the range or the list.
bool compareTrigger(double value, const std::vector<double>& values, bool isRange, int op);

// "TRIGGERED: hour(12) >= 8" or "NOT triggered: hour(17) < 17", with a line end.
std::string triggerText(bool result, int kind, int value, int op, const std::vector<double>& values,
                        bool isRange);

} // namespace Quorix
