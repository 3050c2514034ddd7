/*
 * Checks that the PostgreSQL report store imports and answers like the SQLite one, and how the
 * report program handles PostgreSQL connection values. TestServer finds the server once per
 * process, from the state file named by TORVANE_TEST_POSTGRES or by starting one in a temporary
 * folder. REQUIRE_TEST_SERVER skips a test when that state names no server, and TestDatabase gives
 * each test its own database, dropped at scope end. Logs from writeSiteLogs, including ones
 * written by the monitor's own FreezeLog writer, are imported into both stores, and every query
 * must answer the same, value by value. Further tests cover column typing, error messages,
 * permissions, connection strings and runs of the program without a shell.
 */
#include "PostgresStore.h"
#include "FreezeLogImport.h"
#include "ReportRecords.h"
#include "SqliteStore.h"

#include "Logger/LogSettings.h"
#include "Torvane/FreezeLog.h"

#include "report/FreezeLogSamples.h"
#include "support/OtherAccount.h"
#include "support/RecordingLogger.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <libpq-fe.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Quorix;
using namespace QuorixTest;

namespace {

// The server of the ctest fixture (its state file in TORVANE_TEST_POSTGRES), or one of this
// program's own when it runs alone.
class TestServer {
public:
    // A function-local static: made on the first call from whichever test asks first, and
    // destroyed at program exit.
    static TestServer& get() {
        static TestServer server;
        return server;
    }
    // Stops the server only if this object started it, leaving a fixture's server alone. The
    // destructor body runs before folder_ is removed, so the server stops while its state folder
    // still exists.
    ~TestServer() {
        if (own_)
            std::system((std::string(POSTGRES_SERVER_SCRIPT) + " stop " + state_).c_str());
    }
    const std::string& socket() const { return socket_; }
    const std::string& skipReason() const { return skipReason_; }

private:
    // Either way a state file is then read line by line: socket= gives the socket folder and skip=
    // a reason to skip, and other lines are ignored.
    TestServer() {
        if (const char* state = std::getenv("TORVANE_TEST_POSTGRES")) {
            state_ = state;
        } else {
            own_ = true;
            state_ = folder_ / "state";
            // The script's exit status is not checked; a failed start shows only as a state file
            // that names no server.
            std::system((std::string(POSTGRES_SERVER_SCRIPT) + " start " + state_).c_str());
        }
        std::ifstream file(state_);
        for (std::string line; std::getline(file, line);) {
            if (line.starts_with("socket="))
                socket_ = line.substr(7);
            else if (line.starts_with("skip="))
                skipReason_ = line.substr(5);
        }
        // With neither line, tests skip with this reason rather than connect to an empty host.
        if (socket_.empty() && skipReason_.empty())
            skipReason_ = "the test server's state " + state_ + " names no server";
    }
    // Members are made before the constructor body, so folder_ exists when the body builds the
    // state path inside it.
    TempDir folder_;
    bool own_ = false;
    std::string state_;
    std::string socket_;
    std::string skipReason_;
};

// The bare if makes GTEST_SKIP return from the test when there is a reason. It must stand as a
// statement of its own, since an else written after it would bind to this if.
#define REQUIRE_TEST_SERVER()                                                                      \
    if (!TestServer::get().skipReason().empty())                                                   \
    GTEST_SKIP() << "no PostgreSQL server for the test: " << TestServer::get().skipReason()

// A libpq keyword/value string; libpq takes a host starting with a slash as the folder of a
// Unix-domain socket.
std::string connectionTo(const std::string& database, const std::string& user = "postgres") {
    return "host=" + TestServer::get().socket() + " user=" + user + " dbname=" + database;
}

// Runs statements with libpq alone, as the server's superuser unless told.
void execute(const std::string& database, const std::string& sql,
             const std::string& user = "postgres") {
    // The connection status is not checked by itself; a failed connect shows as a failed result in
    // the EXPECT below, with libpq's message.
    PGconn* db = PQconnectdb(connectionTo(database, user).c_str());
    // PQexec runs several semicolon-separated statements in one call and gives the result of the
    // last, which the role test uses.
    PGresult* result = PQexec(db, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    // EXPECT rather than ASSERT, so after a failure the result and connection are still freed.
    EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
        << sql << ": " << PQerrorMessage(db);
    PQclear(result);
    PQfinish(db);
}

// A fresh database of the test server, dropped at the end.
class TestDatabase {
public:
    TestDatabase() {
        static std::atomic<int> count;
        // The process id and a per-process counter keep names apart between test programs run at
        // once and between databases of one program.
        name_ = "torvane_" + std::to_string(::getpid()) + "_" + std::to_string(++count);
        execute("postgres", "CREATE DATABASE " + name_);
    }
    // WITH (FORCE) ends connections still open to the database, such as a store left over by a
    // failed test. IF EXISTS allows a test to have dropped it already.
    ~TestDatabase() { execute("postgres", "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"); }
    // Not copyable, so exactly one object drops each database.
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    const std::string& name() const { return name_; }
    std::string connection(const std::string& user = "postgres") const {
        return connectionTo(name_, user);
    }

private:
    std::string name_;
};

struct Imported {
    ImportCounts counts;
    std::string errors;
};

// Runs an importer over the folder and returns its counts with everything it wrote to its error
// stream, so two stores can be compared on both.
Imported import(ReportStore& store, const std::string& folder) {
    std::ostringstream errors;
    FreezeLogImporter importer(store, errors, true);
    importer.importFolder(folder);
    return {importer.counts(), errors.str()};
}

// Spells a value for failure messages with its kind visible: NULL, a quoted string, a double with
// a trailing r, or a plain integer, so 1 and 1.0 read differently.
std::string shown(const ReportValue& value) {
    return std::visit(
        [](const auto& held) -> std::string {
            using Held = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<Held, std::monostate>)
                return "NULL";
            else if constexpr (std::is_same_v<Held, std::string>)
                return "'" + held + "'";
            else if constexpr (std::is_same_v<Held, double>)
                return std::to_string(held) + "r";
            else
                return std::to_string(held);
        },
        value);
}

// One line per row, values separated by spaces.
std::string shown(const ReportRows& rows) {
    std::string text;
    for (const auto& row : rows) {
        for (const auto& value : row)
            text += shown(value) + " ";
        text += "\n";
    }
    return text;
}

// The monitor's own writer: two runs, the second still open.
void writeMonitorLogs(const std::string& folder) {
    // Debug output is off while the writer runs and set to level 5 afterwards.
    setDebugLevel(0);
    RecordingLogger recording;
    PrimeTimeTable primeTime;
    Application application;
    // The writer logs through recording's logger and writes its files under the name freeze_ws14
    // in the folder.
    FreezeLog log{CountedHandle<LoggerUnit>::make(recording.logger, 25), folder + "/freeze_ws14",
                  primeTime};
    const auto commit = [&](const std::vector<std::string>& processes, const std::string& disable,
                            const std::string& type) {
        QuorixTest::commitSampleRecord(log, processes, disable, type);
    };
    // The first run gets two records, one with two processes and disable 1 and one with no process
    // marked inactive; the second run, started after close, gets one record of type ignore.
    log.startRun({7, 300, "ws14", "linux", "amd64"});
    log.setCurrentApplication(&application);
    commit({"10\\/opt/cad", "11\\/opt/cad"}, "1", "norm");
    commit({}, "0", "inactive");
    log.close();
    log.startRun({8, 300, "ws14", "linux", "amd64"});
    commit({"12\\/opt/cad"}, "0", "ignore");
    log.close();
    setDebugLevel(5);
}

// Many hosts' logs as a collecting host holds them: one subfolder a host.
void writeSiteLogs(const std::string& folder) {
    // One subfolder per host.
    for (const char* host : {"ws12", "ws13", "ws14"})
        std::filesystem::create_directory(folder + "/" + host);
    // ws12's hour-9 file has two parts. Round 1 holds a legend line, a two-row record with comment
    // lines and a one-row record. A run 3000 seconds later has one row with empty pid and weight
    // and type missing.
    write(folder + "/ws12/freeze-20240305T9.data",
          title + header(nine, 1) + "# legend\r\n\r\n" + row("10", "90", "1", "norm") +
              "# rule=cad:app=cad\r\n" + row("11", "90", "1", "norm") +
              "# TRUE: weight(90) >= threshold(80)\r\n" + end + row("12", "0", "0", "norm") + end +
              title + header(nine + 3000, 2) + row("", "", "0", "missing") + end);
    // ws12's hour-10 file opens with rows before any header, one with the fractional weight 45.25,
    // then starts round 3 at 10:00.
    write(folder + "/ws12/freeze-20240305T10.data",
          title + row("21", "90", "2", "norm") + row("22", "45.25", "1", "norm") + end + title +
              header(ten, 3) + row("30", "0", "0", "norm") + end);
    // ws13 carries text that must come through unchanged: quotes, a backslash, $1 and ? as in SQL
    // parameters, a path with a space and a non-ASCII letter, a feature holding ';--', and a user
    // name with a raw non-ASCII byte. It ends with a three-field row and a weight written with a
    // letter.
    write(folder + "/ws13/freeze-20240305T9.data",
          title + header(nine, 1, "ws13") +
              "cad:cad:o'brien \"\\x\" $1 ?:40:/opt/Çad dir/bin/cad?:flex:lic:CAD;--:1.5:1:0:0:"
              "0.125:0:12.5:7200:1:0:norm:2\r\n# it's ? not $2\r\n" +
              end +
              "cad:cad:m\xFCller:42:/opt/cad:flex:lic:CAD:1.5:1:0:0:0:0:90:600:1:0:norm:2\r\n# "
              "M\xFCller idle\r\n" +
              end + "cad:too:few\r\n" + row("41", "9O", "0", "norm") + end);
    // ws14 comes from the monitor's own writer, not from hand-made text.
    writeMonitorLogs(folder + "/ws14");
}

// The same logs give the same tables and the same answers in SQLite and in PostgreSQL.
TEST(PostgresStore, SameImportsAndQueriesAsSqlite) {
    REQUIRE_TEST_SERVER();
    TempDir logs;
    TempDir data;
    writeSiteLogs(logs.path());
    TestDatabase database;
    SqliteStore sqlite(data / "freeze.sqlite");
    PostgresStore postgres(database.connection());
    // Separate importers read the same folder into each store; their error texts must match word
    // for word.
    const Imported fromSqlite = import(sqlite, logs.path());
    const Imported fromPostgres = import(postgres, logs.path());
    EXPECT_EQ(fromPostgres.errors, fromSqlite.errors);
    // The skipped-row count is checked once; the vector below holds the other counts to the same
    // fixed numbers for both stores.
    EXPECT_EQ(fromPostgres.counts.skippedRows, 2u);
    for (const ImportCounts& counts : {fromSqlite.counts, fromPostgres.counts})
        EXPECT_EQ(std::vector<std::size_t>({counts.runs, counts.instances, counts.rows,
                                            counts.disables, counts.refused}),
                  std::vector<std::size_t>({6, 10, 13, 3, 0}));

    // Parameters are written as ?, and several queries put ? and $1 inside string literals,
    // comments and stored data, where they must not become parameters. Integer, real, text and
    // NULL parameters are each bound at least once. Every ORDER BY gives both databases one row
    // order.
    const struct {
        const char* sql;
        std::vector<ReportValue> parameters;
    } queries[] = {
        {"SELECT (SELECT COUNT(*) FROM runs), (SELECT COUNT(*) FROM instances),"
         " (SELECT COUNT(*) FROM processes)",
         {}},
        {"SELECT r.host, r.log_round, r.interval_seconds, r.prime_time, i.part, i.record,"
         " i.user_name, i.product, i.weight, i.cpu, i.idle_seconds, i.decision, p.ordinal, p.pid,"
         " p.executable, p.feature_version FROM runs r JOIN instances i ON i.run_id = r.id"
         " LEFT JOIN processes p ON p.instance_id = i.id"
         " ORDER BY r.host, r.log_time, r.log_round, i.part, i.record, p.ordinal",
         {}},
        {"SELECT r.host, COUNT(*), SUM(i.weight), SUM(i.idle_seconds), AVG(i.record),"
         " SUM(CASE WHEN i.record_type = 'norm' AND i.disable_state IN (1, 2) THEN 1 ELSE 0 END),"
         " MAX(i.cpu), MIN(p.pid) FROM runs r JOIN instances i ON i.run_id = r.id"
         " LEFT JOIN processes p ON p.instance_id = i.id GROUP BY r.host ORDER BY r.host",
         {}},
        {"SELECT r.host, i.part, i.record, ROW_NUMBER() OVER (PARTITION BY r.host ORDER BY"
         " r.log_time, r.log_round, i.part, i.record), SUM(i.weight) OVER (PARTITION BY r.host"
         " ORDER BY r.log_time, r.log_round, i.part, i.record) FROM runs r JOIN instances i ON"
         " i.run_id = r.id ORDER BY r.host, r.log_time, r.log_round, i.part, i.record",
         {}},
        {"SELECT i.record_type, i.weight IS NULL, COALESCE(p.pid, -1), i.keyboard"
         " FROM instances i LEFT JOIN processes p ON p.instance_id = i.id"
         " JOIN runs r ON r.id = i.run_id WHERE p.pid IS NULL OR i.weight IS NULL"
         " ORDER BY r.host, r.log_time, i.part, i.record, p.ordinal",
         {}},
        {"SELECT r.host, i.record, i.weight FROM runs r JOIN instances i ON i.run_id = r.id"
         " WHERE r.host = ? AND i.weight >= ? AND r.log_time < ? AND i.decision <> ?"
         " ORDER BY i.weight, i.record",
         {std::string("ws12"), 40.0, std::int64_t{ten + 120}, std::string("it's ?")}},
        {"SELECT user_name, product, ?, 'it''s ? not a parameter', ? || '?' FROM instances"
         " WHERE user_name LIKE ? /* ? */ -- ?\n ORDER BY record",
         {std::string("ü'\"\\$1?"), std::monostate(), std::string("o'brien%")}},
        {"SELECT p.executable, LENGTH(p.executable), UPPER(i.decision) FROM processes p"
         " JOIN instances i ON p.instance_id = i.id WHERE p.executable LIKE '%?' OR"
         " i.decision LIKE ? ORDER BY p.executable",
         {std::string("%not $2%")}},
    };
    // Values compare as typed variants, so an integer where SQLite gives a real, or the reverse,
    // fails too.
    for (const auto& query : queries) {
        SCOPED_TRACE(query.sql);
        const ReportRows expected = sqlite.select(query.sql, query.parameters);
        const ReportRows rows = postgres.select(query.sql, query.parameters);
        // A query SQLite answers with nothing would make the comparison empty, so each must return
        // rows.
        ASSERT_FALSE(expected.empty());
        ASSERT_EQ(rows.size(), expected.size()) << shown(rows) << "SQLite:\n" << shown(expected);
        for (std::size_t row = 0; row < rows.size(); ++row) {
            ASSERT_EQ(rows[row].size(), expected[row].size());
            for (std::size_t column = 0; column < rows[row].size(); ++column)
                EXPECT_EQ(rows[row][column], expected[row][column])
                    << "row " << row << " column " << column << ": " << shown(rows[row][column])
                    << " against " << shown(expected[row][column]);
        }
    }

    // The report's own reading of the records.
    ReportData fromSqliteData = loadReportData(sqlite, {});
    // The records the report itself works from, with no filter, must match field by field apart
    // from their ids.
    ReportData fromPostgresData = loadReportData(postgres, {});
    ASSERT_EQ(fromPostgresData.records.size(), fromSqliteData.records.size());
    for (std::size_t i = 0; i < fromSqliteData.records.size(); ++i) {
        InstanceRecord& expected = fromSqliteData.records[i];
        InstanceRecord& record = fromPostgresData.records[i];
        expected.id = record.id = 0; // each database numbers its own
        EXPECT_EQ(record, expected) << "record " << i;
    }
    EXPECT_EQ(fromPostgresData.lastRun, fromSqliteData.lastRun);

    // Importing the same files again adds no run, instance or row, and the table counts still
    // equal SQLite's.
    const Imported again = import(postgres, logs.path());
    EXPECT_EQ(again.counts.runs + again.counts.instances + again.counts.rows, 0u);
    EXPECT_EQ(postgres.select(queries[0].sql, {}), sqlite.select(queries[0].sql, {}));
}

TEST(PostgresStore, GivesValuesTypedByColumn) {
    REQUIRE_TEST_SERVER();
    TestDatabase database;
    PostgresStore store(database.connection());
    // Each case gives one value whose C++ type follows the PostgreSQL column type. Integer types
    // come back as int64, REAL and DOUBLE PRECISION as double, true as 1, a DATE as its text and
    // NULL as monostate. NUMERIC with no digits after the point comes back as int64 and with any
    // as double, so 12 gives 12 and 12.50 gives 12.5. SUM over BIGINTs is NUMERIC in PostgreSQL
    // and here passes INT64_MAX, so it becomes the double 9223372036854775808.
    const struct {
        const char* sql;
        std::vector<ReportValue> parameters;
        ReportValue expected;
    } cases[] = {
        {"SELECT CAST(-7 AS SMALLINT)", {}, std::int64_t{-7}},
        {"SELECT CAST(2147483647 AS INTEGER)", {}, std::int64_t{2147483647}},
        {"SELECT CAST(? AS BIGINT)", {INT64_MIN}, INT64_MIN},
        {"SELECT CAST(1.5 AS REAL)", {}, 1.5},
        {"SELECT ? / 4", {0.1}, 0.025},
        {"SELECT CAST(? AS DOUBLE PRECISION)", {1e300}, 1e300},
        {"SELECT SUM(x) FROM (VALUES (9223372036854775807), (1)) AS t (x)",
         {},
         9223372036854775808.0},
        {"SELECT CAST(12 AS NUMERIC)", {}, std::int64_t{12}},
        {"SELECT CAST(12.50 AS NUMERIC)", {}, 12.5},
        {"SELECT CAST(12 AS NUMERIC(5, 2))", {}, 12.0},
        {"SELECT 3 > ?", {std::int64_t{2}}, std::int64_t{1}},
        {"SELECT NULL", {}, std::monostate()},
        {"SELECT ?", {std::monostate()}, std::monostate()},
        {"SELECT CAST('2024-03-05' AS DATE)", {}, std::string("2024-03-05")},
        {"SELECT ? || '?'", {std::string("a\tb\n\"é'")}, std::string("a\tb\n\"é'?")},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.sql);
        const ReportRows rows = store.select(test.sql, test.parameters);
        ASSERT_EQ(rows.size(), 1u);
        ASSERT_EQ(rows[0].size(), 1u);
        EXPECT_EQ(rows[0][0], test.expected) << shown(rows[0][0]);
    }
}

TEST(PostgresStore, FailuresGiveTheServersWordsAndLeaveTheStoreUsable) {
    REQUIRE_TEST_SERVER();
    TestDatabase database;
    // Returns the store error's message, or 'no failure' when the action throws none; other
    // exception types pass through.
    const auto failure = [](const std::function<void()>& action) {
        try {
            action();
        } catch (const ReportStoreError& error) {
            return std::string(error.what());
        }
        return std::string("no failure");
    };
    // With false the store refuses a database that lacks its tables and tells the user to import
    // first.
    EXPECT_NE(failure([&] {
                  PostgresStore(database.connection(), false);
              }).find("holds none; import freeze logs into it first"),
              std::string::npos);
    EXPECT_EQ(failure([&] { PostgresStore(database.connection(), false); }),
              failure([&] { PostgresStore(database.connection(), false); }))
        << "the refusal made no tables";
    PostgresStore store(database.connection());
    const struct {
        const char* name;
        std::function<void()> action;
        const char* message;
    } cases[] = {
        {"a query of a missing table", [&] { store.select("SELECT * FROM nowhere", {}); },
         "relation \"nowhere\" does not exist"},
        {"an instance of no run", [&] { store.addInstance(999, {}); },
         "violates foreign key constraint"},
        {"a text with a NUL byte", [&] { store.select("SELECT ?", {std::string("a\0b", 3)}); },
         "NUL byte"},
        {"too few parameters", [&] { store.select("SELECT ?, ?", {std::int64_t{1}}); },
         "bind message supplies 1 parameters"},
    };
    // Each failure happens inside a transaction. Its message must hold the server's words and the
    // database name, and after rollback the same store still answers with no instance written.
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        store.begin();
        const std::string message = failure(test.action);
        EXPECT_NE(message.find(test.message), std::string::npos) << message;
        EXPECT_NE(message.find(database.name()), std::string::npos) << message;
        store.rollback();
        EXPECT_EQ(store.select("SELECT COUNT(*) FROM instances", {}),
                  (ReportRows{{std::int64_t{0}}}));
    }
}

// The first import needs CREATE on the schema; later ones only INSERT and SELECT on the tables.
TEST(PostgresStore, RoleWithoutCreateImportsIntoMadeTables) {
    REQUIRE_TEST_SERVER();
    TempDir logs;
    write(logs / "freeze_ws12-20240305T9.data",
          title + header(nine, 1) + row("10", "90", "1", "norm") + end);
    TestDatabase database;
    const std::string role = database.name() + "_importer";
    // Both statements go through one PQexec; revoking CREATE from PUBLIC leaves the new role
    // unable to make tables in schema public.
    execute(database.name(), "CREATE ROLE " + role +
                                 " LOGIN; REVOKE CREATE ON SCHEMA public"
                                 " FROM PUBLIC");
    // The store makes its tables when opened, so the role without CREATE fails in the constructor
    // with the server's permission message.
    try {
        PostgresStore store(database.connection(role));
        ADD_FAILURE() << "made the tables without CREATE";
    } catch (const ReportStoreError& error) {
        EXPECT_NE(std::string(error.what()).find("permission denied for schema public"),
                  std::string::npos)
            << error.what();
    }
    { PostgresStore made(database.connection()); }
    // The superuser's store made the tables; SELECT and INSERT alone then let the role import, and
    // the second import adds nothing.
    execute(database.name(), "GRANT SELECT, INSERT ON runs, instances, processes TO " + role);
    {
        PostgresStore store(database.connection(role));
        const Imported imported = import(store, logs.path());
        EXPECT_EQ(imported.counts.instances, 1u) << imported.errors;
        EXPECT_EQ(import(store, logs.path()).counts.instances, 0u);
    }
    // The database goes first because the grants inside it depend on the role, and DROP ROLE fails
    // while they exist. The TestDatabase destructor then finds nothing to drop, which IF EXISTS
    // allows.
    execute("postgres", "DROP DATABASE " + database.name() + " WITH (FORCE)");
    execute("postgres", "DROP ROLE " + role);
}

// Another account can neither plant a socket for the test server nor reach it.
TEST(PostgresStore, TestServersSocketFolderIsClosedToOthers) {
    REQUIRE_TEST_SERVER();
    const std::string socket = TestServer::get().socket();
    // As the other account, creating a file in the socket folder must fail with EACCES (else 1)
    // and a connection must not reach the server (else 2); 0 means both were refused.
    EXPECT_EQ(runAsNobody([&] {
                  const int fd = ::open((socket + "/planted").c_str(), O_CREAT | O_WRONLY, 0600);
                  if (fd >= 0 || errno != EACCES)
                      return 1;
                  PGconn* db = PQconnectdb(connectionTo("postgres").c_str());
                  const bool reached = PQstatus(db) == CONNECTION_OK;
                  PQfinish(db);
                  return reached ? 2 : 0;
              }),
              0);
}

TEST(ReportDatabase, PostgresConnectionOrSqliteFile) {
    const struct {
        const char* value;
        bool postgres;
    } cases[] = {
        {"postgresql://collector.example/freeze", true},
        {"postgres:///freeze?host=/run/postgresql", true},
        {"service=freeze", true},
        {"host=db dbname=freeze", true},
        {"dbname = freeze", true},
        {"sslmode=require host=db", true},
        {"freeze.sqlite", false},
        {"/srv/report/freeze.sqlite", false},
        {"./host=ws12.sqlite", false},
        {"/srv/host=ws12/freeze.sqlite", false},
        {"week=12.sqlite", false},
        {"postgresql:/freeze", false},
    };
    // URIs with either scheme and libpq keyword=value text, even with spaces around '=', count as
    // connections. A path whose folder or file name holds 'host=', an unknown keyword, or a scheme
    // followed by one slash names an SQLite file.
    for (const auto& test : cases)
        EXPECT_EQ(isPostgresConnection(test.value), test.postgres) << test.value;
}

struct ProgramResult {
    int exitCode = -1;
    std::string output;
};

// The program run with its arguments as they are, no shell between; killed after 60 seconds.
ProgramResult runReport(const std::vector<std::string>& arguments) {
    // The output file sits in a folder of its own that is removed when the function returns, after
    // the file has been read.
    TempDir folder;
    const std::string output = folder / "output";
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(60);
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        // argv[0] is the program path and each argument is one element, so quotes, $( ) and ';'
        // reach the program literally.
        std::vector<char*> argv{const_cast<char*>(REPORT_BINARY)};
        for (const auto& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        ::execv(REPORT_BINARY, argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    std::ifstream file(output);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
            std::string((std::istreambuf_iterator<char>(file)), {})};
}

// A --db value that cannot be used ends the program with exit code 3 and the reason; it reaches
// libpq and nothing else.
TEST(ReportProgram, PostgresConnectionsRefused) {
    TempDir logs;
    TempDir work;
    write(logs / "freeze_ws12-20240305T9.data",
          title + header(nine, 1) + row("10", "90", "1", "norm") + end);
    // Accepts connections and never answers them.
    const int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // A socket with the name libpq uses for the default port in a folder, bound and listening but
    // never accepted. A connection to work gets no answer and ends with libpq's timeout, which
    // must come before runReport's 60 seconds.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = work / ".s.PGSQL.5432";
    // copy leaves the last byte of sun_path at the zero from address{}, so the path stays
    // terminated; a longer path would be cut short.
    socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    const std::string marker = work / "marker";
    // Passwords in either form are refused with a pointer to a password file. A missing socket
    // folder and the silent socket give libpq's own errors. A dbname holding shell command text
    // must not run it, and an unclosed quote is reported as unreadable.
    const struct {
        std::string database;
        std::string message;
    } cases[] = {
        {"postgresql://alice:secret@/freeze?host=/nowhere", "holds a password"},
        {"postgresql:///freeze?host=/nowhere&password=secret", "~/.pgpass"},
        {"host=/nowhere dbname=freeze password=secret", "PGPASSFILE"},
        {"host=/nowhere-at-all dbname=freeze", "No such file or directory"},
        {"host=" + work.path().string() + " dbname=freeze", "timeout expired"},
        {"host=/nowhere dbname='freeze$(touch " + marker + ");touch " + marker + "'",
         "cannot be reached"},
        {"host=/nowhere dbname='freeze", "cannot be read"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.database);
        const ProgramResult result = runReport({"import", "--db", test.database, logs.path()});
        EXPECT_EQ(result.exitCode, 3) << result.output;
        EXPECT_NE(result.output.find(test.message), std::string::npos) << result.output;
        // Only for values holding a password: that word must not appear in the output.
        if (test.database.find("secret") != std::string::npos) {
            EXPECT_EQ(result.output.find("secret"), std::string::npos) << result.output;
        }
    }
    ::close(silent);
    // The marker exists only if some part of the program ran the dbname's text as a command.
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ReportProgram, ImportsIntoPostgres) {
    REQUIRE_TEST_SERVER();
    TempDir logs;
    write(logs / "freeze_ws12-20240305T9.data",
          title + header(nine, 1) + row("10", "90", "1", "norm") + end);
    TestDatabase database;
    const std::string uri = "postgresql:///" + database.name() +
                            "?host=" + TestServer::get().socket() + "&user=postgres";
    // The keyword form imports the one record. The URI names the same database, so it imports
    // nothing new, and the summary shows the URI as given.
    for (const auto& [value, summary] :
         {std::pair<std::string, std::string>{database.connection(),
                                              "imported 1 runs, 1 instances, 1 rows, 1 disables"},
          {uri, "imported 0 runs, 0 instances, 0 rows, 0 disables from 1 files into " + uri}}) {
        const ProgramResult result = runReport({"import", "--db", value, logs.path()});
        EXPECT_EQ(result.exitCode, 0) << result.output;
        EXPECT_NE(result.output.find(summary), std::string::npos) << result.output;
    }
}

} // namespace
