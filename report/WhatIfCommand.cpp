/*
 * Runs the whatif report command. It parses the command line and opens an existing report store.
 * It then loads the filtered records and reads the rules file once per host, as that host's
 * monitor would. It replays the records under those rules and prints the comparison either as a
 * table or as one JSON object. HostRules keeps one parsed RulesSet per host and gathers the
 * reader's messages without repeats. The replay then looks rules up through HostRules by host
 * name. A host that was never read gets an empty, default-built RulesSet from of(), so the reads
 * must come before the replay.
 */
#include "ReportCommands.h"
#include "ReportOptions.h"
#include "Torvane/ConfigurationCheck.h"
#include "WhatIf.h"

#include "File/FileUtils.h"
#include "Logger/CollectingMessenger.h"
#include "Logger/LogCommons.h"
#include "Logger/Logger.h"
#include "Logger/LoggerUnit.h"
#include "System/Registry.h"
#include "System/StringUtils.h"
#include "Torvane/RulesReader.h"
#include "Torvane/StatusOutput.h"

#include <cstdio>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <sstream>

namespace Quorix {

namespace {

// Formats seconds since the epoch as UTC "YYYY-MM-DD HH:MM:SS", which is 19 characters, so the
// 32-byte buffer holds it with room to spare.
std::string utcText(std::int64_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm fields{};
    ::gmtime_r(&time, &fields);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &fields);
    return text;
}

// Converts licence-seconds to hours with two decimals; for example, 5400 licence-seconds prints as
// "1.50".
std::string hoursText(std::int64_t licenceSeconds) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(2) << static_cast<double>(licenceSeconds) / 3600;
    return text.str();
}

// The rules as the monitor on each host reads them: blocks limited to hosts, systems or
// architectures apply there; the monitor runs as root.
class HostRules {
public:
    // systems maps each host to the os and arch text stored for it in the runs table.
    HostRules(std::string path, std::map<std::string, std::pair<std::string, std::string>> systems)
        : path_(std::move(path)), systems_(std::move(systems)) {}

    // False when the file does not read; its messages, each once, go to problems().
    bool read(const std::string& host) {
        // The identity is the lowercased host, os and arch, with "root" as the account; os and
        // arch stay empty for a host with no run row.
        const auto system = systems_.find(host);
        const Identity identity{
            lowerCopy(host), system == systems_.end() ? "" : lowerCopy(system->second.first),
            system == systems_.end() ? "" : lowerCopy(system->second.second), "root"};
        auto messenger = CountedHandle<CollectingMessenger>::make();
        LoggerUnit log(CountedHandle<Logger>::make(0, messenger), LogCommons::moduleId("Torvane"));
        // operator[] creates the entry or reuses it, so of() returns this set even when the read
        // fails.
        RulesSet& rules = rules_[host];
        rules.triggerNames = buildTriggerNames();
        // Only FAILED makes the file unusable; any other result of the reader counts as read.
        const bool read = RulesReader(path_, identity, log, rules).read() != RulesReader::FAILED;
        for (const auto& problem : messenger->problems()) {
            const std::string line =
                LogCommons::severityName(problem.severity) + ": " + displayText(problem.text);
            // Lines are compared as formatted text, so the same message raised while reading for
            // several hosts is listed once, in first-seen order.
            if (std::find(problems_.begin(), problems_.end(), line) == problems_.end())
                problems_.push_back(line);
        }
        return read;
    }

    // For a host that read() never saw, operator[] default-constructs an empty RulesSet, so a
    // lookup never fails.
    const RulesSet& of(const std::string& host) { return rules_[host]; }
    const std::vector<std::string>& problems() const { return problems_; }

private:
    std::string path_;
    std::map<std::string, std::pair<std::string, std::string>> systems_;
    std::map<std::string, RulesSet> rules_;
    std::vector<std::string> problems_;
};

// Prints one indented line per disable: host, user, application, UTC time and idle time as a
// duration.
void printDisable(const InstanceRecord& record, std::int64_t idleSeconds, std::ostream& out) {
    out << "  " << displayText(record.host) << "  " << displayText(record.user) << "  "
        << displayText(record.application) << "  " << utcText(record.time) << " UTC  idle "
        << durationText(idleSeconds) << "\n";
}

// The table has one row per application that had any record, in name order from the map;
// licence-seconds are shown as licence-hours.
void printOutcome(const ReportData& data, const WhatIfOutcome& outcome, std::ostream& out) {
    out << std::left << std::setw(24) << "application" << std::right << std::setw(10) << "recorded"
        << std::setw(16) << "recorded l-h" << std::setw(10) << "whatif" << std::setw(16)
        << "whatif l-h"
        << "\n";
    for (const auto& [application, totals] : outcome.applications)
        out << std::left << std::setw(24) << displayText(application) << std::right << std::setw(10)
            << totals.recordedDisables << std::setw(16) << hoursText(totals.recordedLicenceSeconds)
            << std::setw(10) << totals.replayedDisables << std::setw(16)
            << hoursText(totals.replayedLicenceSeconds) << "\n";
    for (const std::string& application : outcome.unknownApplications)
        out << "Not in the rules file, kept as recorded: " << displayText(application) << "\n";
    out << "\nAdditional disables: " << outcome.additional.size() << "\n";
    for (const ReplayedDisable& disable : outcome.additional)
        printDisable(data.records[disable.index], disable.idleSeconds, out);
    // Dropped disables print the idle time the record holds, or 0 when the record has none.
    out << "\nRecorded disables the rules would not make: " << outcome.dropped.size() << "\n";
    for (const std::size_t index : outcome.dropped)
        printDisable(data.records[index], data.records[index].idleSeconds.value_or(0), out);
}

void printJsonDisable(const InstanceRecord& record, std::int64_t idleSeconds, std::ostream& out) {
    out << "{\"host\": " << jsonString(record.host) << ", \"user\": " << jsonString(record.user)
        << ", \"application\": " << jsonString(record.application) << ", \"time\": " << record.time
        << ", \"idle\": " << idleSeconds << "}";
}

// The JSON is written by hand; the separator is empty before the first element and ", " after it,
// so no list gets a trailing comma.
void printOutcomeJson(const ReportData& data, const WhatIfOutcome& outcome, std::ostream& out) {
    out << "{\"applications\": [";
    const char* separator = "";
    for (const auto& [application, totals] : outcome.applications) {
        // "known" is false for applications missing from the rules file, whose totals were kept as
        // recorded.
        out << separator << "{\"application\": " << jsonString(application) << ", \"known\": "
            << (outcome.unknownApplications.count(application) ? "false" : "true")
            << ", \"recordedDisables\": " << totals.recordedDisables
            << ", \"recordedLicenceHours\": " << hoursText(totals.recordedLicenceSeconds)
            << ", \"whatifDisables\": " << totals.replayedDisables
            << ", \"whatifLicenceHours\": " << hoursText(totals.replayedLicenceSeconds) << "}";
        separator = ", ";
    }
    out << "], \"additional\": [";
    separator = "";
    for (const ReplayedDisable& disable : outcome.additional) {
        out << separator;
        printJsonDisable(data.records[disable.index], disable.idleSeconds, out);
        separator = ", ";
    }
    out << "], \"notMade\": [";
    separator = "";
    for (const std::size_t index : outcome.dropped) {
        out << separator;
        printJsonDisable(data.records[index], data.records[index].idleSeconds.value_or(0), out);
        separator = ", ";
    }
    out << "]}\n";
}

} // namespace

// The flow is: parse the arguments, check the period, open the store without creating it, load
// records, read the rules per host, replay, then print. A store error at any of these steps maps
// to the database exit code.
int whatifCommand(const std::vector<std::string>& arguments) {
    std::string database = "freeze.sqlite";
    std::string rulesFile;
    bool json = false;
    FilterOptions filter;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        std::string problem;
        // takeFilterOption may advance i past an option's value; when it returns true with problem
        // text, the option was recognised but its value is bad.
        if (takeFilterOption(arguments, i, filter, problem)) {
            if (!problem.empty())
                return wrongReportUsage(displayText(problem));
        } else if (argument == "--db") {
            // Advances past the option; a missing or empty database value is refused.
            if (++i == arguments.size() || arguments[i].empty())
                return wrongReportUsage("--db needs a database");
            database = arguments[i];
        } else if (argument == "--json") {
            json = true;
        } else if (argument.starts_with("-")) {
            return wrongReportUsage("unknown option '" + displayText(argument) + "'");
        } else if (rulesFile.empty()) {
            rulesFile = argument;
        } else {
            return wrongReportUsage("whatif takes one RULES-FILE");
        }
    }
    if (rulesFile.empty())
        return wrongReportUsage("whatif needs a RULES-FILE");
    // The period is checked only after every argument is parsed, so --from and --to may come in
    // either order.
    if (const std::string problem = periodProblem(filter); !problem.empty())
        return wrongReportUsage(problem);

    loadCataloguesForTexts(rulesFile);
    try {
        // false means a missing database is refused rather than created.
        const auto store = openReportStore(database, false);
        const ReportData data = loadReportData(*store, filter.filter);
        std::map<std::string, std::pair<std::string, std::string>> systems;
        // Rows come in log-time order and later ones overwrite earlier ones, so each host keeps
        // the os and arch of its latest run; rows with any non-text field are skipped.
        for (const auto& row :
             store->select("SELECT host, os, arch FROM runs ORDER BY log_time", {}))
            if (row.size() == 3 && std::holds_alternative<std::string>(row[0]) &&
                std::holds_alternative<std::string>(row[1]) &&
                std::holds_alternative<std::string>(row[2]))
                systems[std::get<std::string>(row[0])] = {std::get<std::string>(row[1]),
                                                          std::get<std::string>(row[2])};
        HostRules rules(rulesFile, systems);
        // Read for no host as well: a file that does not read is refused even for an empty period.
        bool read = rules.read("");
        // The read comes before && so that every host is read and all of its messages are
        // collected, even after an earlier failure.
        for (const auto& [host, last] : data.lastRun)
            read = rules.read(host) && read;
        for (const std::string& problem : rules.problems())
            std::cerr << "torvane-report: " << problem << "\n";
        // The problems are printed first, so a refusal always comes with the reader's messages.
        if (!read) {
            std::cerr << "torvane-report: the rules file " << displayText(rulesFile)
                      << " cannot be used\n";
            return reportExitUsage;
        }
        // The lambda returns a reference into HostRules' map; std::map references stay valid even
        // when of() adds entries.
        const WhatIfOutcome outcome = replayUnderRules(
            data, [&](const std::string& host) -> const RulesSet& { return rules.of(host); });
        if (json)
            printOutcomeJson(data, outcome, std::cout);
        else
            printOutcome(data, outcome, std::cout);
        return reportExitDone;
    } catch (const ReportStoreError& error) {
        std::cerr << "torvane-report: " << displayText(error.what()) << "\n";
        return reportExitDatabase;
    }
}

} // namespace Quorix
