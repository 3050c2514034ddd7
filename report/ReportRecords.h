#pragma once

#include "ReportStore.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Quorix {

// Which stored runs a report looks at: log times in [from, to), and exact host, application and
// user names; an empty or missing part takes all.
struct ReportFilter {
    std::optional<std::int64_t> from;
    std::optional<std::int64_t> to;
    std::string host;
    std::string application;
    std::string user;
};

// One record of a run: an application instance as the run saw it, what it decided, and the
// instance's processes and features.
struct InstanceRecord {
    std::int64_t id = 0;
    std::string host;
    std::int64_t time = 0;     // the run's log time, seconds since 1970
    std::int64_t interval = 0; // the run's interval in seconds
    std::string rule;
    std::string application;
    std::string user;
    std::string product;
    std::string type;
    std::string decision;
    std::optional<std::int64_t> triggered;
    std::optional<double> keyboard;
    std::optional<double> mouse;
    std::optional<double> cpu;
    std::optional<double> io;
    std::optional<double> weight;
    std::optional<std::int64_t> idleSeconds;
    std::optional<std::int64_t> priority;
    std::optional<std::int64_t> disable;
    std::optional<std::int64_t> method;
    std::vector<std::int64_t> pids;    // distinct, in the record's order
    std::vector<std::string> features; // distinct and not empty, in the record's order

    bool operator==(const InstanceRecord&) const = default;
};

struct ReportData {
    // Ordered by host, application, user, time and the record's place in its run, so that the
    // records of one user's application on one host follow each other in time.
    std::vector<InstanceRecord> records;
    // The latest run of each host that passes the filter's times, whether or not it saw anything.
    std::map<std::string, std::int64_t> lastRun;
};

// A run header without an interval counts as the monitor's default schedule.
constexpr std::int64_t defaultRunInterval = 300;

// Sums, differences and products of seconds that stop at the ends of the range instead of
// wrapping: log and idle times come from files any host may have written.
std::int64_t saturatedSum(std::int64_t a, std::int64_t b);
std::int64_t saturatedDifference(std::int64_t a, std::int64_t b);
std::int64_t saturatedProduct(std::int64_t a, std::int64_t b);

ReportData loadReportData(ReportStore& store, const ReportFilter& filter);

// The licences an instance holds: its features, at least one.
std::int64_t licencesOf(const InstanceRecord& record);

// The run decided to disable the instance and had it done: a log-only or inactive application's
// decision reclaims nothing.
bool isRecordedDisable(const InstanceRecord& record);
bool isRecordedDisable(const std::string& type, const std::optional<std::int64_t>& disable,
                       const std::optional<std::int64_t>& method);

// The seconds the record stands for with the instance running and idle: its idle time, at most
// the run's interval. Zero for a record that shows it used, disabled or not evaluated.
std::int64_t idleSecondsOf(const InstanceRecord& record);

// Whether the instance holds its licences as a running application in this record: anything but
// disabled (1), on IRQ (2) or found suspended (3).
bool holdsLicences(const InstanceRecord& record);

// The seconds from the disable at records[index] until the same user's application on the same
// host holds licences again (the instance resumed, or a new one started), or else until that
// host's last run. A second instance of the same user's application ends the span early: the
// figure errs low, never high.
std::int64_t reclaimedSecondsAfter(const ReportData& data, std::size_t index);

// The seconds from records[index] until the first later record of the same user's application
// on the same host, and later in time, for which back(its index) holds, or else until that
// host's last run. back sees the records in order.
std::int64_t secondsUntilBack(const ReportData& data, std::size_t index,
                              const std::function<bool(std::size_t)>& back);

// The same times counted once for each licence the instance holds.
std::int64_t idleLicenceSecondsOf(const InstanceRecord& record);
std::int64_t reclaimedLicenceSecondsAfter(const ReportData& data, std::size_t index);

} // namespace Quorix
