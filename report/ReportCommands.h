#pragma once

#include "ReportStore.h"

#include <memory>
#include <string>
#include <vector>

namespace Quorix {

// The program's exit codes, the same for every command.
constexpr int reportExitDone = 0;
constexpr int reportExitSkipped = 1;
constexpr int reportExitUsage = 2;
constexpr int reportExitDatabase = 3;
constexpr int reportExitOutput = 4;

// A command's arguments after its name; it returns the program's exit code.
int importCommand(const std::vector<std::string>& arguments);
int whatifCommand(const std::vector<std::string>& arguments);
int htmlCommand(const std::vector<std::string>& arguments);

// Names a wrong command line on standard error; returns reportExitUsage.
int wrongReportUsage(const std::string& problem);

// The database of a --db value: a PostgreSQL connection (see isPostgresConnection) or a SQLite
// file. A file, or PostgreSQL's tables, that are missing are created when createMissing is set
// and refused otherwise.
std::unique_ptr<ReportStore> openReportStore(const std::string& database, bool createMissing);

} // namespace Quorix
