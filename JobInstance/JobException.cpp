/*
 * Gives each JobException code its message. The texts follow the order of JobException::Code, so a
 * code's value picks its row through rowOf.
 */
#include "JobInstance/JobException.h"

namespace Quorix {

namespace {
// A new code needs its text at the same position here as in the enum.
const char* const codeTexts[] = {
    "No exception!",
    "The job was never started. execute() missing or failed",
    "Unable to start the job. Consult OS error code for more details.",
    "Unable to terminate the job. Consult OS error code for more details.",
    "The job is still running. This is not compatible with this method.",
    "An unknown error occured. Consult OS error code and contact developer.",
    "Out of memory.",
    "Unable to access external process.",
    "Unable to access thread in external process.",
};
} // namespace

const char* JobException::textOfCode(int code) const {
    return rowOf(codeTexts, code);
}

} // namespace Quorix
