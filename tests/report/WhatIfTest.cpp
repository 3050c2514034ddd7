/*
 * Tests the what-if replay, which reruns a rules set over recorded instance records and compares
 * the disables it would make with those the recording holds. Hand-made records from recordOf and
 * rules from rulesWith check timing, priority, method, span ends and saturation. MonitorReplay
 * drives the analyser through the fixture, respaces its log times, imports them and replays under
 * the same and a halved time-out. Other tests run the report program through the shell and check
 * its exit codes, text and escaping.
 */
#include "WhatIf.h"
#include "FreezeLogImport.h"
#include "SqliteStore.h"

#include "Time/DateTime.h"
#include "Torvane/RulesReader.h"

#include "support/AnalyzerFixture.h"
#include "support/RecordingLogger.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <sys/wait.h>

using namespace Quorix;

namespace {

// 2024-03-05 09:00 UTC.
constexpr std::int64_t nine = 1709629200;

// One record of alice's cad (pid 10, one licence) on ws12, nine + time.
struct Row {
    std::int64_t time;
    std::string type; // "norm" or "susp"
    double keyboard;
    // Left empty, the record's idleSeconds stays unset.
    std::optional<std::int64_t> idle;
    // Scales the time-out in the replay: the cases show 0 halving it and 2 doubling it.
    std::int64_t priority;
    std::int64_t disable;
};

InstanceRecord recordOf(const Row& row) {
    InstanceRecord record;
    record.host = "ws12";
    record.time = nine + row.time;
    record.interval = 300;
    record.application = "cad";
    record.user = "alice";
    record.type = row.type;
    record.pids = {10};
    record.features = {"CAD"};
    record.disable = row.disable;
    // Only norm rows carry activity, idle, priority and method; a susp row leaves them unset.
    if (row.type == "norm") {
        record.triggered = 1;
        record.keyboard = row.keyboard;
        record.mouse = record.cpu = record.io = 0;
        record.idleSeconds = row.idle;
        record.priority = row.priority;
        // With a non-zero disable, method 2 makes the row a recorded disable under
        // isRecordedDisable.
        record.method = 2;
    }
    return record;
}

// Weight 40 from the mouse, 40 more from a keyboard use not above keyboardThreshold; 50 to pass.
RulesSet rulesWith(double keyboardThreshold, int timeout, ApplicationMethod method) {
    // Mouse use is 0 in every norm row, never above its threshold 0, so each row gets 40. Keyboard
    // 2 under threshold 3 adds 40, making 80, which passes 50; keyboard 5 stays at 40 and counts
    // as use.
    RulesSet rules;
    rules.global.disableThreshold = 50;
    Application& cad = rules.applications["cad"];
    cad.handle = "cad";
    cad.timeoutSeconds = timeout;
    cad.method = method;
    cad.activityCriteria[ACTIVITY_KEYBOARD] = {keyboardThreshold, 40};
    cad.activityCriteria[ACTIVITY_MOUSE] = {0, 40};
    return rules;
}

// Reduces replayed disables to their record indices so that cases compare them as plain vectors.
std::vector<std::size_t> indicesOf(const std::vector<ReplayedDisable>& disables) {
    std::vector<std::size_t> indices;
    for (const auto& disable : disables)
        indices.push_back(disable.index);
    return indices;
}

TEST(WhatIfReplay, HandMadeRecordings) {
    // disables is every replayed disable, additional the ones the recording lacks, dropped the
    // recorded ones the replay would not make, and licenceSeconds the replay's total for cad.
    // First case: keyboard 2 counts as idle, and the clock starts at the first log time. It
    // reaches 600 at index 2 and disables there; keyboard 5 at 900 ends the span after 300
    // seconds.
    const struct {
        const char* name;
        std::vector<Row> rows;
        RulesSet rules;
        std::vector<std::size_t> disables;
        std::vector<std::size_t> additional;
        std::vector<std::size_t> dropped;
        std::int64_t licenceSeconds;
    } cases[] = {
        {"a higher keyboard threshold weighs light use as idle; the clock runs with the log times",
         {{0, "norm", 2, {}, 1, 0},
          {300, "norm", 2, {}, 1, 0},
          {600, "norm", 2, {}, 1, 0},
          {900, "norm", 5, {}, 1, 0}},
         rulesWith(3, 600, METHOD_SUSPEND),
         {2},
         {2},
         {},
         300},
        {"use the new criteria see keeps an instance the recording disabled",
         {{0, "norm", 2, 4000, 1, 1}, {300, "susp", 0, {}, 1, 3}, {600, "norm", 0, 100, 1, 0}},
         rulesWith(0, 3600, METHOD_SUSPEND),
         {},
         {},
         {0},
         0},
        {"low priority halves the time-out",
         {{0, "norm", 0, 1900, 0, 0}},
         rulesWith(0, 3600, METHOD_SUSPEND),
         {0},
         {0},
         {},
         1800},
        {"high priority doubles it",
         {{0, "norm", 0, 5000, 2, 1}, {300, "norm", 0, 5300, 2, 0}},
         rulesWith(0, 3600, METHOD_SUSPEND),
         {},
         {},
         {0},
         0},
        {"a log-only method disables nothing",
         {{0, "norm", 0, 4000, 1, 1}},
         rulesWith(0, 3600, METHOD_LOG),
         {},
         {},
         {0},
         0},
        {"the suspended records after a real disable count as idle",
         {{0, "norm", 0, 4000, 1, 1},
          {300, "susp", 0, {}, 1, 3},
          {600, "susp", 0, {}, 1, 3},
          {900, "susp", 0, {}, 1, 3},
          {1200, "susp", 0, {}, 1, 3},
          {1500, "norm", 0, 200, 1, 0},
          {1800, "norm", 0, 500, 1, 0}},
         rulesWith(0, 5000, METHOD_SUSPEND),
         {4},
         {4},
         {0},
         300},
        {"the replay's idle clock runs on through a real disable it would not make",
         {{0, "norm", 0, 4000, 1, 1}, {300, "susp", 0, {}, 1, 3}, {600, "norm", 0, 100, 1, 0}},
         rulesWith(0, 4500, METHOD_SUSPEND),
         {2},
         {2},
         {0},
         1200},
        {"disables the recording made, twice: the second after the instance came back",
         {{0, "norm", 0, 4000, 1, 1},
          {300, "susp", 0, {}, 1, 3},
          {600, "norm", 0, 100, 1, 0},
          {900, "norm", 0, 3650, 1, 1}},
         rulesWith(0, 3600, METHOD_SUSPEND),
         {0, 3},
         {},
         {},
         600 + 900},
        {"an earlier disable lasts until the instance holds licences after the real one",
         {{0, "norm", 0, 2000, 1, 0},
          {300, "norm", 0, 2300, 1, 0},
          {600, "norm", 0, 4000, 1, 1},
          {900, "susp", 0, {}, 1, 3},
          {1200, "norm", 0, 100, 1, 0}},
         rulesWith(0, 1800, METHOD_SUSPEND),
         {0},
         {0},
         {2},
         1200},
    };
    // Priority 0 halves 3600 to 1800, so idle 1900 disables at once and runs to the last run,
    // giving 1800. In the suspended case the clock reads 4000 + 900 = 4900 at index 3 and 5200 at
    // index 4, past 5000, and the return at 1500 ends it after 300. The last case disables at 0
    // with idle 2000 over 1800, holds through the real disable at 600 and ends at the return at
    // 1200.
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        ReportData data;
        for (const Row& row : test.rows)
            data.records.push_back(recordOf(row));
        // Spans still open at the end stop at the host's last run, nine + 1800. Under the
        // recording's own rules, disables at 0 and 900 reclaim 600 up to the return at 600 and 900
        // up to this last run.
        data.lastRun["ws12"] = nine + 1800;
        // The callback's string argument is ignored, so every record is replayed under the case's
        // rules.
        const WhatIfOutcome outcome = replayUnderRules(
            data, [&](const std::string&) -> const RulesSet& { return test.rules; });
        EXPECT_EQ(indicesOf(outcome.disables), test.disables);
        EXPECT_EQ(indicesOf(outcome.additional), test.additional);
        EXPECT_EQ(outcome.dropped, test.dropped);
        EXPECT_EQ(outcome.applications.at("cad").replayedLicenceSeconds, test.licenceSeconds);
        // cad is in every case's rules, so no application is reported unknown.
        EXPECT_TRUE(outcome.unknownApplications.empty());
    }
}

TEST(WhatIfReplay, ApplicationTheRulesLackKeepsItsRecordedDisables) {
    // Empty rules know no cad, so its one recorded disable at 0 is kept as is. With two features,
    // lasting until the return at 600, it counts 600 × 2 = 1200 licence-seconds, both recorded and
    // replayed.
    ReportData data;
    data.records = {recordOf({0, "norm", 0, 4000, 1, 1}), recordOf({300, "susp", 0, {}, 1, 3}),
                    recordOf({600, "norm", 0, 0, 1, 0})};
    data.records[0].features = {"CAD", "SOLVE"};
    const RulesSet none;
    const WhatIfOutcome outcome =
        replayUnderRules(data, [&](const std::string&) -> const RulesSet& { return none; });
    const ApplicationOutcome& cad = outcome.applications.at("cad");
    EXPECT_EQ(cad.recordedDisables, 1u);
    EXPECT_EQ(cad.replayedDisables, 1u);
    EXPECT_EQ(cad.recordedLicenceSeconds, 1200);
    EXPECT_EQ(cad.replayedLicenceSeconds, 1200);
    EXPECT_EQ(outcome.unknownApplications, std::set<std::string>{"cad"});
    EXPECT_TRUE(outcome.additional.empty());
    EXPECT_TRUE(outcome.dropped.empty());
}

// An additional disable ends, like a recorded one, where another instance of the same user's
// application holds licences: its span must not overlap that instance's own.
TEST(WhatIfReplay, AnotherInstanceHoldingLicencesEndsAnAdditionalDisable) {
    const RulesSet rules = rulesWith(0, 3600, METHOD_SUSPEND);
    const struct {
        const char* name;
        std::vector<std::pair<Row, std::vector<std::int64_t>>> rows;
        std::vector<std::size_t> additional;
        std::int64_t licenceSeconds;
    } cases[] = {
        {"a process joins the instance, which later idles again",
         {{{0, "norm", 0, 4000, 1, 0}, {10}},
          {{300, "norm", 0, 0, 1, 0}, {10, 11}},
          {{4200, "norm", 0, 3900, 1, 0}, {10, 11}}},
         {0, 2},
         300 + 1800},
        {"a second instance runs beside it",
         {{{0, "norm", 0, 4000, 1, 0}, {10}},
          {{0, "norm", 0, 100, 1, 0}, {20}},
          {{600, "norm", 0, 700, 1, 0}, {20}}},
         {0},
         600},
        {"the same instance alone idles on to the last run",
         {{{0, "norm", 0, 4000, 1, 0}, {10}}, {{600, "norm", 0, 4600, 1, 0}, {10}}},
         {0},
         6000},
    };
    // First case: idle 4000 disables at 0, and the record at 300 with pids 10 and 11 ends it,
    // giving 300; idle 3900 at 4200 disables again until the last run at 6000, giving 1800. Second
    // case: pid 20's record at the same time 0 does not end the span, but its record at 600 does,
    // giving 600. Third case: the span reaches the last run, giving 6000.
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        ReportData data;
        for (const auto& [row, pids] : test.rows) {
            data.records.push_back(recordOf(row));
            // Replaces recordOf's default pid list, which holds only 10.
            data.records.back().pids = pids;
        }
        data.lastRun["ws12"] = nine + 6000;
        const WhatIfOutcome outcome =
            replayUnderRules(data, [&](const std::string&) -> const RulesSet& { return rules; });
        EXPECT_EQ(indicesOf(outcome.additional), test.additional);
        EXPECT_EQ(outcome.applications.at("cad").replayedLicenceSeconds, test.licenceSeconds);
    }
}

// Log times come from files any host may have written: no figure may wrap below what it sums.
TEST(WhatIfReplay, FarApartTimesSaturateTheFigures) {
    // Each case sets the last run at the highest time. A span from the lowest time cannot be held
    // in 64 bits. Three licences over half the range overflow when multiplied, and spans from 0
    // and 1 each fit but their sum does not.
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();
    const RulesSet none;
    const RulesSet same = rulesWith(0, 3600, METHOD_SUSPEND);
    const struct {
        const char* name;
        std::vector<std::int64_t> disableTimes;
        std::int64_t disable; // 1 recorded, 0 for the replay's own
        std::size_t licences;
        // none keeps recorded disables as they are; same replays an idle of 4000, past 3600, as a
        // disable of its own.
        const RulesSet& rules;
    } cases[] = {
        {"a recorded disable at the earliest time", {lowest}, 1, 1, none},
        {"a replayed disable at the earliest time", {lowest}, 0, 1, same},
        {"many licences for half the range", {highest / 2 + 1}, 1, 3, none},
        {"two spans that each fit", {0, 1}, 1, 1, none},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        ReportData data;
        for (const std::int64_t time : test.disableTimes) {
            data.records.push_back(recordOf({0, "norm", 0, 4000, 1, test.disable}));
            data.records.back().time = time;
            // Names CAD0, CAD1 and so on give one distinct feature for each licence.
            data.records.back().features.resize(test.licences, "CAD");
            for (std::size_t i = 0; i < test.licences; ++i)
                data.records.back().features[i] += std::to_string(i);
        }
        data.lastRun["ws12"] = highest;
        const WhatIfOutcome outcome = replayUnderRules(
            data, [&](const std::string&) -> const RulesSet& { return test.rules; });
        const ApplicationOutcome& cad = outcome.applications.at("cad");
        EXPECT_EQ(cad.replayedLicenceSeconds, highest);
        // Only cases with a recorded disable have recorded licence-seconds to saturate.
        EXPECT_EQ(cad.recordedLicenceSeconds, test.disable ? highest : 0);
    }
}

// The report program's standard output and error together.
std::string output(const std::string& arguments, const std::string& file, int& exitCode) {
    // arguments and file are pasted into a shell command line as they are, with both streams sent
    // to the file, so shell word splitting applies to them.
    const int status =
        std::system((std::string(REPORT_BINARY) + " " + arguments + " >" + file + " 2>&1").c_str());
    // A program that did not exit normally, such as one ended by a signal, reports -1.
    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The monitor's own runs of one cad instance, five minutes apart, its idle times planted.
class MonitorReplay : public QuorixTest::AnalyzerFixture {
protected:
    // One cad application at /opt/cad with the given time-out, the suspend method and the same
    // keyboard and mouse weights as rulesWith, plus a rules entry naming cad with hour>=0.
    static std::string rules(int timeout) {
        return "BEGINglobal\ndisable-threshold: 50\nEND\nBEGINapplications\nhandle=cad\n"
               "exe=/opt/cad\ntimeout=" +
               std::to_string(timeout) +
               "\nmethod=suspend\nkeyboard=0 40\nmouse=0 40\n-\nEND\n"
               "BEGINrules\n1, cad, hour>=0\nEND\n";
    }

    // Each run's log time moved on by five minutes a round, as if the runs were that far apart.
    void spaceTheRuns() {
        // Group 1 takes the logged time, group 3 takes the round from the nearest @log-round line
        // after it, and group 2 is all the text between, written back unchanged.
        const std::regex header("@log-time=(\\d+)(\r\n(?:[^@\r\n][^\r\n]*\r\n)*(?:@[^\r\n]*\r\n)"
                                "*?@log-round=(\\d+))");
        // Only the analyser's freeze_test files are rewritten; each is read whole, rebuilt and
        // written back in place.
        for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
            if (!entry.path().filename().string().starts_with("freeze_test"))
                continue;
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string text((std::istreambuf_iterator<char>(in)), {});
            std::string spaced;
            auto from = text.cbegin();
            for (std::sregex_iterator at(text.begin(), text.end(), header), end; at != end; ++at) {
                const auto& match = *at;
                spaced.append(from, match[0].first);
                // Round r moves forward by 300 × (r - 1): round 1 keeps its time, and round 5
                // gains 1200 seconds.
                spaced += "@log-time=" +
                          std::to_string(std::stoll(match[1]) + 300 * (std::stoll(match[3]) - 1)) +
                          match[2].str();
                from = match[0].second;
            }
            // Text after the last header is kept as it was.
            spaced.append(from, text.cend());
            std::ofstream(entry.path(), std::ios::binary) << spaced;
        }
    }

    // Parses a rules file for a host described by the four strings, and fails the test if reading
    // does not succeed or message 14 is logged.
    RulesSet read(const std::string& path) {
        RulesSet set;
        // Trigger names are set before reading, and the reader's messages go to a recording logger
        // so that they can be checked.
        set.triggerNames = buildTriggerNames();
        QuorixTest::RecordingLogger messages;
        LoggerUnit log(messages.logger, 25);
        EXPECT_EQ(RulesReader(path, {"ws", "linux", "amd64", "root"}, log, set).read(),
                  RulesReader::READ);
        EXPECT_FALSE(messages.messenger->hasMessage(14));
        return set;
    }
};

TEST_F(MonitorReplay, SameRulesReproduceEveryDecisionAndAShorterTimeOutReclaimsMore) {
    start(rules(3600));
    process(120, "/opt/cad", "root");
    const struct {
        std::optional<int> idle; // planted before the run
        ActivitySample sample;
    } runs[] = {
        {600, {}},
        {1800, {}},
        {{}, {0, SAMPLE_OK, 0, 3, 0, 0}}, // used: weight 40
        {2400, {}},
        {4000, {}},                       // disabled
        {{}, {}},                         // still suspended
        {{}, {0, SAMPLE_OK, 0, 5, 0, 0}}, // back
        {300, {}},
    };
    for (const auto& run : runs) {
        // Each run's sample replaces the last one, with its status forced to SAMPLE_OK even when
        // the table gives an empty sample.
        samples[120] = run.sample;
        samples[120].status = SAMPLE_OK;
        if (run.idle)
            analyzer.status().table()[120] = {STATE_ACTIVE, DateTime().seconds() - *run.idle};
        ASSERT_EQ(analyzer.run(300), 1);
    }
    // Only the 4000-second run reaches the 3600 time-out, so the Disabler is launched once.
    ASSERT_EQ(launches.size(), 1u);
    // The runs happened moments apart; respacing puts the records five minutes apart, so the
    // time-based figures below hold.
    spaceTheRuns();

    SqliteStore store(folder / "freeze.sqlite");
    std::ostringstream errors;
    FreezeLogImporter importer(store, errors, true);
    importer.importFolder(folder.path());
    ASSERT_EQ(errors.str(), "");
    const ReportData data = loadReportData(store, {});
    // One record for each run, the suspended run included.
    ASSERT_EQ(data.records.size(), 8u);

    const RulesSet same = read(folder / "torvane.rules");
    const WhatIfOutcome replayed =
        replayUnderRules(data, [&](const std::string&) -> const RulesSet& { return same; });
    std::vector<std::size_t> recorded;
    for (std::size_t i = 0; i < data.records.size(); ++i)
        if (isRecordedDisable(data.records[i]))
            recorded.push_back(i);
    // The recording's only disable is the fifth run, with idle 4000.
    ASSERT_EQ(recorded, std::vector<std::size_t>{4});
    EXPECT_EQ(indicesOf(replayed.disables), recorded);
    // The replay reaches the same idle time the analyser logged for that run.
    EXPECT_EQ(replayed.disables[0].idleSeconds, data.records[4].idleSeconds);
    EXPECT_TRUE(replayed.additional.empty());
    EXPECT_TRUE(replayed.dropped.empty());
    const ApplicationOutcome& cad = replayed.applications.at("cad");
    // 900 matches the disable at + 1200 lasting until record 7 at + 2100.
    EXPECT_EQ(cad.recordedLicenceSeconds, 900);
    EXPECT_EQ(cad.replayedLicenceSeconds, cad.recordedLicenceSeconds);
    EXPECT_EQ(cad.replayedDisables, cad.recordedDisables);

    // Half the time-out: the second and fourth runs disable, until the use of the third and the
    // instance's return after the real disable; that disable falls inside the second span.
    std::ofstream(folder / "half.rules") << rules(1800);
    const RulesSet half = read(folder / "half.rules");
    const WhatIfOutcome shorter =
        replayUnderRules(data, [&](const std::string&) -> const RulesSet& { return half; });
    // With 1800, the idle of 1800 at record 1 and of 2400 at record 3 reach the time-out. Record
    // 4's real disable falls inside the second span and is dropped. The spans give 300, from + 300
    // to the use at + 600, and 1200, from + 900 to + 2100.
    EXPECT_EQ(indicesOf(shorter.additional), (std::vector<std::size_t>{1, 3}));
    EXPECT_EQ(indicesOf(shorter.disables), (std::vector<std::size_t>{1, 3}));
    EXPECT_EQ(shorter.dropped, std::vector<std::size_t>{4});
    EXPECT_EQ(shorter.applications.at("cad").replayedLicenceSeconds, 300 + 1200);

    int exitCode = -1;
    const std::string text =
        output("whatif " + (folder / "half.rules") + " --db " + (folder / "freeze.sqlite"),
               folder / "whatif.txt", exitCode);
    EXPECT_EQ(exitCode, 0) << text;
    // One recorded disable of 900 licence-seconds and two replayed of 1500, matching 900 / 3600 =
    // 0.25 and 1500 / 3600 ≈ 0.42.
    EXPECT_TRUE(std::regex_search(text, std::regex("\ncad +1 +0\\.25 +2 +0\\.42\n"))) << text;
    EXPECT_NE(text.find("Additional disables: 2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Recorded disables the rules would not make: 1\n"), std::string::npos)
        << text;
}

// The program's exit codes and what it tells, on a log whose user name holds an escape.
TEST(WhatIfProgram, ExitCodesAndEscapedNames) {
    // Two runs 900 seconds apart. The first holds one cad record whose user name embeds an escape
    // sequence, with idle 900 and disable 0; the second holds none and sets the last run.
    QuorixTest::TempDir data;
    const std::string run = "@primetime=1\r\n@log-version=1.1\r\n@log-interval=300\r\n"
                            "@host=ws12\r\n@os=linux\r\n@arch=amd64\r\n";
    std::ofstream(data / "freeze_ws12-20240305T9.data", std::ios::binary)
        << "Quorix Freeze Log\r\n\r\n@log-time=" << nine << "\r\n@log-round=1\r\n"
        << run
        << "cad:cad:al\x1b]0;x\x07ice:10:/opt/cad:flex:lic:CAD:1.5:1:0:0:0:0:80:900:1:0:norm: "
           "\r\n\r\n"
        << "@log-time=" << nine + 900 << "\r\n@log-round=2\r\n"
        << run;
    const std::string database = data / "freeze.sqlite";
    int exitCode = -1;
    // The database is built by the program's own import command before whatif reads it.
    output("import --db " + database + " " + data.path().string(), data / "import.txt", exitCode);
    ASSERT_EQ(exitCode, 0);
    // Both rules files share this text up to the method: short.rules completes it with suspend and
    // a time-out of 600, and broken.rules with an unknown method.
    const std::string rules = "BEGINglobal\ndisable-threshold: 50\nEND\nBEGINapplications\n"
                              "handle=cad\nexe=/opt/cad\ntimeout=600\nmethod=";
    std::ofstream(data / "short.rules") << rules << "suspend\nkeyboard=0 40\nmouse=0 40\n-\nEND\n";
    std::ofstream(data / "broken.rules") << rules << "frobnicate\n-\nEND\n";
    const std::string shortRules = data / "short.rules";
    // Idle 900 past the 600 time-out gives one additional disable. Here exit 2 marks bad rules or
    // arguments, exit 3 a missing database, and a --from date after the log's day leaves no
    // disables.
    const struct {
        std::string arguments;
        int exitCode;
        std::string output;
    } cases[] = {
        {"whatif " + shortRules + " --db " + database, 0,
         "Additional disables: 1\n  ws12  al\\x1b]0;x\\x07ice  cad  2024-03-05 09:00:00 UTC"},
        {"whatif " + shortRules + " --db " + database + " --json", 0,
         "\"additional\": [{\"host\": \"ws12\", \"user\": \"al\\u001b]0;x\\u0007ice\""},
        {"whatif " + shortRules + " --db " + database + " --from 2024-03-06", 0,
         "Additional disables: 0\n"},
        {"whatif " + (data / "broken.rules") + " --db " + database, 2, "frobnicate"},
        {"whatif " + shortRules + " --db " + (data / "none.sqlite"), 3, "does not exist"},
        {"whatif --db " + database, 2, "whatif needs a RULES-FILE"},
        {"whatif " + shortRules + " --to 2024-02-30", 2, "--to needs a date YYYY-MM-DD, not"},
        {"whatif " + shortRules + " --user", 2, "--user needs a user name"},
        {"whatif --help", 0, "whatif RULES-FILE [--db DATABASE]"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.arguments);
        const std::string text = output(test.arguments, data / "output.txt", exitCode);
        EXPECT_EQ(exitCode, test.exitCode) << text;
        EXPECT_NE(text.find(test.output), std::string::npos) << text;
        EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    }
}

} // namespace
