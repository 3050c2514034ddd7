// torvane-report: loads the monitor's freeze logs into a database and reports on them.
#include "ReportCommands.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

const char* const usage =
    "Usage: torvane-report import [--db FILE] [--include-open] FOLDER...\n"
    "       torvane-report html [--db FILE] [--from DATE] [--to DATE] [--host HOST] [--app APP]\n"
    "                           [--user USER] OUT.html\n"
    "       torvane-report --help\n"
    "import: loads the runs, instances, processes and decisions of the hourly freeze-log files\n"
    "(<base>-<UTC date>T<hour>.data) in each FOLDER and in its subfolders, one level down, into\n"
    "a SQLite database. What the database already holds is not added again.\n"
    "  --db FILE        the database (default: freeze.sqlite in the first FOLDER); created\n"
    "                   when missing, refused when it is a link, another account's file, or\n"
    "                   in a folder that other accounts may write in\n"
    "  --include-open   also read the running hour's .temp files, up to their last complete\n"
    "                   record; the hour's .data file adds the rest later\n"
    "html: writes one self-contained page (tables, and charts as embedded PNG pictures; no\n"
    "script, nothing fetched) of the imported records: licence-hours held idle and reclaimed\n"
    "per application and per week, idle time by hour of the day and day of the week (local\n"
    "time, TZ honoured), the 20 users and hosts with the most idle time, and the disables\n"
    "with their trigger and decision texts (the first 5000). OUT.html is written through a new\n"
    "file beside it and renamed; a link or a file that is not regular is refused.\n"
    "  --db FILE        the database (default: freeze.sqlite); refused when missing\n"
    "  --from DATE      runs from local midnight of DATE (YYYY-MM-DD) on\n"
    "  --to DATE        runs up to the end of DATE, local time (the day is included)\n"
    "  --host HOST, --app APP, --user USER   only these exact names\n"
    "  -h, --help       this text\n"
    "Exit codes: 0 everything read was imported, 1 some files or rows were skipped (each is\n"
    "named on standard error), 2 a wrong command line, 3 the database cannot be opened or\n"
    "written (files imported before the failure stay imported), 4 the html page cannot be\n"
    "written.\n"
    "Files: reads FOLDER/freeze*-*.data (and .temp); links and files over 64 MiB are skipped;\n"
    "html writes OUT.html and a temporary .OUT.html.* beside it.\n";

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (!arguments.empty() && (arguments[0] == "--help" || arguments[0] == "-h")) {
        std::fputs(usage, stdout);
        return Quorix::reportExitDone;
    }
    if (arguments.empty())
        return Quorix::wrongReportUsage("no command given");
    const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
    if (std::find(rest.begin(), rest.end(), "--help") != rest.end() ||
        std::find(rest.begin(), rest.end(), "-h") != rest.end()) {
        std::fputs(usage, stdout);
        return Quorix::reportExitDone;
    }
    if (arguments[0] == "import")
        return Quorix::importCommand(rest);
    if (arguments[0] == "html")
        return Quorix::htmlCommand(rest);
    return Quorix::wrongReportUsage("unknown command or option '" + arguments[0] + "'");
}
