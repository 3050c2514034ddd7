// torvane-report: loads the monitor's freeze logs into a database for reporting.
#include "FreezeLogImport.h"
#include "SqliteStore.h"

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr int exitDone = 0;
constexpr int exitSkipped = 1;
constexpr int exitUsage = 2;
constexpr int exitDatabase = 3;

const char* const usage =
    "Usage: torvane-report import [--db FILE] [--include-open] FOLDER...\n"
    "       torvane-report --help\n"
    "import: loads the runs, instances, processes and decisions of the hourly freeze-log files\n"
    "(<base>-<UTC date>T<hour>.data) in each FOLDER and in its subfolders, one level down, into\n"
    "a SQLite database. What the database already holds is not added again.\n"
    "  --db FILE        the database (default: freeze.sqlite in the first FOLDER); created\n"
    "                   when missing, refused when it is a link, another account's file, or\n"
    "                   in a folder that other accounts may write in\n"
    "  --include-open   also read the running hour's .temp files, up to their last complete\n"
    "                   record; the hour's .data file adds the rest later\n"
    "  -h, --help       this text\n"
    "Exit codes: 0 everything read was imported, 1 some files or rows were skipped (each is\n"
    "named on standard error), 2 a wrong command line, 3 the database cannot be opened or\n"
    "written (files imported before the failure stay imported).\n"
    "Files: reads FOLDER/freeze*-*.data (and .temp); links and files over 64 MiB are skipped.\n";

int wrongUsage(const std::string& problem) {
    std::cerr << "torvane-report: " << problem << "\nUsage: torvane-report import [--db FILE] "
              << "[--include-open] FOLDER...; see --help\n";
    return exitUsage;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (!arguments.empty() && (arguments[0] == "--help" || arguments[0] == "-h")) {
        std::fputs(usage, stdout);
        return exitDone;
    }
    if (arguments.empty())
        return wrongUsage("no command given");
    if (arguments[0] != "import")
        return wrongUsage("unknown command or option '" + arguments[0] + "'");
    std::string database;
    bool includeOpen = false;
    std::vector<std::string> folders;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--db") {
            if (++i == arguments.size() || arguments[i].empty())
                return wrongUsage("--db needs a file name");
            database = arguments[i];
        } else if (argument == "--include-open") {
            includeOpen = true;
        } else if (argument == "--help" || argument == "-h") {
            std::fputs(usage, stdout);
            return exitDone;
        } else if (argument.starts_with("-")) {
            return wrongUsage("unknown option '" + argument + "'");
        } else {
            folders.push_back(argument);
        }
    }
    if (folders.empty())
        return wrongUsage("import needs at least one FOLDER");
    if (database.empty())
        database = folders[0] + (folders[0].ends_with('/') ? "" : "/") + "freeze.sqlite";

    try {
        Quorix::SqliteStore store(database);
        Quorix::FreezeLogImporter importer(store, std::cerr, includeOpen);
        for (const std::string& folder : folders)
            importer.importFolder(folder);
        const Quorix::ImportCounts& counts = importer.counts();
        std::cout << "imported " << counts.runs << " runs, " << counts.instances << " instances, "
                  << counts.rows << " rows, " << counts.disables << " disables from "
                  << counts.files << " files into " << database << "; " << counts.skippedRows
                  << " rows skipped";
        if (counts.refused)
            std::cout << ", " << counts.refused << " files or folders not read";
        std::cout << "\n";
        return counts.skippedRows || counts.refused ? exitSkipped : exitDone;
    } catch (const Quorix::ReportStoreError& error) {
        std::cerr << "torvane-report: " << error.what() << "\n";
        return exitDatabase;
    }
}
