#pragma once

#include "ReportStore.h"

#include <cstddef>
#include <ostream>
#include <string>

namespace Quorix {

struct ImportCounts {
    std::size_t runs = 0;
    std::size_t instances = 0;
    std::size_t rows = 0;
    std::size_t disables = 0; // new instances that a run decided to disable
    std::size_t files = 0;
    std::size_t skippedRows = 0;
    std::size_t refused = 0; // files and folders that could not be read
};

// Loads the hourly freeze-log files of folders into a store, each file in one transaction.
// Rows, instances and runs already in the store are not added again: a run is known by host,
// log time and round, an instance by its run, hour and number among the run's records of that
// hour, a row by its instance and number in it. An open hour's file is read up to its last
// complete record, so its later ".data" adds what came after.
class FreezeLogImporter {
public:
    // Anything read from outside is capped: a log file's size, and the names of one folder.
    static constexpr std::size_t maximumFileBytes = 64 * 1024 * 1024;
    static constexpr std::size_t maximumNames = 100000;

    FreezeLogImporter(ReportStore& store, std::ostream& errors, bool includeOpen)
        : store_(store), errors_(errors), includeOpen_(includeOpen) {}

    // The logs in the folder and in its subfolders, one level down, links not followed. A
    // failure of the store ends the import with ReportStoreError, the current file undone.
    void importFolder(const std::string& folder);

    const ImportCounts& counts() const { return counts_; }

private:
    struct LogFile;
    void importLogs(const std::string& folder, bool descend);
    void importFile(const LogFile& file);

    ReportStore& store_;
    std::ostream& errors_;
    bool includeOpen_;
    ImportCounts counts_;
};

} // namespace Quorix
