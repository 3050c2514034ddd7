/*
 * Checks the per-record figures the report derives from imported freeze logs. Logs are built as
 * text by run, written into a temporary folder, imported into a SQLite store and read back through
 * loadReportData. The tests compare idle, disable and reclaimed seconds, plain and weighted by
 * licences, with hand-worked values. They also cover a filtered load, which records count as
 * disables, and sums that must saturate rather than wrap.
 */
#include "ReportRecords.h"
#include "FreezeLogImport.h"
#include "SqliteStore.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>

using namespace Quorix;

namespace {

// 2024-03-05 09:00 UTC.
constexpr long long nine = 1709629200;

// One application's entry in a run, each field given as the text written into the log line; an
// empty idle leaves that field blank.
struct Record {
    std::string user;
    std::string pids; // "10 11": one row a pid, each with the features
    std::string features;
    std::string idle;
    std::string disable;
    std::string type;
};

// One run of host ws12 at nine + offset with its records.
std::string run(long long offset, const std::vector<Record>& records) {
    // The round follows the offset in five-minute steps: offset 300 gives round 2, and offset 1500
    // gives round 6.
    std::string text = "@log-time=" + std::to_string(nine + offset) +
                       "\r\n@primetime=1\r\n@log-version=1.1\r\n@log-interval=300\r\n@log-round=" +
                       std::to_string(offset / 300 + 1) +
                       "\r\n@host=ws12\r\n@os=linux\r\n@arch=amd64\r\n";
    for (const Record& record : records) {
        std::istringstream pids(record.pids);
        // Each pid is crossed with each feature, so alice's 10 11 with CAD SOLVE writes four
        // lines, which the importer gathers back into one record of two pids and two features.
        for (std::string pid; pids >> pid;) {
            std::istringstream features(record.features);
            for (std::string feature; features >> feature;)
                text += "cad:cad:" + record.user + ":" + pid + ":/opt/cad:flex:lic:" + feature +
                        ":1.5:1:0:0:0:0:90:" + record.idle + ":1:" + record.disable + ":" +
                        record.type + ":2\r\n";
        }
        // A blank line closes each record's group of lines.
        text += "\r\n";
    }
    return text;
}

// The store lives in the same temporary folder as the log and is read before the folder goes out
// of scope; any import message fails the calling test.
ReportData load(const std::string& log, const ReportFilter& filter = {}) {
    QuorixTest::TempDir logs;
    std::ofstream(logs / "freeze_ws12-20240305T9.data", std::ios::binary)
        << "Quorix Freeze Log\r\n\r\n" + log;
    SqliteStore store(logs / "freeze.sqlite");
    std::ostringstream errors;
    FreezeLogImporter importer(store, errors, false);
    importer.importFolder(logs.path());
    EXPECT_EQ(errors.str(), "");
    return loadReportData(store, filter);
}

} // namespace

TEST(ReportRecords, IdleAndReclaimedTimeOfEachUsersApplication) {
    // alice idles, is suspended, stays suspended a run and resumes; bob is suspended and never
    // comes back before the host's last run, which saw nothing.
    const std::string log = run(0, {{"alice", "10 11", "CAD SOLVE", "200", "0", "norm"},
                                    {"bob", "20", "CAD", "900", "0", "norm"}}) +
                            run(300, {{"alice", "10 11", "CAD SOLVE", "3600", "1", "norm"},
                                      {"bob", "20", "CAD", "1200", "2", "norm"}}) +
                            run(600, {{"alice", "10 11", "CAD SOLVE", "", "3", "susp"}}) +
                            run(900, {{"alice", "10 11", "CAD SOLVE", "0", "0", "norm"}}) +
                            run(1500, {});
    const ReportData data = load(log);
    // Four records for alice, one for each run she appears in, then two for bob; the empty last
    // run adds no record but still sets the host's last run.
    ASSERT_EQ(data.records.size(), 6u);
    const InstanceRecord& first = data.records[0];
    EXPECT_EQ(first.user, "alice");
    EXPECT_EQ(first.pids, (std::vector<std::int64_t>{10, 11}));
    EXPECT_EQ(first.features, (std::vector<std::string>{"CAD", "SOLVE"}));
    EXPECT_EQ(licencesOf(first), 2);
    EXPECT_EQ(data.lastRun.at("ws12"), nine + 1500);

    // Indices 0-3 are alice at offsets 0, 300, 600 and 900, and 4-5 are bob at 0 and 300. Bob's
    // 900 idle seconds count as 300, one interval, and a disable record counts no idle time.
    // Alice's disable at 300 reclaims until her return at 900, giving 600; bob's runs until the
    // host's last run at 1500, giving 1200. Licence figures are these times the feature count.
    const struct {
        std::size_t index;
        std::int64_t idle;
        bool disable;
        std::int64_t reclaimed;
        std::int64_t licences;
    } expected[] = {
        {0, 200, false, 0, 2}, {1, 0, true, 600, 2},  {2, 0, false, 0, 2},
        {3, 0, false, 0, 2},   {4, 300, false, 0, 1}, {5, 0, true, 1200, 1},
    };
    for (const auto& want : expected) {
        SCOPED_TRACE(want.index);
        const InstanceRecord& record = data.records[want.index];
        EXPECT_EQ(idleSecondsOf(record), want.idle);
        EXPECT_EQ(idleLicenceSecondsOf(record), want.idle * want.licences);
        EXPECT_EQ(isRecordedDisable(record), want.disable);
        // Reclaimed time is checked only for records that are disables.
        if (want.disable) {
            EXPECT_EQ(reclaimedSecondsAfter(data, want.index), want.reclaimed);
            EXPECT_EQ(reclaimedLicenceSecondsAfter(data, want.index),
                      want.reclaimed * want.licences);
        }
    }

    // The filter keeps only bob's record at nine + 300; its reclaimed time still runs to the
    // host's last run, which the filter does not cut short.
    ReportFilter bobAfterNine;
    bobAfterNine.user = "bob";
    bobAfterNine.from = nine + 1;
    const ReportData bob = load(log, bobAfterNine);
    ASSERT_EQ(bob.records.size(), 1u);
    EXPECT_EQ(bob.records[0].time, nine + 300);
    EXPECT_EQ(reclaimedSecondsAfter(bob, 0), 1200);
}

// Only a disable that was carried out reclaims anything: an inactive or log-only application's
// decision does not.
TEST(ReportRecords, WhichRecordsAreDisables) {
    // In these cases a record is a disable just when its type is norm, its disable is not zero and
    // its method is absent or neither 0 nor 1.
    const struct {
        const char* type;
        std::optional<std::int64_t> disable;
        std::optional<std::int64_t> method;
        bool isDisable;
    } cases[] = {
        {"norm", 1, 2, true},
        {"norm", 2, 100, true},
        {"norm", 1, std::nullopt, true},
        {"norm", 1, 0, false},
        {"norm", 1, 1, false},
        {"norm", 0, 2, false},
        {"susp", 3, std::nullopt, false},
        {"irq", 2, 2, false},
    };
    for (const auto& test : cases) {
        InstanceRecord record;
        record.type = test.type;
        record.disable = test.disable;
        record.method = test.method;
        SCOPED_TRACE(std::string(test.type) + " " + std::to_string(test.disable.value_or(-1)) +
                     " " + std::to_string(test.method.value_or(-1)));
        EXPECT_EQ(isRecordedDisable(record), test.isDisable);
    }
}

// Log times come from files any host may have written: licence-seconds stop at the largest value.
TEST(ReportRecords, LicenceSecondsOfFarApartTimesSaturate) {
    // The first case's span from the lowest time to a last run at the highest cannot be held in 64
    // bits. In the second, the span is highest / 2, and three licences make about one and a half
    // times the range.
    constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();
    const struct {
        const char* name;
        std::int64_t time;
        std::size_t licences;
    } cases[] = {
        {"a span longer than the range", std::numeric_limits<std::int64_t>::min(), 1},
        {"half the range times three licences", highest / 2 + 1, 3},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        ReportData data;
        InstanceRecord& record = data.records.emplace_back();
        record.host = "ws12";
        record.type = "norm";
        record.disable = 1;
        record.method = 2;
        record.time = test.time;
        // Distinct names F0, F1, F2 give the record one licence each.
        for (std::size_t i = 0; i < test.licences; ++i)
            record.features.push_back("F" + std::to_string(i));
        data.lastRun["ws12"] = highest;
        EXPECT_EQ(reclaimedLicenceSecondsAfter(data, 0), highest);
    }
}
