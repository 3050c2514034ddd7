/*
 * Loads filtered report records from any ReportStore and derives licence and time figures from
 * them. loadReportData runs three queries. The first joins instances to runs, sorted so each host,
 * application and user sequence runs in time order. The second brings their process rows, attached
 * by id with duplicates dropped, and the third gives each host's latest run time within the
 * period. secondsUntilBack depends on that order and walks forward only while host, application
 * and user match. Saturating arithmetic keeps the products and differences from overflowing.
 */
#include "ReportRecords.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace Quorix {

namespace {

// The WHERE clause of a filter over "runs r" and "instances i", and its parameters.
std::string whereOf(const ReportFilter& filter, std::vector<ReportValue>& parameters) {
    // "1 = 1" lets every condition begin with AND. Parameters are pushed in the same order as
    // their placeholders.
    std::string where = " WHERE 1 = 1";
    if (filter.from) {
        where += " AND r.log_time >= ?";
        parameters.emplace_back(*filter.from);
    }
    if (filter.to) {
        where += " AND r.log_time < ?";
        parameters.emplace_back(*filter.to);
    }
    const std::pair<const char*, const std::string&> names[] = {
        {" AND r.host = ?", filter.host},
        {" AND i.application = ?", filter.application},
        {" AND i.user_name = ?", filter.user},
    };
    for (const auto& [condition, value] : names)
        if (!value.empty()) {
            where += condition;
            parameters.emplace_back(value);
        }
    return where;
}

// Converts an integer or a real; text or NULL gives nothing.
template <typename Number> std::optional<Number> numberOf(const ReportValue& value) {
    if (const auto* integer = std::get_if<std::int64_t>(&value))
        return static_cast<Number>(*integer);
    if (const auto* real = std::get_if<double>(&value))
        return static_cast<Number>(*real);
    return std::nullopt;
}

std::string textOf(const ReportValue& value) {
    const auto* text = std::get_if<std::string>(&value);
    return text ? *text : std::string();
}

// Column positions follow the first SELECT of loadReportData.
InstanceRecord recordOf(const std::vector<ReportValue>& row) {
    InstanceRecord record;
    record.id = numberOf<std::int64_t>(row[0]).value_or(0);
    record.host = textOf(row[1]);
    record.time = numberOf<std::int64_t>(row[2]).value_or(0);
    // A missing or non-positive interval, such as 0, becomes defaultRunInterval. This keeps the
    // upper bound of the clamp in idleSecondsOf positive.
    record.interval = numberOf<std::int64_t>(row[3]).value_or(defaultRunInterval);
    if (record.interval <= 0)
        record.interval = defaultRunInterval;
    record.rule = textOf(row[4]);
    record.application = textOf(row[5]);
    record.user = textOf(row[6]);
    record.product = textOf(row[7]);
    record.type = textOf(row[8]);
    record.decision = textOf(row[9]);
    record.triggered = numberOf<std::int64_t>(row[10]);
    record.keyboard = numberOf<double>(row[11]);
    record.mouse = numberOf<double>(row[12]);
    record.cpu = numberOf<double>(row[13]);
    record.io = numberOf<double>(row[14]);
    record.weight = numberOf<double>(row[15]);
    record.idleSeconds = numberOf<std::int64_t>(row[16]);
    record.priority = numberOf<std::int64_t>(row[17]);
    record.disable = numberOf<std::int64_t>(row[18]);
    record.method = numberOf<std::int64_t>(row[19]);
    return record;
}

// A record of a planted log may hold a million rows: a set, not the list, is searched.
template <typename Value>
void addDistinct(std::vector<Value>& values, std::unordered_set<Value>& seen, const Value& value) {
    if (seen.insert(value).second)
        values.push_back(value);
}

constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();

} // namespace

// a + b can overflow upward only when b is positive, so that sign picks the bound.
std::int64_t saturatedSum(std::int64_t a, std::int64_t b) {
    std::int64_t result = 0;
    if (__builtin_add_overflow(a, b, &result))
        return b > 0 ? highest : lowest;
    return result;
}

// a - b can overflow upward only when b is negative.
std::int64_t saturatedDifference(std::int64_t a, std::int64_t b) {
    std::int64_t result = 0;
    if (__builtin_sub_overflow(a, b, &result))
        return b < 0 ? highest : lowest;
    return result;
}

// Operands of the same sign overflow toward the maximum, and mixed signs overflow toward the
// minimum.
std::int64_t saturatedProduct(std::int64_t a, std::int64_t b) {
    std::int64_t result = 0;
    if (__builtin_mul_overflow(a, b, &result))
        return (a < 0) == (b < 0) ? highest : lowest;
    return result;
}

ReportData loadReportData(ReportStore& store, const ReportFilter& filter) {
    ReportData data;
    std::vector<ReportValue> parameters;
    const std::string where = whereOf(filter, parameters);
    for (const auto& row : store.select(
             "SELECT i.id, r.host, r.log_time, r.interval_seconds, i.rule, i.application,"
             " i.user_name, i.product, i.record_type, i.decision, i.triggered, i.keyboard,"
             " i.mouse, i.cpu, i.io, i.weight, i.idle_seconds, i.priority, i.disable_state,"
             " i.method FROM instances i JOIN runs r ON r.id = i.run_id" +
                 where +
                 // ids follow the files' order, so a run that crossed an hour stays in order
                 " ORDER BY r.host, i.application, i.user_name, r.log_time, r.log_round, i.id",
             parameters))
        data.records.push_back(recordOf(row));

    // Maps each instance id to its index in records, so process rows can be attached.
    std::unordered_map<std::int64_t, std::size_t> byId;
    for (std::size_t i = 0; i < data.records.size(); ++i)
        byId.emplace(data.records[i].id, i);
    // The rows come by instance: the sets hold the current one's.
    std::int64_t current = 0;
    std::unordered_set<std::int64_t> seenPids;
    std::unordered_set<std::string> seenFeatures;
    for (const auto& row : store.select("SELECT p.instance_id, p.pid, p.feature FROM processes p"
                                        " JOIN instances i ON i.id = p.instance_id JOIN runs r ON"
                                        " r.id = i.run_id" +
                                            where + " ORDER BY p.instance_id, p.ordinal",
                                        parameters)) {
        const auto found = byId.find(numberOf<std::int64_t>(row[0]).value_or(0));
        // A process row whose instance is not among the loaded records is skipped.
        if (found == byId.end())
            continue;
        InstanceRecord& record = data.records[found->second];
        if (record.id != current) {
            current = record.id;
            seenPids.clear();
            seenFeatures.clear();
        }
        if (const auto pid = numberOf<std::int64_t>(row[1]))
            addDistinct(record.pids, seenPids, *pid);
        if (const std::string feature = textOf(row[2]); !feature.empty())
            addDistinct(record.features, seenFeatures, feature);
    }

    // This query reads runs alone, so only the period applies; lastRun may also hold hosts that
    // the host filter excluded.
    std::vector<ReportValue> timeParameters;
    std::string timeWhere = " WHERE 1 = 1";
    if (filter.from) {
        timeWhere += " AND log_time >= ?";
        timeParameters.emplace_back(*filter.from);
    }
    if (filter.to) {
        timeWhere += " AND log_time < ?";
        timeParameters.emplace_back(*filter.to);
    }
    for (const auto& row : store.select(
             "SELECT host, MAX(log_time) FROM runs" + timeWhere + " GROUP BY host", timeParameters))
        data.lastRun[textOf(row[0])] = numberOf<std::int64_t>(row[1]).value_or(0);
    return data;
}

// An instance with no features still counts as one licence.
std::int64_t licencesOf(const InstanceRecord& record) {
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(record.features.size()));
}

bool isRecordedDisable(const InstanceRecord& record) {
    return isRecordedDisable(record.type, record.disable, record.method);
}

// For example, type "norm", disable 2 and method 3 give true. A missing method becomes -1, which
// matches neither excluded code.
bool isRecordedDisable(const std::string& type, const std::optional<std::int64_t>& disable,
                       const std::optional<std::int64_t>& method) {
    // The freeze log's method codes of an inactive and a log-only application.
    constexpr std::int64_t inactive = 0, logOnly = 1;
    return type == "norm" && disable && (*disable == 1 || *disable == 2) &&
           method.value_or(-1) != inactive && method.value_or(-1) != logOnly;
}

// Idle time counts only for a "norm" record that is not disabled, clamped to 0 through interval.
// For example, an idle time of 900 with an interval of 600 gives 600.
std::int64_t idleSecondsOf(const InstanceRecord& record) {
    if (record.type != "norm" || !record.idleSeconds || record.disable.value_or(0) != 0)
        return 0;
    return std::clamp<std::int64_t>(*record.idleSeconds, 0, record.interval);
}

// Disable states 1 to 3 release licences; any other state, or none, holds them.
bool holdsLicences(const InstanceRecord& record) {
    const std::int64_t disable = record.disable.value_or(0);
    return disable != 1 && disable != 2 && disable != 3;
}

std::int64_t reclaimedSecondsAfter(const ReportData& data, std::size_t index) {
    return secondsUntilBack(data, index,
                            [&](std::size_t later) { return holdsLicences(data.records[later]); });
}

// The default end is the later of the record's time and its host's last run. Scanning stops at the
// first record of another host, application or user, which the load's ordering makes contiguous.
// The first later-timed record that back accepts sets the end. For example, a record at 1000
// followed by one at 1600 that holds licences gives 600; with no such record and a last run at
// 3000, it gives 2000.
std::int64_t secondsUntilBack(const ReportData& data, std::size_t index,
                              const std::function<bool(std::size_t)>& back) {
    const InstanceRecord& from = data.records[index];
    std::int64_t end = from.time;
    if (const auto last = data.lastRun.find(from.host); last != data.lastRun.end())
        end = std::max(end, last->second);
    for (std::size_t i = index + 1; i < data.records.size(); ++i) {
        const InstanceRecord& later = data.records[i];
        if (later.host != from.host || later.application != from.application ||
            later.user != from.user)
            break;
        // A record with the same time does not end the span.
        if (later.time > from.time && back(i)) {
            end = later.time;
            break;
        }
    }
    return saturatedDifference(end, from.time);
}

// For example, 600 idle seconds times 3 features gives 1800.
std::int64_t idleLicenceSecondsOf(const InstanceRecord& record) {
    return saturatedProduct(idleSecondsOf(record), licencesOf(record));
}

std::int64_t reclaimedLicenceSecondsAfter(const ReportData& data, std::size_t index) {
    return saturatedProduct(reclaimedSecondsAfter(data, index), licencesOf(data.records[index]));
}

} // namespace Quorix
