/*
 * Imports freeze-log files from a folder into a report store. Names in the folder that parse as
 * freeze-log file names are kept, with open hours included only when includeOpen_ is set, and
 * other names that are folders are read one level down. Kept files are sorted by source, date,
 * hour, open flag and duplicate, then imported in turn. Each file is read within a size limit and
 * split into runs, and its runs, instances and rows are added in one store transaction. Problems
 * go to errors_ as messages, and counts_ grows only after a file commits.
 */
#include "FreezeLogImport.h"
#include "ReportRecords.h"

#include "System/StringUtils.h"
#include "Torvane/FreezeLogReader.h"
#include "Torvane/StatusFiles.h"
#include "Torvane/StatusOutput.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sys/stat.h>
#include <tuple>
#include <type_traits>

namespace Quorix {

// One candidate file. order() sorts by source, then by the name's date, hour, open flag and
// duplicate, so each source's files import hour by hour.
struct FreezeLogImporter::LogFile {
    std::string path;
    std::string shown; // the path as messages give it: any account may name files in a folder
    // The resolved folder followed by the name's base: the key under which runs are stored and
    // looked up.
    std::string source;
    FreezeLogFileName name;

    auto order() const {
        return std::tuple(source, name.date, name.hour, name.open, name.duplicate);
    }
};

namespace {

// The whole text must be a base-10 int64: "12" gives 12, while "", "12a" or an overflowing number
// give nothing.
std::optional<std::int64_t> integerOf(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || failure != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// An empty column is no value; anything else must be a number. SQLite would store a NaN as no
// value, which the replay reads as no use: the monitor's comparisons saw none.
template <typename Number>
bool numberColumn(const std::string& text, std::optional<Number>& value) {
    if (text.empty()) {
        value.reset();
        return true;
    }
    Number number{};
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (failure != std::errc() || end != text.data() + text.size())
        return false;
    // from_chars reads "nan" as a value, so it is refused here explicitly.
    if constexpr (std::is_floating_point_v<Number>)
        if (std::isnan(number))
            return false;
    value = number;
    return true;
}

struct ParsedRow {
    ReportInstance instance;
    ReportRow row;
};

// The column whose value is not a number, or nothing when every numeric column holds one.
// Texts are kept as valid UTF-8 (PostgreSQL refuses anything else), invalid bytes replaced.
std::optional<std::string> parse(const FreezeLogRow& from, ParsedRow& to) {
    ReportInstance& instance = to.instance;
    // Each numeric column is listed with its name for the error, its text and its target. The
    // first failing column in list order is returned, so integers are checked before reals.
    const std::tuple<const char*, const std::string&, std::optional<std::int64_t>&> integers[] = {
        {"pid", from.pid, to.row.pid},
        {"triggered", from.triggered, instance.triggered},
        {"idle time", from.idleTime, instance.idleSeconds},
        {"priority", from.priority, instance.priority},
        {"disable", from.disable, instance.disable},
        {"method", from.method, instance.method},
    };
    for (const auto& [name, text, value] : integers)
        if (!numberColumn(text, value))
            return name;
    const std::tuple<const char*, const std::string&, std::optional<double>&> reals[] = {
        {"keyb", from.keyboard, instance.keyboard},
        {"mouse", from.mouse, instance.mouse},
        {"cpu", from.cpu, instance.cpu},
        {"i/o", from.io, instance.io},
        {"weight", from.weight, instance.weight},
    };
    for (const auto& [name, text, value] : reals)
        if (!numberColumn(text, value))
            return name;
    // Texts are converted only once every numeric column has passed.
    instance.rule = validUtf8(from.rule);
    instance.application = validUtf8(from.application);
    instance.user = validUtf8(from.user);
    instance.licenseManager = validUtf8(from.licenseManager);
    instance.product = validUtf8(from.product);
    instance.type = validUtf8(from.type);
    to.row.executable = validUtf8(from.executable);
    to.row.feature = validUtf8(from.feature);
    to.row.featureVersion = validUtf8(from.featureVersion);
    return std::nullopt;
}

// Seconds since 1970 at the start of the file's UTC hour, or nothing for a date that is none.
std::optional<std::int64_t> hourStart(const FreezeLogFileName& name) {
    using namespace std::chrono;
    // name.date packs year × 10000 + month × 100 + day, and the three are unpacked here.
    const year_month_day date{year(static_cast<int>(name.date / 10000)),
                              month(static_cast<unsigned>(name.date / 100 % 100)),
                              day(static_cast<unsigned>(name.date % 100))};
    // ok() rejects a month or day that does not exist, such as month 13.
    if (!date.ok())
        return std::nullopt;
    // Days since 1970 × 86400 plus hour × 3600; hour 5 adds 18000 seconds.
    return sys_days(date).time_since_epoch().count() * std::int64_t{86400} +
           static_cast<std::int64_t>(name.hour) * 3600;
}

// The text of an open hour's file up to its last empty line: what follows is a record, or a run
// header, still being written.
std::string_view completeRecords(std::string_view text) {
    // Walks back from the last line feed to find an empty line or a lone "\r", and returns the
    // text through that line's end. For "a\n\nb\n" it gives "a\n\n". With no such line the view is
    // empty, so an open file without a blank line imports nothing.
    for (auto end = text.rfind('\n'); end != std::string_view::npos && end > 0;
         end = text.rfind('\n', end - 1)) {
        std::size_t start = text.rfind('\n', end - 1);
        start = start == std::string_view::npos ? 0 : start + 1;
        const std::string_view line = text.substr(start, end - start);
        if (line.empty() || line == "\r")
            return text.substr(0, end + 1);
    }
    return {};
}

// A missing header key gives "", which integerOf then turns into no value.
std::string headerValue(const FreezeLogRun& run, const std::string& name) {
    const auto found = run.header.find(name);
    return found == run.header.end() ? std::string() : validUtf8(found->second);
}

// The date digits, 'T' and the hour without padding, so hour 7 ends in "T7"; stored as the
// instance's part.
std::string stampOf(const FreezeLogFileName& name) {
    return std::to_string(name.date) + "T" + std::to_string(name.hour);
}

// lstat does not follow links, so a link to a folder is not descended.
bool isFolder(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string withSlash(const std::string& folder) {
    return folder.ends_with('/') ? folder : folder + "/";
}

} // namespace

// Subfolders are read one level down only.
void FreezeLogImporter::importFolder(const std::string& folder) {
    importLogs(folder, true);
}

void FreezeLogImporter::importLogs(const std::string& folder, bool descend) {
    std::vector<std::string> names;
    std::size_t matched = 0;
    // At most maximumNames names are kept, while matched counts every match. A folder that cannot
    // be read is reported with errno and counted as refused.
    if (!namesInFolder(folder, "*", maximumNames, names, matched)) {
        errors_ << "torvane-report: the folder " << displayText(folder)
                << " cannot be read: " << std::strerror(errno) << "\n";
        ++counts_.refused;
        return;
    }
    if (matched > names.size())
        errors_ << "torvane-report: the folder " << displayText(folder) << " holds " << matched
                << " names; only the first " << names.size() << " were looked at\n";
    char resolved[PATH_MAX];
    // realpath gives every spelling of one folder the same source; if it fails, the folder text as
    // given is used.
    const std::string source = withSlash(::realpath(folder.c_str(), resolved) ? resolved : folder);
    std::vector<LogFile> files;
    for (const std::string& name : names) {
        const std::string path = withSlash(folder) + name;
        if (auto parts = readFreezeLogFileName(name)) {
            if (!parts->open || includeOpen_)
                files.push_back({path, displayText(path), source + parts->base, std::move(*parts)});
        } else if (descend && isFolder(path)) {
            importLogs(path, false);
        }
    }
    // Sorting puts a source's earlier hours first, so the hour before is already stored when a
    // file's headerless rows look for its run.
    std::sort(files.begin(), files.end(),
              [](const LogFile& a, const LogFile& b) { return a.order() < b.order(); });
    for (const LogFile& file : files)
        importFile(file);
}

void FreezeLogImporter::importFile(const LogFile& file) {
    const FileLook look = lookAtFile(file.path, maximumFileBytes);
    const auto start = hourStart(file.name);
    std::string problem;
    switch (look.outcome) {
    case FileLook::READ:
        break;
    case FileLook::LINK:
        problem = "a link, not followed";
        break;
    case FileLook::NOT_REGULAR:
        problem = "not a regular file";
        break;
    case FileLook::TOO_LARGE:
        problem = "larger than " + std::to_string(maximumFileBytes) + " bytes";
        break;
    case FileLook::MISSING:
        problem = "gone while the folder was read";
        break;
    case FileLook::FAILED:
        problem = std::strerror(look.error);
        break;
    }
    // Even a readable file is refused without a valid date, since *start is needed for headerless
    // rows below.
    if (problem.empty() && !start)
        problem = "its name holds no date";
    if (!problem.empty()) {
        errors_ << "torvane-report: " << file.shown << ": skipped: " << problem << "\n";
        ++counts_.refused;
        return;
    }
    // Open files are cut to their complete records, so a half-written record is not imported.
    const std::string_view text = file.name.open ? completeRecords(look.text) : look.text;
    std::vector<std::size_t> malformed;
    const auto runs = readFreezeLogRuns(text, &malformed);
    ImportCounts added;
    for (const std::size_t line : malformed)
        errors_ << "torvane-report: " << file.shown << ":" << line
                << ": not a freeze-log row, skipped\n";
    added.skippedRows = malformed.size();

    // One transaction per file: a ReportStoreError rolls the whole file back and is rethrown, and
    // counts_ gets nothing from that file.
    store_.begin();
    try {
        for (const FreezeLogRun& run : runs) {
            std::optional<std::int64_t> runId;
            if (run.headerLine == 0) {
                runId = store_.latestRun(validUtf8(file.source), *start - 3600, *start);
                if (!runId && !run.rows.empty()) {
                    errors_ << "torvane-report: " << file.shown << ": " << run.rows.size()
                            << " rows before the first run header go on a run of the hour before,"
                               " which was not imported; skipped\n";
                    added.skippedRows += run.rows.size();
                }
            } else {
                ReportRun values;
                const auto logTime = integerOf(headerValue(run, "log-time"));
                const auto round = integerOf(headerValue(run, "log-round"));
                // Only log-time and log-round are required; the other header values may be empty
                // or missing.
                if (!logTime || !round) {
                    errors_ << "torvane-report: " << file.shown << ":" << run.headerLine
                            << ": a run header without a numeric log-time and log-round; its "
                            << run.rows.size() << " rows skipped\n";
                    added.skippedRows += run.rows.size();
                    continue;
                }
                values.source = validUtf8(file.source);
                values.host = headerValue(run, "host");
                values.logTime = *logTime;
                values.round = *round;
                values.interval = integerOf(headerValue(run, "log-interval"));
                values.primeTime = integerOf(headerValue(run, "primetime"));
                values.version = headerValue(run, "log-version");
                values.os = headerValue(run, "os");
                values.arch = headerValue(run, "arch");
                // addRun returns the existing id for a run already stored, and only a new run is
                // counted.
                const auto [id, isNew] = store_.addRun(values);
                runId = id;
                added.runs += isNew ? 1 : 0;
            }
            if (!runId)
                continue;
            // An instance the store already holds brings its rows along.
            enum class Instance { UNSEEN, ADDED, KNOWN } instance = Instance::UNSEEN;
            std::int64_t instanceId = 0;
            std::optional<std::size_t> record;
            std::int64_t ordinal = 0;
            for (std::size_t i = 0; i < run.rows.size(); ++i) {
                const FreezeLogPlace& place = run.places[i];
                // A new record resets the ordinal and the instance state. Skipped rows still use
                // up an ordinal, so record rows 0, bad, 2 are stored with ordinals 0 and 2.
                if (place.record != record) {
                    record = place.record;
                    ordinal = 0;
                    instance = Instance::UNSEEN;
                }
                ParsedRow parsed;
                if (const auto column = parse(run.rows[i], parsed)) {
                    errors_ << "torvane-report: " << file.shown << ":" << place.line
                            << ": the column " << *column << " is not a number, skipped\n";
                    ++added.skippedRows;
                    ++ordinal;
                    continue;
                }
                parsed.row.ordinal = ordinal++;
                // The instance is built from the first row of its record that parses, and its
                // values come from that row.
                if (instance == Instance::UNSEEN) {
                    parsed.instance.part = stampOf(file.name);
                    parsed.instance.record = static_cast<std::int64_t>(*record);
                    if (const auto decision = run.decisions.find(*record);
                        decision != run.decisions.end())
                        parsed.instance.decision = validUtf8(decision->second);
                    const auto id = store_.addInstance(*runId, parsed.instance);
                    // addInstance gives no id for an instance the store holds. KNOWN then skips
                    // every row of that record, so importing a file again adds no rows twice.
                    instance = id ? Instance::ADDED : Instance::KNOWN;
                    if (id) {
                        instanceId = *id;
                        ++added.instances;
                        added.disables +=
                            isRecordedDisable(parsed.instance.type, parsed.instance.disable,
                                              parsed.instance.method)
                                ? 1
                                : 0;
                    }
                }
                if (instance == Instance::KNOWN)
                    continue;
                store_.addRow(instanceId, parsed.row);
                ++added.rows;
            }
        }
        store_.commit();
    } catch (const ReportStoreError&) {
        store_.rollback();
        errors_ << "torvane-report: " << file.shown << ": not imported\n";
        throw;
    }
    // Totals are added only after the commit has succeeded.
    counts_.runs += added.runs;
    counts_.instances += added.instances;
    counts_.rows += added.rows;
    counts_.disables += added.disables;
    counts_.skippedRows += added.skippedRows;
    ++counts_.files;
}

} // namespace Quorix
