// torvane-report: loads the monitor's freeze logs into a database and reports on them.
#include "ReportCommands.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// The help text printed for --help or -h; it names the commands, their options, the exit codes and
// the files that are read and written.
const char* const usage =
    "Usage: torvane-report import [--db DATABASE] [--include-open] FOLDER...\n"
    "       torvane-report whatif RULES-FILE [--db DATABASE] [--from DATE] [--to DATE] [--host H]\n"
    "                             [--app A] [--user U] [--json]\n"
    "       torvane-report html [--db DATABASE] [--from DATE] [--to DATE] [--host HOST] [--app "
    "APP]\n"
    "                           [--user USER] OUT.html\n"
    "       torvane-report --help\n"
    "import: loads the runs, instances, processes and decisions of the hourly freeze-log files\n"
    "(<base>-<UTC date>T<hour>.data) in each FOLDER and in its subfolders, one level down, into\n"
    "a SQLite or PostgreSQL database. What the database already holds is not added again.\n"
    "  --db DATABASE    a SQLite file (default: freeze.sqlite in the first FOLDER); created\n"
    "                   when missing, refused when it is a link, another account's file, or\n"
    "                   in a folder that other accounts may write in. Or a PostgreSQL\n"
    "                   connection: a value that begins with postgresql:// or postgres://, or\n"
    "                   with a libpq keyword and '=' (service=freeze, host=db dbname=freeze;\n"
    "                   write ./host=x for such a file); its tables are made when missing, the\n"
    "                   database never. A password in it is refused (exit code 3): every\n"
    "                   account can read the command line; use ~/.pgpass, PGPASSFILE or a\n"
    "                   service of PGSERVICEFILE. Connecting gives up after 10 seconds unless\n"
    "                   connect_timeout or PGCONNECT_TIMEOUT says otherwise.\n"
    "  --include-open   also read the running hour's .temp files, up to their last complete\n"
    "                   record; the hour's .data file adds the rest later\n"
    "html: writes one self-contained page (tables, and charts as embedded PNG pictures; no\n"
    "script, nothing fetched) of the imported records: licence-hours held idle and reclaimed\n"
    "per application and per week, idle time by hour of the day and day of the week (local\n"
    "time, TZ honoured), the 20 users and hosts with the most idle time, and the disables\n"
    "with their trigger and decision texts (the first 5000). OUT.html is written through a new\n"
    "file beside it and renamed; a link or a file that is not regular is refused.\n"
    "  --db DATABASE    as for import (default: freeze.sqlite here); refused when missing\n"
    "  --from DATE      runs from local midnight of DATE (YYYY-MM-DD) on\n"
    "  --to DATE        runs up to the end of DATE, local time (the day is included)\n"
    "  --host HOST, --app APP, --user USER   only these exact names\n"
    "  -h, --help       this text\n"
    "whatif: replays the stored runs under the thresholds, weights, time-outs and methods of\n"
    "RULES-FILE and prints, per application, the disables and reclaimed licence-hours beside\n"
    "the recorded ones, then each additional disable and each recorded one it would not make.\n"
    "Triggers (calendar, licence use, count) and priorities are not replayed: they stay as\n"
    "recorded. Applications that RULES-FILE lacks keep their recorded decisions.\n"
    "  --db DATABASE    as for import (default: freeze.sqlite here); never created\n"
    "  --from, --to, --host, --app, --user   as for html\n"
    "  --json           the same as one JSON object\n"
    "Exit codes: 0 done (import: everything read was imported), 1 some files or rows were\n"
    "skipped (each is named on standard error), 2 a wrong command line or a rules file that\n"
    "cannot be read (its messages on standard error), 3 the database cannot be opened,\n"
    "reached or written, or its connection holds a password (files imported before the\n"
    "failure stay imported), 4 the html page cannot be written.\n"
    "Files: reads FOLDER/*-*T*.data (and .temp); links, files that are not regular and files\n"
    "over 64 MiB are skipped;\n"
    "html writes OUT.html and a temporary .OUT.html.* beside it.\n";

} // namespace

// The first argument picks the command, and the rest go to that command's function, whose return
// value becomes the exit code.
int main(int argc, char** argv) {
    // Copies the arguments after the program name.
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    // Help as the first argument succeeds even with nothing else given.
    if (!arguments.empty() && (arguments[0] == "--help" || arguments[0] == "-h")) {
        std::fputs(usage, stdout);
        return Quorix::reportExitDone;
    }
    // An empty command line is a usage error, not help.
    if (arguments.empty())
        return Quorix::wrongReportUsage("no command given");
    const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
    // --help or -h anywhere after the command prints the usage and runs nothing, even when that
    // word was meant as an option's value, such as a database named -h.
    if (std::find(rest.begin(), rest.end(), "--help") != rest.end() ||
        std::find(rest.begin(), rest.end(), "-h") != rest.end()) {
        std::fputs(usage, stdout);
        return Quorix::reportExitDone;
    }
    // Command names must match exactly; anything else, including an unknown option in first place,
    // is a usage error naming that argument.
    if (arguments[0] == "import")
        return Quorix::importCommand(rest);
    if (arguments[0] == "whatif")
        return Quorix::whatifCommand(rest);
    if (arguments[0] == "html")
        return Quorix::htmlCommand(rest);
    return Quorix::wrongReportUsage("unknown command or option '" + arguments[0] + "'");
}
