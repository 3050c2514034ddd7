/*
 * Folds loaded records into a report's figures in one pass, using the record helpers for each
 * record's idle and reclaimed licence-seconds. It totals them by application and by local week,
 * spreads idle time over local hours and weekdays, ranks users and hosts, and lists the disables
 * by time. localtime_r and mktime fix every local date, so the machine's TZ decides them.
 */
#include "ReportSummary.h"

#include <algorithm>
#include <ctime>

namespace Quorix {

namespace {

std::tm localTimeOf(std::int64_t time) {
    const std::time_t seconds = static_cast<std::time_t>(time);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    return local;
}

int mondayFirst(const std::tm& local) {
    // tm_wday counts from Sunday as 0, so Sunday gives (0+6)%7 = 6 and Monday gives (1+6)%7 = 0.
    return (local.tm_wday + 6) % 7;
}

IdleRank ranked(const std::map<std::string, std::int64_t>& idle) {
    // The map gives names in sorted order, and the stable sort on descending seconds keeps that
    // order among ties, so equal totals stay ordered by name.
    IdleRank rank(idle.begin(), idle.end());
    std::stable_sort(rank.begin(), rank.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    return rank;
}

} // namespace

std::string localWeekOf(std::int64_t time) {
    std::tm monday = localTimeOf(time);
    // The day may drop below 1, and mktime then normalizes it into the month before: a Wednesday
    // the 2nd becomes day 0, the last day of the previous month.
    monday.tm_mday -= mondayFirst(monday);
    // Noon keeps a daylight-saving change from moving the date.
    monday.tm_hour = 12;
    monday.tm_min = monday.tm_sec = 0;
    monday.tm_isdst = -1;
    std::mktime(&monday);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &monday);
    return date;
}

ReportSummary summarize(const ReportData& data) {
    ReportSummary summary;
    std::map<std::string, std::int64_t> users;
    std::map<std::string, std::int64_t> hosts;
    std::vector<std::pair<std::size_t, std::int64_t>> disables;
    for (std::size_t i = 0; i < data.records.size(); ++i) {
        const InstanceRecord& record = data.records[i];
        LicenceTime& application = summary.applications[record.application];
        LicenceTime& week = summary.weeks[localWeekOf(record.time)];
        // Totals saturate: times in planted logs may lie.
        const auto add = [](std::int64_t& total, std::int64_t seconds) {
            total = saturatedSum(total, seconds);
        };
        if (const std::int64_t idle = idleLicenceSecondsOf(record); idle > 0) {
            add(application.idle, idle);
            add(week.idle, idle);
            const std::tm local = localTimeOf(record.time);
            add(summary.idleByHour[local.tm_hour], idle);
            add(summary.idleByWeekday[mondayFirst(local)], idle);
            add(users[record.user], idle);
            add(hosts[record.host], idle);
        }
        if (isRecordedDisable(record)) {
            const std::int64_t reclaimed = reclaimedLicenceSecondsAfter(data, i);
            add(application.reclaimed, reclaimed);
            add(week.reclaimed, reclaimed);
            ++application.disables;
            ++week.disables;
            disables.emplace_back(i, reclaimed);
        }
    }
    // The records run by host, application and user before time, so the disables need their own
    // sort by time; being stable, it keeps record order for disables at the same second.
    std::stable_sort(disables.begin(), disables.end(), [&](const auto& a, const auto& b) {
        return data.records[a.first].time < data.records[b.first].time;
    });
    for (const auto& [index, reclaimed] : disables) {
        summary.disables.push_back(index);
        summary.reclaimedTime.push_back(reclaimed);
    }
    summary.users = ranked(users);
    summary.hosts = ranked(hosts);
    return summary;
}

} // namespace Quorix
