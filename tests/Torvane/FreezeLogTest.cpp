/*
 * Drives a FreezeLog through its field calls and reads back the file it writes, checking the
 * header, the data rows and the comment lines. Each fixture starts a run on host ws12 with a 300
 * second interval and a flex application, then feeds fields. A TYPE field closes the record and
 * writes its rows, one for each process and feature pair. content() closes the log before reading,
 * so it must come after the last field. Other tests check that outside values cannot break the
 * format, that a planted link is left alone, and that finished hour files become data.
 */
#include "Torvane/FreezeLog.h"
#include "Logger/LogSettings.h"
#include "Torvane/FreezeLogReader.h"

#include "support/RecordingLogger.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#ifndef _WIN32
#include "support/OtherAccount.h"

#include <unistd.h>
#endif

using namespace Quorix;

namespace {

class FreezeLogTest : public testing::Test {
protected:
    // A data line from its columns (pid and exe, feature and version given as one "a:b" each).
    static std::string row(const std::vector<std::string>& columns) {
        std::string line;
        for (std::size_t i = 0; i < columns.size(); ++i)
            line += (i ? ":" : "") + columns[i];
        return line + "\r\n";
    }

    // Level 1 lets comment lines and decision text through. TearDown sets the level back to 5
    // after each test, including tests that change it themselves.
    void SetUp() override {
        setDebugLevel(1);
        application.handle = "cad";
        application.licenseManager = LM_FLEX;
        // runNumber is shared by all tests and bumped here, so every run gets its own number. The
        // 300 is the interval that appears as @log-interval=300.
        log.startRun({++runNumber, 300, "ws12", "linux 6.1", "amd64"});
        log.setCurrentApplication(&application);
    }
    void TearDown() override { setDebugLevel(5); }

    std::string content() {
        log.close();
        // Binary mode keeps the CRLF line ends that the checks compare against.
        std::ifstream file(log.currentPath(), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(file)), {});
    }

    static inline int runNumber = 100;
    QuorixTest::TempDir folder;
    QuorixTest::RecordingLogger recording;
    PrimeTimeTable primeTime;
    Application application;
    // Declared after the folder, logger, table and application it is built from, because members
    // are constructed in declaration order. The hour files are named from the freeze_ws12 base.
    FreezeLog log{CountedHandle<LoggerUnit>::make(recording.logger, 25), folder / "freeze_ws12",
                  primeTime};
};

TEST_F(FreezeLogTest, TwoProcessesByThreeFeaturesGiveSixRows) {
    log.field(FreezeLog::RULE, "cad");
    log.field(FreezeLog::USER, "\\\\ws12\\bob");
    // Pid and exe are split at the backslash. The colon inside the exe becomes an underscore in
    // the row, as c_\apps\cad.exe shows.
    log.field(FreezeLog::PROCESS, "10\\c:\\apps\\cad.exe");
    log.field(FreezeLog::PROCESS, "20\\/opt/cad/bin/cad");
    // VIEW has no backslash, so its version is empty.
    for (const char* feature : {"CAD\\1.5", "SOLVE\\2", "VIEW"})
        log.field(FreezeLog::FEATURE, feature);
    log.field(FreezeLog::PRODUCT, "licenses");
    log.field(FreezeLog::DISABLE, "0");
    // Decision text set before TYPE is written after the record's rows, so the file ends with it
    // and one blank line.
    log.decisionText() = "# Inactive\r\n";
    log.field(FreezeLog::TYPE, "inactive");
    const std::string text = content();

    EXPECT_TRUE(text.starts_with("Quorix Freeze Log\r\n\r\n@log-time=")) << text;
    for (const char* line :
         {"\r\n@log-version=1.1\r\n", "\r\n@log-interval=300\r\n", "\r\n@host=ws12\r\n",
          "\r\n@primetime=0\r\n", "\r\n#    triggered: 0=no, 1=yes\r\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    std::vector<std::string> rows;
    for (const std::string process : {"10:c_\\apps\\cad.exe", "20:/opt/cad/bin/cad"})
        for (const std::string feature : {"CAD:1.5", "SOLVE:2", "VIEW:"})
            rows.push_back(row({"cad", "cad", "\\\\ws12\\bob", process, "flex", "licenses", feature,
                                "", "", "", "", "", "", "", "", "0", "inactive", " "}));
    // Each search starts from the last match, so the row order is checked too: processes outer,
    // features inner.
    std::size_t at = 0;
    for (const auto& row : rows) {
        at = text.find(row, at);
        ASSERT_NE(at, std::string::npos) << row;
    }
    // At level 1 the last row is repeated as a name=value comment. There the method is empty,
    // while in the data row it is a single space.
    EXPECT_NE(
        text.find(
            "# "
            "rule=cad:app=cad:user=\\\\ws12\\bob:pid=20:exe=/opt/cad/bin/"
            "cad:lm=flex:product=licenses:"
            "feature=VIEW:version=:trigger=:kb=:mouse=:cpu=:i/o=:weight=:idle=:prior=:disable=0:"
            "type=inactive:method=\r\n"),
        std::string::npos);
    EXPECT_TRUE(text.ends_with("# Inactive\r\n\r\n"));
}

TEST_F(FreezeLogTest, QuietLevelAndDroppedRecords) {
    // Level 0 drops every comment line, including the header's, and the decision text. A record
    // typed clear leaves nothing in the file.
    setDebugLevel(0);
    log.field(FreezeLog::RULE, "dropped");
    log.field(FreezeLog::TYPE, "clear");
    log.field(FreezeLog::RULE, "kept");
    log.decisionText() = "# not shown\r\n";
    log.field(FreezeLog::TYPE, "missing");
    const std::string text = content();
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    EXPECT_EQ(text.find('#'), std::string::npos) << text;
    // The kept record has no user, product or process, so pid:exe and feature:version appear as
    // bare colons.
    EXPECT_NE(text.find("\r\n" +
                        row({"kept", "cad", "", ":", "flex", "", ":", "", "", "", "", "", "", "",
                             "", "", "missing", " "}) +
                        "\r\n"),
              std::string::npos)
        << text;
}

// Process paths, user names and handles come from outside: none may add a row or a column.
TEST_F(FreezeLogTest, ValuesCannotForgeRowsOrColumns) {
    setDebugLevel(0);
    application.handle = "c:ad";
    log.field(FreezeLog::RULE, "r\r1");
    log.field(FreezeLog::USER, "bob\r\nforged:row");
    log.field(FreezeLog::PROCESS, "10\\/opt/cad\n4711\\/bin/evil");
    log.field(FreezeLog::FEATURE, "CAD\\1\n2");
    log.field(FreezeLog::TYPE, "norm");
    const std::string text = content();
    std::vector<std::string> rows;
    // Every CRLF-ended line holding a colon is collected. Exactly one must be found, so no line
    // break inside a value may start another row.
    for (std::size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos;
         start = end + 2) {
        const std::string line = text.substr(start, end - start);
        if (line.find(':') != std::string::npos)
            rows.push_back(line + "\r\n");
    }
    // CR and LF each become an underscore, as does a colon inside a value. The process is split at
    // its first backslash only, so 4711 stays part of the exe.
    EXPECT_EQ(rows, std::vector<std::string>{row({"r_1",
                                                  "c_ad",
                                                  "bob__forged_row",
                                                  "10",
                                                  "/opt/cad_4711\\/bin/evil",
                                                  "flex",
                                                  "",
                                                  "CAD",
                                                  "1_2",
                                                  "",
                                                  "",
                                                  "",
                                                  "",
                                                  "",
                                                  "",
                                                  "",
                                                  "",
                                                  "",
                                                  "norm",
                                                  " "})})
        << text;
}

// A row whose rule began like a comment or a header line was skipped by every reader.
TEST_F(FreezeLogTest, RuleCannotTurnItsRowIntoACommentOrHeader) {
    // Only the leading # or @ becomes an underscore; the rest of the rule is kept.
    for (const char* rule : {"#r", "@r", "# rule=r"}) {
        log.field(FreezeLog::RULE, rule);
        log.field(FreezeLog::PROCESS, "10\\/opt/cad");
        log.field(FreezeLog::TYPE, "norm");
    }
    std::vector<std::size_t> malformed;
    // At level 1 the reader also meets the comment lines. No line may be reported malformed, and
    // all three rows must land in one run.
    const auto runs = readFreezeLogRuns(content(), &malformed);
    EXPECT_TRUE(malformed.empty());
    ASSERT_EQ(runs.size(), 1u);
    std::vector<std::string> rules;
    for (const auto& read : runs[0].rows)
        rules.push_back(read.rule);
    EXPECT_EQ(rules, (std::vector<std::string>{"_r", "_r", "_ rule=r"}));
}

#ifndef _WIN32
// Another account that can write the log folder plants the hour's file as a link to a file of
// root's whose last line is cut: the writer neither follows nor cuts it.
TEST_F(FreezeLogTest, PlantedLinkAsTheHoursFileIsNeitherFollowedNorCut) {
    // The victim ends without a line end, so any write or trim through the link would change its
    // bytes.
    const std::string victim = folder / "victim";
    { std::ofstream(victim, std::ios::binary) << "whole\nno line end"; }
    // Giving the folder to nobody lets that account create the link below.
    ASSERT_EQ(::chown(folder.path().c_str(), QuorixTest::nobodyId, QuorixTest::nobodyId), 0);
    // The hour's file must not exist yet, or symlink would fail. This way the link takes its name
    // before the log's first write.
    const std::string hourFile = log.currentPath();
    ASSERT_EQ(QuorixTest::runAsNobody(
                  [&] { return ::symlink(victim.c_str(), hourFile.c_str()) == 0 ? 0 : 1; }),
              0);
    log.field(FreezeLog::RULE, "r");
    log.field(FreezeLog::PROCESS, "10\\/opt/cad");
    log.field(FreezeLog::TYPE, "norm");
    log.close();
    std::ifstream file(victim, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "whole\nno line end");
    // The link itself must still be there, neither replaced nor removed.
    EXPECT_TRUE(std::filesystem::is_symlink(hourFile));
}
#endif

TEST_F(FreezeLogTest, FinishedHoursBecomeData) {
    // Two hour files carry the log's prefix and one does not, and a T9 data file already exists.
    for (const char* name :
         {"freeze_ws12-20070308T9.temp", "freeze_ws12-20070308T10.temp", "other.temp"})
        std::ofstream(folder / name) << "x";
    std::ofstream(folder / "freeze_ws12-20070308T9.data") << "older";
    // The file passed in stays .temp. The T9 hour becomes data with a -0 suffix because the plain
    // .data name is taken, and other.temp is left alone.
    log.finish(folder / "freeze_ws12-20070308T10.temp");
    EXPECT_TRUE(log.finished());
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "freeze_ws12-20070308T9-0.data"));
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "freeze_ws12-20070308T10.temp"));
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "other.temp"));
    // rfind at position 0 tests for a prefix. After finishing, the log writes to a new .temp under
    // its own name.
    EXPECT_EQ(log.currentPath().rfind(folder / "freeze_ws12-", 0), 0u);
    EXPECT_TRUE(log.currentPath().ends_with(".temp"));
}

} // namespace
