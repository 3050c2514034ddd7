/*
 * Tests for the freeze-log importer, the SQLite store behind it and the report program that wraps
 * both. Logs are either put together from the sample pieces (title, header, row, end) or written
 * by the monitor's own FreezeLog. Each is imported into a new database in a temporary folder, and
 * the four counts the importer returns are compared with what the tables hold. Most tests import
 * the same folder twice to show that a run or record already loaded is not loaded again. The store
 * and program tests check the refusals and exit codes an admin would see.
 */
#include "FreezeLogImport.h"
#include "SqliteStore.h"

#include "Logger/LogSettings.h"
#include "Torvane/FreezeLog.h"

#include "report/FreezeLogSamples.h"
#include "support/OtherAccount.h"
#include "support/RecordingLogger.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sqlite3.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Quorix;
using namespace QuorixTest;

namespace {

// The four counts compared as one value, so a single EXPECT_EQ checks the importer's counts and
// the tables alike. The defaulted == compares member by member.
struct Totals {
    long long runs = 0;
    long long instances = 0;
    long long rows = 0;
    long long disables = 0;
    bool operator==(const Totals&) const = default;
};

// Lets gtest print both sides of a failed comparison.
std::ostream& operator<<(std::ostream& out, const Totals& totals) {
    return out << totals.runs << " runs, " << totals.instances << " instances, " << totals.rows
               << " rows, " << totals.disables << " disables";
}

// Returns -1 when the database cannot be opened, the query fails or yields no row. The database is
// opened read-only, so a missing file is never created.
long long scalar(const std::string& database, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_stmt* statement = nullptr;
    long long value = -1;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        value = sqlite3_column_int64(statement, 0);
    // Finalizing a null statement and closing a null handle are no-ops in SQLite, so this cleanup
    // serves every path.
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return value;
}

// A disable is a norm instance whose disable_state is 1 or 2. A norm row with disable column "1"
// counts, one with "0" does not.
Totals stored(const std::string& database) {
    return {scalar(database, "SELECT COUNT(*) FROM runs"),
            scalar(database, "SELECT COUNT(*) FROM instances"),
            scalar(database, "SELECT COUNT(*) FROM processes"),
            scalar(database, "SELECT COUNT(*) FROM instances WHERE record_type = 'norm' AND "
                             "disable_state IN (1, 2)")};
}

Totals counted(const ImportCounts& counts) {
    return {static_cast<long long>(counts.runs), static_cast<long long>(counts.instances),
            static_cast<long long>(counts.rows), static_cast<long long>(counts.disables)};
}

// Each call opens its own store and importer on the same file, so a second call sees only what the
// first left in the database. Messages are collected only when errors is given.
ImportCounts import(const std::string& database, const std::string& folder, bool includeOpen,
                    std::string* errors = nullptr) {
    SqliteStore store(database);
    std::ostringstream messages;
    FreezeLogImporter importer(store, messages, includeOpen);
    importer.importFolder(folder);
    if (errors)
        *errors = messages.str();
    return importer.counts();
}

// In the first case, records end at end: rows 10 and 11 make one instance, 12 another and the
// missing row a third, giving 2 runs, 3 instances, 4 rows and 1 disable.
TEST(FreezeLogImport, LoadsHandMadeLogsOnce) {
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files; // under the folder
        bool includeOpen;
        Totals expected;
        std::size_t skipped;
        std::vector<std::string> messages;
    } cases[] = {
        {"two runs, one of them disabling, with comments and decision texts",
         {{"freeze_ws12-20240305T9.data",
           title + header(nine, 1) + "# legend\r\n\r\n" + row("10", "90", "1", "norm") +
               "# rule=cad:app=cad\r\n" + row("11", "90", "1", "norm") +
               "# TRUE: weight(90) >= threshold(80)\r\n" + end + row("12", "0", "0", "norm") + end +
               title + header(nine + 300, 2) + row("", "", "0", "missing") + end}},
         false,
         {2, 3, 4, 1},
         0,
         {}},
        {"broken rows are named and skipped, the rest loaded",
         {{"freeze_ws12-20240305T9.data", title + header(nine, 1) + "cad:too:few\r\n" +
                                              row("10", "9O", "0", "norm") + end +
                                              row("11", "90", "0", "norm") + end}},
         false,
         {1, 1, 1, 0},
         2,
         {"freeze_ws12-20240305T9.data:11: not a freeze-log row",
          "freeze_ws12-20240305T9.data:12: the column weight is not a number"}},
        {"NaN is no number (SQLite would keep it as no value), infinity is one",
         {{"freeze_ws12-20240305T9.data", title + header(nine, 1) + row("10", "nan", "0", "norm") +
                                              row("11", "-NaN", "0", "norm") +
                                              row("12", "inf", "0", "norm") + end}},
         false,
         {1, 1, 1, 0},
         2,
         {"freeze_ws12-20240305T9.data:11: the column weight is not a number",
          "freeze_ws12-20240305T9.data:12: the column weight is not a number"}},
        {"a header-only hour",
         {{"freeze_ws12-20240305T9.data", title + header(nine, 1)}},
         false,
         {1, 0, 0, 0},
         0,
         {}},
        {"a run crossing the hour goes on in the next file",
         {{"freeze_ws12-20240305T9.data",
           title + header(nine + 3500, 1) + row("10", "0", "0", "norm") + end},
          {"freeze_ws12-20240305T10.data", title + row("11", "90", "1", "norm") + end + title +
                                               header(ten, 2) + row("12", "0", "0", "norm") + end}},
         false,
         {2, 3, 3, 1},
         0,
         {}},
        {"the hour before is missing",
         {{"freeze_ws12-20240305T10.data", title + row("11", "90", "1", "norm") + end}},
         false,
         {0, 0, 0, 0},
         1,
         {"freeze_ws12-20240305T10.data: 1 rows before the first run header"}},
        {"an open hour is left alone unless asked",
         {{"freeze_ws12-20240305T9.temp",
           title + header(nine, 1) + row("10", "0", "0", "norm") + end}},
         false,
         {0, 0, 0, 0},
         0,
         {}},
        {"an open hour up to its last complete record",
         {{"freeze_ws12-20240305T9.temp", title + header(nine, 1) + row("10", "0", "0", "norm") +
                                              end + row("11", "0", "0", "norm")}},
         true,
         {1, 1, 1, 0},
         0,
         {}},
        {"hosts in subfolders and bases side by side",
         {{"ws12/freeze-20240305T9.data",
           title + header(nine, 1) + row("10", "0", "0", "norm") + end},
          {"ws13/freeze-20240305T9.data",
           title + header(nine, 1, "ws13") + row("10", "0", "0", "norm") + end},
          {"freeze_ws14-20240305T9.data",
           title + header(nine, 1, "ws14") + row("10", "90", "2", "norm") + end},
          {"freeze_ws15-20240305T9-0.data",
           title + header(nine, 1, "ws15") + row("10", "0", "0", "norm") + end},
          {"notes.txt", row("10", "0", "0", "norm")}},
         false,
         {4, 4, 4, 1},
         0,
         {}},
    };
    // Each case gets new folders, so no database or log carries over between cases.
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        QuorixTest::TempDir logs;
        QuorixTest::TempDir data;
        for (const auto& [name, text] : test.files) {
            // Names with a subfolder, such as ws12/freeze-…, need their folder made first.
            std::filesystem::create_directories((logs.path() / name).parent_path());
            write(logs / name, text);
        }
        const std::string database = data / "freeze.sqlite";
        std::string errors;
        const ImportCounts first = import(database, logs.path(), test.includeOpen, &errors);
        EXPECT_EQ(counted(first), test.expected);
        EXPECT_EQ(stored(database), test.expected);
        EXPECT_EQ(first.skippedRows, test.skipped);
        for (const auto& message : test.messages)
            EXPECT_NE(errors.find(message), std::string::npos) << message << " in " << errors;
        // Without expected messages, any error text fails the case.
        if (test.messages.empty()) {
            EXPECT_EQ(errors, "");
        }
        // The second import over the unchanged folder must load nothing and leave the tables as
        // they were.
        const ImportCounts second = import(database, logs.path(), test.includeOpen);
        EXPECT_EQ(counted(second), Totals{});
        EXPECT_EQ(stored(database), test.expected);
    }
}

TEST(FreezeLogImport, KeepsEachRecordsDecisionTextsAndGivesTypedValues) {
    QuorixTest::TempDir logs;
    QuorixTest::TempDir data;
    write(logs / "freeze_ws12-20240305T9.data",
          title + header(nine, 1) + row("10", "90", "1", "norm") + "# rule=cad:app=cad\r\n" +
              "# HOUR 9 in 8-18\r\n# ACTIVITY: keyboard=0 mouse=0 cpu=0.5 i/o=0 \r\n" +
              "# TRUE: weight(90) >= threshold(80)\r\n" + end + row("11", "0", "0", "norm") + end);
    const std::string database = data / "freeze.sqlite";
    import(database, logs.path(), false);
    SqliteStore store(database);
    // The host is bound to the ? as a parameter, not spliced into the SQL.
    const ReportRows rows =
        store.select("SELECT i.record, i.decision, i.cpu, i.method, r.prime_time FROM instances i"
                     " JOIN runs r ON r.id = i.run_id WHERE r.host = ? ORDER BY i.record",
                     {std::string("ws12")});
    ASSERT_EQ(rows.size(), 2u);
    // Records are numbered from 0 within the file.
    EXPECT_EQ(rows[0][0], ReportValue(std::int64_t{0}));
    // The decision joins the comment lines that follow a row, without their "# " and with newlines
    // between, keeping the trailing space. The rule= line is not part of it.
    EXPECT_EQ(rows[0][1], ReportValue(std::string("HOUR 9 in 8-18\nACTIVITY: keyboard=0 mouse=0 "
                                                  "cpu=0.5 i/o=0 \nTRUE: weight(90) >= "
                                                  "threshold(80)")));
    // cpu comes back as a real, not as text.
    EXPECT_EQ(rows[0][2], ReportValue(0.5));
    // A record without comment lines gets an empty decision, not NULL.
    EXPECT_EQ(rows[1][1], ReportValue(std::string()));
    // NULL is read back as monostate, and the bound 41 plus one comes back as the integer 42.
    EXPECT_EQ(store.select("SELECT NULL, ? + 1", {std::int64_t{41}}),
              (ReportRows{{std::monostate(), std::int64_t{42}}}));
}

TEST(FreezeLogImport, RowsOfTheNextHourJoinTheirRun) {
    QuorixTest::TempDir logs;
    QuorixTest::TempDir data;
    write(logs / "freeze_ws12-20240305T9.data",
          title + header(nine, 7) + row("10", "0", "0", "norm") + end + title +
              header(nine + 3000, 8) + row("20", "0", "0", "norm") + end);
    write(logs / "freeze_ws12-20240305T10.data",
          title + row("21", "90", "1", "norm") + row("22", "90", "1", "norm") + end);
    const std::string database = data / "freeze.sqlite";
    import(database, logs.path(), false);
    // The T10 file has no header, so its two rows join the last run of the hour before, round 8
    // (started at nine + 3000), not round 7.
    EXPECT_EQ(scalar(database, "SELECT COUNT(*) FROM processes p JOIN instances i ON"
                               " p.instance_id = i.id JOIN runs r ON i.run_id = r.id"
                               " WHERE r.log_round = 8 AND i.part = '20240305T10'"),
              2);
}

// The monitor's own writer: the open hour read after each run, then finished; each record and
// run is loaded once.
TEST(FreezeLogImport, OpenHourThenFinishedHourOfTheMonitorsLog) {
    // Static, so the rounds stay distinct across both passes: 501 and 502 in the first, 503 and
    // 504 in the second.
    static int round = 500;
    for (const int level : {0, 1}) {
        SCOPED_TRACE(level);
        setDebugLevel(level);
        QuorixTest::TempDir logs;
        QuorixTest::TempDir data;
        QuorixTest::RecordingLogger recording;
        PrimeTimeTable primeTime;
        Application application;
        FreezeLog log{CountedHandle<LoggerUnit>::make(recording.logger, 25), logs / "freeze_ws12",
                      primeTime};
        const auto commit = [&](const std::vector<std::string>& processes,
                                const std::string& disable, const std::string& type) {
            QuorixTest::commitSampleRecord(log, processes, disable, type);
        };
        const std::string database = data / "freeze.sqlite";
        log.startRun({++round, 300, "ws12", "linux", "amd64"});
        log.setCurrentApplication(&application);
        commit({"10\\/opt/cad", "11\\/opt/cad"}, "1", "norm");
        commit({}, "0", "inactive");
        log.close();
        // After close the hour is still open, so it is read only because includeOpen is true. Two
        // processes and an empty record give 2 instances and 3 rows.
        EXPECT_EQ(counted(import(database, logs.path(), true)), (Totals{1, 2, 3, 1}));
        log.startRun({++round, 300, "ws12", "linux", "amd64"});
        commit({"12\\/opt/cad"}, "0", "ignore");
        log.close();
        // The second import loads only the new run, not the one read before.
        EXPECT_EQ(counted(import(database, logs.path(), true)), (Totals{1, 1, 1, 0}));
        log.finish("");
        // Once finished, the hour holds nothing new for an import of finished hours.
        EXPECT_EQ(counted(import(database, logs.path(), false)), Totals{});
        // The database ends with the sum of the two open-hour imports.
        EXPECT_EQ(stored(database), (Totals{2, 3, 4, 1}));
    }
    // Leaves the debug level at 5 for the tests that follow.
    setDebugLevel(5);
}

TEST(FreezeLogImport, PlantedAndOversizedFilesAreSkipped) {
    QuorixTest::TempDir logs;
    QuorixTest::TempDir data;
    // Sticky and writable by all, so the other account can create entries in the folder.
    ASSERT_EQ(::chmod(logs.path().c_str(), 01777), 0);
    const std::string valid = title + header(nine, 1) + row("10", "0", "0", "norm") + end;
    // Valid content placed outside the imported folder, as the target of the link.
    write(data / "elsewhere.data", valid);
    const std::string link = logs / "freeze_ws12-20240305T9.data";
    // Any account picks the names in a shared folder: the messages must not reach a terminal raw.
    const std::string fifo = logs / "freeze\x1b]0;x\x07-20240305T10.data";
    // The link and the FIFO are created by another account, as names in a shared folder would be.
    ASSERT_EQ(QuorixTest::runAsNobody([&] {
                  return ::symlink((data / "elsewhere.data").c_str(), link.c_str()) == 0 &&
                                 ::mkfifo(fifo.c_str(), 0666) == 0
                             ? 0
                             : 1;
              }),
              0);
    {
        std::ofstream large(logs / "freeze_ws12-20240305T11.data", std::ios::binary);
        large << valid;
        // Seeking to the limit and writing one byte makes the file one byte over maximumFileBytes.
        large.seekp(FreezeLogImporter::maximumFileBytes);
        large << '\n';
    }
    std::string errors;
    // All three files are refused, so nothing is loaded.
    const ImportCounts counts = import(data / "freeze.sqlite", logs.path(), false, &errors);
    EXPECT_EQ(counted(counts), Totals{});
    EXPECT_EQ(counts.refused, 3u);
    for (const char* reason : {"T9.data: skipped: a link", "T10.data: skipped: not a regular",
                               "T11.data: skipped: larger than"})
        EXPECT_NE(errors.find(reason), std::string::npos) << reason << " in " << errors;
    // The control bytes in the FIFO's name are shown as backslash-x text.
    EXPECT_NE(errors.find("freeze\\x1b]0;x\\x07-"), std::string::npos) << errors;
    // No raw escape byte may appear in the messages.
    EXPECT_EQ(errors.find('\x1b'), std::string::npos) << errors;
}

TEST(SqliteStore, RefusesDatabasesOthersCouldTamperWith) {
    const struct {
        const char* name;
        std::function<void(const std::string& folder, const std::string& path)> prepare;
        const char* refusal;
    } cases[] = {
        {"a link",
         [](const std::string& folder, const std::string& path) {
             // The link points at a file that does not exist; the check at the end shows the store
             // did not create it through the link.
             ASSERT_EQ(::symlink((folder + "/target").c_str(), path.c_str()), 0);
         },
         "a link"},
        {"a FIFO",
         [](const std::string&, const std::string& path) {
             ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
         },
         "not a regular file"},
        {"another account's file",
         [](const std::string&, const std::string& path) {
             write(path, "");
             // The empty database file is handed to the nobody account.
             ASSERT_EQ(::chown(path.c_str(), QuorixTest::nobodyId, QuorixTest::nobodyId), 0);
         },
         "another account"},
        {"a folder open to all",
         [](const std::string& folder, const std::string&) {
             // Here the database file is fine but its folder is writable by all.
             ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
         },
         "other accounts"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        QuorixTest::TempDir folder;
        const std::string path = folder / "freeze.sqlite";
        test.prepare(folder.path(), path);
        // The constructor must throw: reaching the next line fails the case.
        try {
            SqliteStore store(path);
            ADD_FAILURE() << "opened";
        } catch (const ReportStoreError& error) {
            EXPECT_NE(std::string(error.what()).find(test.refusal), std::string::npos)
                << error.what();
        }
        EXPECT_FALSE(std::filesystem::exists(folder / "target"));
    }
}

TEST(SqliteStore, NewDatabaseFollowsTheUmask) {
    for (const mode_t mask : {022, 077}) {
        QuorixTest::TempDir folder;
        // The mask is set only while the store is built and restored right after it is destroyed.
        const mode_t previous = ::umask(mask);
        { SqliteStore store(folder / "freeze.sqlite"); }
        ::umask(previous);
        struct stat status {};
        ASSERT_EQ(::stat((folder / "freeze.sqlite").c_str(), &status), 0);
        // With 022 the file gets 0644, with 077 it gets 0600.
        EXPECT_EQ(status.st_mode & 0777, 0644 & ~mask);
    }
}

// The program's exit code and its last words, for an admin.
TEST(ReportProgram, ExitCodesAndSummary) {
    QuorixTest::TempDir logs;
    QuorixTest::TempDir broken;
    QuorixTest::TempDir data;
    QuorixTest::TempDir open;
    // An import folder writable by all accounts should end the program with 3.
    ASSERT_EQ(::chmod(open.path().c_str(), 01777), 0);
    write(logs / "freeze_ws12-20240305T9.data",
          title + header(nine, 1) + row("10", "90", "1", "norm") + end);
    write(broken / "freeze_ws12-20240305T9.data", title + header(nine, 1) + "a:b\r\n");
    const std::string database = data / "report.sqlite";
    const struct {
        std::string arguments;
        int exitCode;
        std::string output;
    } cases[] = {
        {"import --db " + database + " " + logs.path().string(), 0,
         "imported 1 runs, 1 instances, 1 rows, 1 disables from 1 files into " + database +
             "; 0 rows skipped"},
        {"import --db " + database + " " + logs.path().string(), 0,
         "imported 0 runs, 0 instances, 0 rows, 0 disables from 1 files"},
        {"import --db " + database + " " + broken.path().string(), 1, ":11: not a freeze-log row"},
        {"import --db " + database, 2, "needs at least one FOLDER"},
        {"import --db", 2, "--db needs a file name"},
        {"report " + logs.path().string(), 2, "unknown command or option 'report'"},
        {"import " + open.path().string(), 3, "may be written by other accounts"},
    };
    // The cases share one database, so the second import finds the first file already loaded and
    // still ends with 0.
    for (const auto& test : cases) {
        SCOPED_TRACE(test.arguments);
        const std::string output = data / "output";
        // Standard output and standard error both go to one file, which is read back below.
        const int status = std::system(
            (std::string(REPORT_BINARY) + " " + test.arguments + " >" + output + " 2>&1").c_str());
        // The exit code is only read after a normal exit.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), test.exitCode);
        std::ifstream file(output);
        const std::string text((std::istreambuf_iterator<char>(file)), {});
        EXPECT_NE(text.find(test.output), std::string::npos) << text;
    }
}

} // namespace
