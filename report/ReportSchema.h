#pragma once

#include <string>
#include <vector>

namespace Quorix {

// The tables of imported freeze logs, for any SQL database: only the generated key's column
// type differs ("INTEGER PRIMARY KEY" in SQLite, an identity column elsewhere).
std::vector<std::string> reportSchema(const std::string& generatedKey);

} // namespace Quorix
