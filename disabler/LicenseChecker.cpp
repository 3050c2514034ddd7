/*
 * Decides whether each licence of an event can be obtained again. For each licence it has removed,
 * it runs the manager's status tool and reads how many are available. A check line is tab
 * separated: manager ("flex" or "lum"), executable, then one or two look-up fields, the last of
 * which is the key looked up. A faulty line is pushed to the step queues as a detail line and an
 * abort code, and is also logged.
 */
#include "disabler/LicenseChecker.h"

#include "System/StringUtils.h"
#include "disabler/LicenseUsageTable.h"
#include "disabler/StepQueues.h"

#include <vector>

namespace Quorix {

namespace {

// The exit status that readReport treats as the tool itself not having started.
constexpr int toolNotStarted = 127;

// Splits on every tab and keeps empty fields: "a\t\tb" gives three fields with an empty middle
// one. A line without tabs gives one field, so fields[0] always exists.
std::vector<std::string> tabFields(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
        fields.push_back(line.substr(start, tab - start));
    fields.push_back(line.substr(start));
    return fields;
}

// Each text ends in an opening quote, which readReport closes after the executable name.
std::string runFailureText(int runResult) {
    switch (runResult) {
    case RUN_NO_PIPE:
        return "Failed to pipe output from \"";
    case RUN_CANNOT_START:
        return "Failed to execute \"";
    case RUN_READ_FAILED:
        return "Failed to read pipe from \"";
    case RUN_CANNOT_STOP:
        return "Timeout termination failure for \"";
    case RUN_STOPPED:
        return "Timeout failure for \"";
    default:
        return "Unknown error executing \"";
    }
}

} // namespace

LicenseChecker::LicenseChecker(ToolRunner& tools, DebugLog& log) : tools_(tools), log_(log) {}

std::string LicenseChecker::flexArguments(const std::string& license, const std::string& feature) {
    std::string arguments = "lmstat -c \"" + license + "\"";
    // An empty or wildcard feature asks for all features. Otherwise the feature is cut at its last
    // backslash, so CAD\x queries -f CAD, while a feature without a backslash is kept whole.
    if (feature.empty() || feature.find_first_of("*?") != std::string::npos)
        return arguments + " -a";
    return arguments + " -f " + feature.substr(0, feature.rfind('\\'));
}

// Counts licences that were never removed, or that have a check line showing one available. The
// result is true only when every licence counts, so an event without licences gives true.
bool LicenseChecker::haveLicense(DisableEvent& event, StepQueues& queues) {
    const RunCancelled cancelled = [&queues] { return queues.stopping(); };
    log_.write(3, "Entering haveLicense()");
    int count = 0;
    for (std::size_t index = 0; index < event.licenses.size(); ++index) {
        const LicenseEntry& license = event.licenses[index];
        const std::string number = std::to_string(index);
        log_.write(5, "License removal info[" + number + "]:");
        log_.write(5, " Feature: " + license.feature);
        for (const std::string& line : license.checkLines)
            log_.write(5, " Check[" + number + "]: " + line);
        log_.write(5, " Remove: " + license.removeCommand);
        log_.write(5, license.removed ? " Removed." : " Not removed.");
        if (!license.removed) {
            ++count;
            continue;
        }
        for (const std::string& line : license.checkLines) {
            // On cancel, the licence under check and any remaining removed ones go uncounted, so
            // the result is false.
            if (cancelled())
                break;
            // The first line showing an available licence is enough. A faulty line reports its
            // fault and the next line is still tried.
            if (lineShowsAvailable(line, queues, cancelled)) {
                ++count;
                break;
            }
        }
    }
    log_.write(3, "count = " + std::to_string(count));
    log_.write(3, "licenses in item = " + std::to_string(event.licenses.size()));
    return count == static_cast<int>(event.licenses.size());
}

bool LicenseChecker::lineShowsAvailable(const std::string& line, StepQueues& queues,
                                        const RunCancelled& cancelled) {
    // Appends the line to the text, queues that text as a detail, logs it and records the abort
    // code; it returns false so that callers can return it directly.
    const auto report = [&](const std::string& text, int abortCode) {
        queues.pushDetail(text + line);
        log_.write(4, text + line);
        queues.fail(abortCode);
        return false;
    };
    const std::vector<std::string> fields = tabFields(line);
    log_.write(5, "Working with: " + line);
    log_.write(5, "License Manager : " + fields[0]);
    if (fields[0].empty())
        return report("Invalid license check line: ", ABORT_CHECK_LINE_INVALID);
    const std::string executable = fields.size() > 1 ? fields[1] : "";
    log_.write(5, "Executable : " + executable);
    if (executable.empty())
        return report("Invalid license check line: ", ABORT_CHECK_LINE_INVALID);
    const bool flex = fields[0] == "flex";
    if (!flex && fields[0] != "lum")
        return report("Failed to create license interface for: ", ABORT_NO_LICENSE_INTERFACE);
    log_.write(4, "Created license interface.");
    // What to look up: the licence and the feature for FLEXlm, one or two fields for LUM.
    const std::size_t lookupFields = fields.size() - 2;
    if (flex ? lookupFields != 2 : (lookupFields < 1 || lookupFields > 2))
        return report("Invalid license check line: ", ABORT_CHECK_LINE_INVALID);
    log_.write(4, "Created the look-up.");

    // LUM always runs with the same arguments; its look-up fields only pick the entry from the
    // report.
    const std::string arguments = flex ? flexArguments(fields[2], fields[3]) : "-s -lc";
    std::string text;
    std::string error;
    if (!readReport(executable, arguments, cancelled, text, error)) {
        if (cancelled())
            return false; // the program is ending: no fault of the line
        log_.write(4, error);
        queues.pushDetail(error);
        return report("Failed to access license usage for: ", ABORT_USAGE_UNREADABLE);
    }
    log_.write(4, "We have usage data.");
    const std::string& key = fields.back();
    // For FLEXlm the key is the feature field; for LUM it is the last of its one or two fields.
    const int available = flex ? flexAvailable(readFlexReport(text, fields[3]), key)
                               : lumAvailable(readLumReport(text), key);
    log_.write(5, "Available of " + key + ": " + std::to_string(available));
    // Zero or a negative count means the licence cannot be obtained now.
    return available > 0;
}

bool LicenseChecker::readReport(const std::string& executable, const std::string& arguments,
                                const RunCancelled& cancelled, std::string& report,
                                std::string& error) {
    int exitCode = 0;
    // statusLimitSeconds bounds the run, and the cancel callback lets a stopping program cut it
    // short.
    int result = tools_.run(executable, arguments, statusLimitSeconds, cancelled, report, exitCode);
    // The helper ran, but the tool itself could not be started.
    if (result == RUN_FINISHED && exitCode == toolNotStarted)
        result = RUN_CANNOT_START;
    if (result == RUN_FINISHED)
        return true;
    // For example, RUN_STOPPED gives: Timeout failure for "<executable>" followed by the
    // arguments.
    error = runFailureText(result) + executable + "\" " + arguments;
    return false;
}

} // namespace Quorix
