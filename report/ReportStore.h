#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace Quorix {

// A database's failure, with its own words.
class ReportStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A run's header. A run is the same run wherever it is read again: host, log time and round.
struct ReportRun {
    std::string source; // the log's folder and base name, to find the run an hour's file goes on
    std::string host;
    std::int64_t logTime = 0;
    std::int64_t round = 0;
    std::optional<std::int64_t> interval;
    std::optional<std::int64_t> primeTime;
    std::string version;
    std::string os;
    std::string arch;
};

// One committed record of a run: the application instance and what was decided for it. Its
// place is the hour's file ("YYYYMMDDTh") and its number among the run's records there.
struct ReportInstance {
    std::string part;
    std::int64_t record = 0;
    std::string rule;
    std::string application;
    std::string user;
    std::string licenseManager;
    std::string product;
    std::optional<std::int64_t> triggered;
    std::optional<double> keyboard;
    std::optional<double> mouse;
    std::optional<double> cpu;
    std::optional<double> io;
    std::optional<double> weight;
    std::optional<std::int64_t> idleSeconds;
    std::optional<std::int64_t> priority;
    std::optional<std::int64_t> disable;
    std::string type;
    std::optional<std::int64_t> method;
    std::string decision; // the record's trigger and decision texts, one a line
};

// One process and feature of an instance.
struct ReportRow {
    std::int64_t ordinal = 0;
    std::optional<std::int64_t> pid;
    std::string executable;
    std::string feature;
    std::string featureVersion;
};

// A value of a query's result, or of its parameters: SQL NULL, an integer, a real or a text. A
// store gives each result column in the type its database reports for it.
using ReportValue = std::variant<std::monostate, std::int64_t, double, std::string>;
using ReportRows = std::vector<std::vector<ReportValue>>;

// Where imported freeze logs go. Every call throws ReportStoreError on failure; the importer
// makes one transaction of each file.
class ReportStore {
public:
    virtual ~ReportStore() = default;

    virtual void begin() = 0;
    virtual void commit() = 0;
    virtual void rollback() = 0;

    // The run's id, and whether it was new.
    virtual std::pair<std::int64_t, bool> addRun(const ReportRun& run) = 0;
    // The latest run of the source that started in [from, to), for rows that went on into the
    // next hour's file.
    virtual std::optional<std::int64_t> latestRun(const std::string& source, std::int64_t from,
                                                  std::int64_t to) = 0;
    // The instance's id, or nothing when the run already has it.
    virtual std::optional<std::int64_t> addInstance(std::int64_t runId,
                                                    const ReportInstance& instance) = 0;
    virtual void addRow(std::int64_t instanceId, const ReportRow& row) = 0;

    // The rows of a read-only query written in the SQL that SQLite and PostgreSQL share, with
    // "?" for each parameter in order.
    virtual ReportRows select(const std::string& sql,
                              const std::vector<ReportValue>& parameters) = 0;
};

} // namespace Quorix
