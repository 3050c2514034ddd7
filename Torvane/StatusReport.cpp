/*
 * Builds the "torvane --status" report and changes nothing on disk. showStatus sets up the driver
 * in check mode. collect then reads the status file, the newest freeze log and the work folder's
 * request and reply files into a StatusReport, which is printed as a table or as JSON. Each file
 * is read through lookAtFile with a size cap, and links are not followed. The parsers return
 * string_views into the text they were given, so that text must stay alive until the views are
 * copied into the report's strings.
 */
#include "Torvane/StatusReport.h"

#include "File/FileUtils.h"
#include "System/InventoryOps.h"
#include "System/StringUtils.h"
#include "Time/DateTime.h"
#include "Torvane/StatusFiles.h"
#include "Torvane/StatusOutput.h"
#include "Torvane/Torvane.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <set>

namespace Quorix {

namespace {

// Exit codes of showStatus: 0 after printing, 1 when collect cannot read a file it needs, 2 when
// the configuration cannot be used.
constexpr int exitShown = 0;
constexpr int exitFailed = 1;
constexpr int exitUnusable = 2;

// As much as a run reads of its own status file.
constexpr std::size_t maximumStatusFile = 16 * 1024 * 1024;
// Written by the users' Disablers and the run: a few lines each.
constexpr std::size_t maximumWorkFile = 64 * 1024;
// Enough for the last runs of any hour's file.
constexpr std::size_t maximumFreezeLogTail = 4 * 1024 * 1024;
// A reply file keeps at most this many parsed lines and only counts the rest, so 25 lines give 20
// kept and moreReplyLines 5.
constexpr std::size_t maximumReplyLines = 20;

// Splits on '\n' and drops one trailing '\r' per line, so "a\r\nb\n" gives "a" and "b". A final
// newline adds no empty line, but blank lines inside the text are kept. The views point into text.
std::vector<std::string_view> linesOf(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// Cuts the part before the first separator off text: with "12\t1\t99" and '\t' it returns "12" and
// leaves "1\t99". Without a separator it returns all of text and leaves text empty, so every later
// field is empty.
std::string_view headOf(std::string_view& text, char separator) {
    const auto at = text.find(separator);
    const std::string_view head = text.substr(0, at);
    text = at == std::string_view::npos ? std::string_view() : text.substr(at + 1);
    return head;
}

// Values above Number's maximum give nullopt instead of wrapping, so "2147483648" is refused for a
// 32-bit int.
template <typename Number> std::optional<Number> numberOf(std::string_view text) {
    const auto value = digitsValue(text);
    if (!value || *value > static_cast<std::uint64_t>(std::numeric_limits<Number>::max()))
        return std::nullopt;
    return static_cast<Number>(*value);
}

// An empty string means READ, which ListedFile::skipped takes as "was read". FAILED and any
// outcome the switch does not name fall through to the text of the saved errno value.
std::string skipReason(const FileLook& look, std::size_t cap) {
    switch (look.outcome) {
    case FileLook::READ:
        return {};
    case FileLook::LINK:
        return "a link, not followed";
    case FileLook::NOT_REGULAR:
        return "not a regular file";
    case FileLook::TOO_LARGE:
        return "larger than " + std::to_string(cap) + " bytes";
    case FileLook::MISSING:
        return "gone while listed";
    case FileLook::FAILED:
        break;
    }
    return std::strerror(look.error);
}

// The rows of the last run logged, by process id; the first row of a process counts.
std::map<int, FreezeLogRow> lastRunRows(const std::string& text) {
    std::map<int, FreezeLogRow> rows;
    const auto runs = readFreezeLogRuns(text);
    if (runs.empty())
        return rows;
    // emplace leaves a pid that is already there alone, so only a process's first row counts. Rows
    // whose pid is not a number are dropped.
    for (const FreezeLogRow& row : runs.back().rows)
        if (const auto pid = numberOf<int>(row.pid))
            rows.emplace(*pid, row);
    return rows;
}

// Lists the names of the freeze log's base name followed by "-" and anything, with no cap on the
// count, and returns the one newestFreezeLogFile picks with its folder in front. The result is
// empty when the base name is empty, the folder cannot be listed or nothing is picked.
std::string newestFreezeLog(const std::string& freezeLogPath) {
    const std::string folder = FileUtils::directoryPart(freezeLogPath);
    const std::string base = FileUtils::fileNamePart(freezeLogPath);
    std::vector<std::string> names;
    std::size_t matched = 0;
    // The freeze-log folder is the monitor's own: every name may be looked at.
    if (base.empty() || !namesInFolder(folder, base + "-*", std::numeric_limits<std::size_t>::max(),
                                       names, matched))
        return {};
    const std::string newest = newestFreezeLogFile(names, base);
    return newest.empty() ? newest : folder + newest;
}

// Fills report, or writes one message to errors and returns false when the status file or the work
// folder cannot be used. A missing status file only leaves statusFound false. An absent or
// unreadable freeze log only leaves the processes without a lastRun.
bool collect(Torvane& driver, StatusReport& report, std::ostream& errors) {
    FreezeAnalyzer& analyzer = driver.analyzer();
    report.configurationFile = driver.configurationFile();
    report.statusFile = analyzer.status().statusPath();
    report.workFolder = analyzer.workDirectory();

    const FileLook status = lookAtFile(report.statusFile, maximumStatusFile);
    std::string unusable;
    // Any outcome other than read or missing, such as a link or an oversized file, stops the
    // report with the reason skipReason gives.
    if (status.outcome != FileLook::READ && status.outcome != FileLook::MISSING)
        unusable = skipReason(status, maximumStatusFile);
    else if (status.outcome == FileLook::READ && status.ownerId != InventoryOps::getUserId())
        // A run sets such a file aside: its states are another account's word, not the run's.
        unusable = "owned by " + accountName(status.ownerId) + ", so a run sets it aside";
    if (!unusable.empty()) {
        errors << "torvane: the status file \"" << displayText(report.statusFile)
               << "\" cannot be read: " << displayText(unusable) << ".\n";
        return false;
    }
    report.statusFound = status.outcome == FileLook::READ;
    report.statusWritten = status.modified;

    report.freezeLogFile = newestFreezeLog(analyzer.freezeLogPath());
    std::map<int, FreezeLogRow> rows;
    if (!report.freezeLogFile.empty()) {
        const FileLook log = lookAtFile(report.freezeLogFile, maximumFreezeLogTail, true);
        if (log.outcome == FileLook::READ)
            rows = lastRunRows(log.text);
    }
    // Each saved state is joined by pid with its row from the last run logged; a pid with no row
    // gets nullopt.
    for (const SavedState& saved : readSavedStates(status.text)) {
        const auto row = rows.find(saved.pid);
        report.processes.push_back(
            {saved, row == rows.end() ? std::nullopt : std::optional<FreezeLogRow>(row->second)});
    }
    if (!listWorkFiles(report.workFolder, ".request", report.requests) ||
        !listWorkFiles(report.workFolder, ".reply", report.replies)) {
        errors << "torvane: the work folder \"" << displayText(report.workFolder)
               << "\" cannot be read: " << std::strerror(errno) << ".\n";
        return false;
    }
    return true;
}

} // namespace

// A leading '-' on the state is cut off and put back after parsing, so "42\t-1\t100" gives pid 42,
// state -1, since 100. A line with a missing or non-numeric field, or a pid of 0, is dropped.
std::vector<SavedState> readSavedStates(std::string_view text) {
    std::vector<SavedState> states;
    std::set<int> seen;
    for (std::string_view line : linesOf(text)) {
        const auto pid = numberOf<int>(headOf(line, '\t'));
        std::string_view stateText = headOf(line, '\t');
        const bool negative = stateText.starts_with('-');
        if (negative)
            stateText.remove_prefix(1);
        const auto state = numberOf<int>(stateText);
        const auto since = numberOf<std::int64_t>(line);
        // seen.insert is checked last, so a broken line does not claim its pid; the first valid
        // line of a pid counts.
        if (pid && *pid > 0 && state && since && seen.insert(*pid).second)
            states.push_back({*pid, negative ? -*state : *state, *since});
    }
    return states;
}

// Reads "key=value" lines. For "ref" and "method" the last such line wins, each "proc" line adds
// the part of its value before ':', and other keys are ignored.
RequestSummary readRequest(std::string_view text) {
    RequestSummary request;
    for (std::string_view line : linesOf(text)) {
        const std::string_view key = headOf(line, '=');
        if (key == "ref") {
            request.application = line;
        } else if (key == "method") {
            request.method = line;
        } else if (key == "proc") {
            request.processes.emplace_back(headOf(line, ':'));
        } else if (key == "debug") {
            // level TAB folder TAB user TAB pids
            headOf(line, '\t');
            headOf(line, '\t');
            request.user = headOf(line, '\t');
        }
    }
    return request;
}

// "app;proc(12,13)=disabled:by hand" gives application "app", processes "12,13", outcome
// "disabled" and detail "by hand". Empty lines are skipped.
std::vector<ReplyLine> readReplyLines(std::string_view text) {
    std::vector<ReplyLine> replies;
    for (std::string_view line : linesOf(text)) {
        if (line.empty())
            continue;
        std::string_view key = headOf(line, '=');
        ReplyLine reply;
        // After this call key holds only what follows ';', so "proc(" is searched there and a key
        // without ';' leaves processes empty.
        reply.application = headOf(key, ';');
        if (const auto list = key.find("proc("); list != std::string_view::npos) {
            // 5 is the length of "proc(". Without a ')' the pids run to the end of the key.
            const std::string_view pids = key.substr(list + 5);
            reply.processes = pids.substr(0, pids.find(')'));
        }
        reply.outcome = headOf(line, ':');
        reply.detail = line;
        replies.push_back(std::move(reply));
    }
    return replies;
}

bool listWorkFiles(const std::string& folder, const std::string& suffix, FileListing& listing,
                   std::size_t limit) {
    // The listing is cleared first, so a false return leaves it empty.
    listing = {};
    std::vector<std::string> names;
    std::size_t matched = 0;
    if (!namesInFolder(folder, "disable-*" + suffix, limit, names, matched))
        return false;
    // matched counts every name that fits the pattern, while names holds at most limit of them:
    // 1003 matches with a limit of 1000 give more = 3.
    listing.more = matched - names.size();
    for (const std::string& name : names) {
        // Each name is looked at and parsed even when it is skipped, using whatever text
        // lookAtFile left.
        const FileLook look =
            lookAtFile(FileUtils::addTrailingSeparator(folder) + name, maximumWorkFile);
        ListedFile file;
        file.name = name;
        file.owner = accountName(look.ownerId);
        file.modified = look.modified;
        file.skipped = skipReason(look, maximumWorkFile);
        // Any suffix other than ".request" is parsed as reply lines.
        if (suffix == ".request") {
            file.request = readRequest(look.text);
        } else {
            file.replies = readReplyLines(look.text);
            if (file.replies.size() > maximumReplyLines) {
                file.moreReplyLines = file.replies.size() - maximumReplyLines;
                file.replies.resize(maximumReplyLines);
            }
        }
        listing.files.push_back(std::move(file));
    }
    return true;
}

int showStatus(int argc, const char* const* argv, std::ostream& out, std::ostream& errors) {
    bool json = false;
    // "--json" may stand anywhere among the arguments; all arguments also go to Torvane unchanged.
    for (int i = 1; i < argc; ++i)
        json = json || !std::strcmp(argv[i], "--json");
    // Check mode has buildLogging collect messages instead of setting up the debug log, and has
    // the state folder only checked, not prepared.
    Torvane driver(argc, argv, Torvane::Mode::Check);
    if (!driver.init()) {
        errors << "torvane: the configuration \"" << displayText(driver.configurationFile())
               << "\" cannot be used; run torvane --check to see why.\n";
        return exitUnusable;
    }
    StatusReport report;
    if (!collect(driver, report, errors))
        return exitFailed;
    if (json)
        printStatusJson(report, out);
    else
        printStatusTable(report, out, DateTime().seconds());
    return exitShown;
}

} // namespace Quorix
