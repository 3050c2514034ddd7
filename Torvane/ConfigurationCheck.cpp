/*
 * Builds a Torvane driver in check mode, initialises it, and gathers its problems together with
 * warnings for misleading lines of the prime-time table. Each problem is printed with its severity
 * name, and errors and warnings are counted. The driver's analyzer is read only when init
 * succeeded: its rules, applications, priorities and user= or host= lines are printed per
 * application. The catalogues are loaded after init, using the configuration file's folder, so the
 * problem lines can show texts. The return value follows init alone, not the error count.
 */
#include "Torvane/ConfigurationCheck.h"

#include "File/FileException.h"
#include "File/FilePlain.h"
#include "File/FileUtils.h"
#include "Logger/LogCommons.h"
#include "Logger/LogSettings.h"
#include "System/Registry.h"
#include "System/StringUtils.h"
#include "Torvane/PrimeTimeTable.h"
#include "Torvane/Torvane.h"

#include <sstream>

namespace Quorix {

namespace {

constexpr int exitReady = 0;
constexpr int exitNotReady = 2;

// Indexed by the same kind number as Application::activityCriteria, so its order must follow the
// order of those kinds.
const char* const activityNames[] = {"keyboard", "mouse", "cpu", "i/o"};

// The separator goes only between items: {"a","b"} gives "a, b", and an empty list gives "".
std::string joined(const std::vector<std::string>& items, const char* separator = ", ") {
    std::string text;
    for (const auto& item : items)
        text += (text.empty() ? "" : separator) + item;
    return text;
}

// Uses the stream's default format of six significant digits: 0.5 gives "0.5", and 1234567 gives
// "1.23457e+06".
std::string numberText(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

// A run reads every line of the table; here a line that matches other times than it seems
// to is named.
std::vector<CollectingMessenger::Problem> primeTimeProblems(const std::string& path) {
    std::vector<CollectingMessenger::Problem> problems;
    try {
        FilePlain file(path);
        file.open(FilePlain::READ);
        // The number counts every line read, including those with no problem, so it matches the
        // line in the file.
        for (int number = 1; !file.atEnd(); ++number) {
            const std::string problem = primeTimeLineProblem(file.readLine());
            if (!problem.empty())
                problems.push_back({WARNING, "Line " + std::to_string(number) + " of \"" + path +
                                                 "\": " + problem + "."});
        }
        file.close();
    } catch (const FileException&) {
        // The run's own reading has reported it.
    }
    // If the file fails partway, the problems found before the failure are still returned.
    return problems;
}

std::string licenceText(const Application& application) {
    // Any manager other than LM_NONE and LM_FLEX is printed as "lum".
    if (application.licenseManager == LM_NONE)
        return "no licence manager";
    std::string text = application.licenseManager == LM_FLEX ? "flex" : "lum";
    if (!application.features.empty())
        text += " features " + joined(application.features);
    if (!application.licenseSources.empty())
        text += " from " + joined(application.licenseSources);
    return text;
}

std::string criteriaText(const Application& application) {
    std::vector<std::string> criteria;
    for (int kind = 0; kind < ACTIVITY_KINDS; ++kind) {
        const ActivityCriterion& criterion = application.activityCriteria[kind];
        // A criterion with weight 0 is left out: threshold 5 and weight 2 on mouse reads "mouse <=
        // 5 weighs 2".
        if (criterion.weight != 0)
            criteria.push_back(std::string(activityNames[kind]) +
                               " <= " + numberText(criterion.threshold) + " weighs " +
                               numberText(criterion.weight));
    }
    return criteria.empty() ? "no activity weights" : joined(criteria);
}

void printApplication(const Application& application, const RulesSet& rules, std::ostream& out) {
    out << "  " << application.handle << ": " << methodName(application.method) << " after "
        << application.timeoutSeconds << " s idle";
    if (application.irqSeconds > 0)
        out << ", irq " << application.irqSeconds << " s";
    out << "\n    executables: " << joined(application.executables);
    if (!application.excludes.empty())
        out << "; not " << joined(application.excludes);
    out << "\n    " << licenceText(application) << "; " << criteriaText(application);
    const auto numbers = rules.rulesByHandle.find(application.handle);
    // A handle missing from rulesByHandle is treated the same as one with an empty list.
    if (numbers == rules.rulesByHandle.end() || numbers->second.empty()) {
        out << "\n    no rules: never disabled\n";
    } else {
        for (const int number : numbers->second)
            out << "\n    " << trimmed(renderRule(rules.rules.at(number)));
        out << "\n";
    }
    for (const PriorityEntry& entry : application.priorities)
        out << "    priority " << priorityName(entry.priority) << " for host " << entry.host
            << ", user " << entry.user << ", group " << entry.group << "\n";
}

void printSummary(const Torvane& driver, std::ostream& out) {
    const FreezeAnalyzer& analyzer = driver.analyzer();
    const RulesSet& rules = analyzer.rules();
    std::size_t priorityCount = 0;
    for (const auto& [handle, application] : rules.applications)
        priorityCount += application.priorities.size();
    out << "\nRules file \"" << analyzer.rulesFile() << "\" for host " << analyzer.hostName()
        << ", user " << analyzer.userName() << ": " << rules.applications.size()
        << " application(s), " << rules.rules.size() << " rule(s), " << priorityCount
        << " priority entr" << (priorityCount == 1 ? "y" : "ies") << ".\n";
    out << "  disable-threshold: "
        << (rules.global.disableThreshold ? numberText(*rules.global.disableThreshold)
                                          : "none (nothing is disabled)")
        << "\n";
    for (const auto& [handle, application] : rules.applications)
        printApplication(application, rules, out);
    // Admins read user= as the owner of the processes; it never was.
    for (const auto& [handle, lines] : rules.identityLines)
        out << "  " << handle << ": " << joined(lines, " and ")
            << " compared with this monitor's own account " << analyzer.userName() << " and host "
            << analyzer.hostName() << " as the rules are read, not with the owner "
            << "of each process: the application is "
            << (rules.applications.contains(handle) ? "kept" : "ignored")
            << " for every user; the priorities section sets priorities per user and group.\n";
    out << "Prime-time table \"" << analyzer.primeTimeFile()
        << "\": " << analyzer.primeTime().entries().size() << " line(s).\n";
}

} // namespace

// Without the catalogues a problem reads as its bare parameters: when the configuration did not
// lead to them, the folder of the configuration file and then the registry's may hold them.
void loadCataloguesForTexts(const std::string& nearFile) {
    std::string text;
    // Finding message 2 of the Torvane module is taken to mean the catalogues are already in;
    // nothing is searched then.
    if (LogCommons::lookupMessage(LogCommons::moduleId("Torvane"), 2, text))
        return;
    // The configuration file's folder comes first and the registry's second; the search stops at
    // the first folder that loads any catalogue.
    std::vector<std::string> folders{FileUtils::directoryPart(nearFile)};
    std::string registered;
    if (readRegistryString("ConfigurationDir", registered) == REGISTRY_OK)
        folders.push_back(FileUtils::addTrailingSeparator(registered));
    for (const auto& folder : folders)
        if (!folder.empty() &&
            !LogCommons::loadMessages(folder, "torvane,configuration,agent").loaded.empty())
            return;
}

int checkConfiguration(int argc, const char* const* argv, std::ostream& out) {
    Torvane driver(argc, argv, Torvane::Mode::Check);
    // The problems stay collected even when init fails, so they can be printed below.
    const bool ready = driver.init();
    loadCataloguesForTexts(driver.configurationFile());
    auto problems = driver.problems();
    // The table is checked only when the analyzer names a file.
    if (!driver.analyzer().primeTimeFile().empty())
        for (auto& problem : primeTimeProblems(driver.analyzer().primeTimeFile()))
            problems.push_back(std::move(problem));

    out << "Configuration file \"" << driver.configurationFile() << "\"\n";
    int errors = 0;
    for (const auto& problem : problems) {
        out << LogCommons::severityName(problem.severity) << ": " << problem.text << "\n";
        // Only severities above WARNING are errors; the rest, lower ones included, are counted as
        // warnings. For example, 3 problems with 1 error print "1 error(s), 2 warning(s)".
        if (problem.severity > WARNING)
            ++errors;
    }
    // The summary reads the analyzer's rules and is printed only after a successful init.
    if (ready)
        printSummary(driver, out);
    out << "\n"
        << (ready ? "A run could start" : "A run could not start") << ": " << errors
        << " error(s), " << problems.size() - errors << " warning(s).\n";
    return ready ? exitReady : exitNotReady;
}

} // namespace Quorix
