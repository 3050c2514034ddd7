/*
 * Supplies the message for each Time error code from a table, looked up by code through the base
 * class's rowOf.
 */
#include "Time/TimeException.h"

namespace Quorix {

namespace {
// Entries follow the order of TimeException::Code, so a new code needs its text at the same
// position.
const char* const codeTexts[] = {
    "No exception!",
    "Days out of range: (0 - 24,855).",
    "Hours out of range: (0-23).",
    "Minutes out of range: (0-59).",
    "Seconds out of range: (0-59).",
    "Year out of range: (1970 - 2037).",
    "Month out of range: (1 - 12).",
    "Day out of range: (1 - days of the month in question).",
    "Illegal date and/or time.",
    "Illegal date/time. Cannot have date before 01.01.1970 0:00:00!",
    "Illegal input format.",
};
} // namespace

const char* TimeException::textOfCode(int code) const {
    return rowOf(codeTexts, code);
}

} // namespace Quorix
