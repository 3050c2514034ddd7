/*
 * Parses the import command line, opens the report database and feeds every folder to a single
 * importer, then prints that importer's totals. The database is PostgreSQL when the --db value
 * looks like a connection and a SQLite file otherwise; when --db is absent, the file sits in the
 * first folder. A store error ends the command with reportExitDatabase. Skipped rows or unread
 * files give reportExitSkipped instead of reportExitDone.
 */
#include "FreezeLogImport.h"
#include "PostgresStore.h"
#include "ReportCommands.h"
#include "SqliteStore.h"

#include <iostream>

namespace Quorix {

int wrongReportUsage(const std::string& problem) {
    std::cerr << "torvane-report: " << problem << "\nSee torvane-report --help\n";
    return reportExitUsage;
}

// The choice rests only on isPostgresConnection, so any other text, including a plain name with no
// '=', is opened as a SQLite file path.
std::unique_ptr<ReportStore> openReportStore(const std::string& database, bool createMissing) {
    if (isPostgresConnection(database))
        return std::make_unique<PostgresStore>(database, createMissing);
    return std::make_unique<SqliteStore>(database, createMissing);
}

int importCommand(const std::vector<std::string>& arguments) {
    std::string database;
    bool includeOpen = false;
    std::vector<std::string> folders;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--db") {
            // The pre-increment consumes the value, so "--db" as the last argument or followed by
            // an empty string is refused.
            if (++i == arguments.size() || arguments[i].empty())
                return wrongReportUsage("--db needs a file name or a PostgreSQL connection");
            database = arguments[i];
        } else if (argument == "--include-open") {
            includeOpen = true;
        } else if (argument.starts_with("-")) {
            return wrongReportUsage("unknown option '" + argument + "'");
        } else {
            folders.push_back(argument);
        }
    }
    if (folders.empty())
        return wrongReportUsage("import needs at least one FOLDER");
    // For example, "logs" and "logs/" both give "logs/freeze.sqlite", with no doubled slash.
    if (database.empty())
        database = folders[0] + (folders[0].ends_with('/') ? "" : "/") + "freeze.sqlite";

    try {
        const auto store = openReportStore(database, true);
        // One importer serves every folder, and its counts are read once after the loop. Its
        // warnings go to standard error.
        FreezeLogImporter importer(*store, std::cerr, includeOpen);
        for (const std::string& folder : folders)
            importer.importFolder(folder);
        const ImportCounts& counts = importer.counts();
        std::cout << "imported " << counts.runs << " runs, " << counts.instances << " instances, "
                  << counts.rows << " rows, " << counts.disables << " disables from "
                  << counts.files << " files into " << database << "; " << counts.skippedRows
                  << " rows skipped";
        if (counts.refused)
            std::cout << ", " << counts.refused << " files or folders not read";
        std::cout << "\n";
        return counts.skippedRows || counts.refused ? reportExitSkipped : reportExitDone;
    } catch (const ReportStoreError& error) {
        std::cerr << "torvane-report: " << error.what() << "\n";
        return reportExitDatabase;
    }
}

} // namespace Quorix
