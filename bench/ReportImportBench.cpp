// The whole `torvane-report import` of a shared folder of freeze logs into a fresh SQLite
// database, against the sqlite3 shell's own `.import` of the same rows as CSV into a fresh
// database. Aim: at least a quarter of its rows a second. `--rows=N` sets the number of rows
// (1,000,000 unless given).
#include "MeasuredRun.h"
#include "RatioReporter.h"
#include "support/TempDir.h"

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sqlite3.h>
#include <unistd.h>

namespace {

// Used when no `--rows=N` is given; the log folder holds exactly this many data rows, and each
// import must store exactly that many.
constexpr std::size_t defaultRows = 1000000;
// Six host folders, ws10 to ws15; hosts 0 and 3 (host % 3 == 0) write the verbose form with
// comment lines.
constexpr int hosts = 6;
// Runs start every 300 s, so one hourly file holds at most 3600 / 300 = 12 runs.
constexpr int intervalSeconds = 300;
// 2024-03-01 00:00 UTC: the first hour of every host's logs.
constexpr long long firstHour = 1709251200;

// Freeze-log files of several hosts, each in a folder of its own, and the same rows as CSV.
class LogFolder {
public:
    // Fills hour after hour and, within each hour, host after host, one file per host and hour,
    // until `rows_` data rows exist. With zero rows no file is written. The CSV gets the same rows
    // in the same order.
    explicit LogFolder(std::size_t rows) : rows_(rows) {
        std::filesystem::create_directory(folder_ / "logs");
        for (int host = 0; host < hosts; ++host)
            std::filesystem::create_directory(logs(host));
        std::ofstream csv(csvPath(), std::ios::binary);
        std::string csvText;
        std::size_t written = 0;
        // The last file is usually cut short: every loop below also stops once `written` reaches
        // `rows_`.
        for (long long hour = firstHour; written < rows_; hour += 3600)
            for (int host = 0; host < hosts && written < rows_; ++host) {
                std::string log = "Quorix Freeze Log\r\n\r\n";
                for (long long run = hour; run < hour + 3600 && written < rows_;
                     run += intervalSeconds)
                    writeRun(host, run, log, csvText, written);
                // The first file of host 0 is logs/ws10/freeze_ws10-20240301T0.data.
                write(logs(host) + "/freeze_" + hostName(host) + "-" + stamp(hour) + ".data", log);
                ++files_;
                // The CSV is appended once per log file, so at most one file's rows are held in
                // memory.
                csv << csvText;
                csvText.clear();
            }
    }

    std::size_t rows() const { return rows_; }
    std::size_t files() const { return files_; }
    std::string logs() const { return folder_ / "logs"; }
    std::string csvPath() const { return folder_ / "rows.csv"; }
    std::string path(const std::string& name) const { return folder_ / name; }

private:
    // Host 0 gives "ws10", host 5 gives "ws15".
    static std::string hostName(int host) { return "ws" + std::to_string(10 + host); }
    std::string logs(int host) const { return logs() + "/" + hostName(host); }

    // Uses gmtime_r, so the name does not depend on the local time zone. The hour is not padded:
    // 13:00 gives "T13" and midnight gives "T0".
    static std::string stamp(long long seconds) {
        const auto time = static_cast<std::time_t>(seconds);
        std::tm fields{};
        ::gmtime_r(&time, &fields);
        char text[32];
        std::snprintf(text, sizeof text, "%04d%02d%02dT%d", fields.tm_year + 1900,
                      fields.tm_mon + 1, fields.tm_mday, fields.tm_hour);
        return text;
    }

    static void write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }

    // Both bounds are inclusive. The fixed seed of `random_` makes every run of the benchmark
    // write the same logs and CSV.
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

    // A run of a few dozen records of one to three processes times one to three features; on
    // hosts at debug level 1, with the legend, the comment form of each row and decision texts.
    void writeRun(int host, long long start, std::string& log, std::string& csv,
                  std::size_t& written) {
        const bool verbose = host % 3 == 0;
        // The logged time lies 0 to 20 s after the run's start.
        log += "@log-time=" + std::to_string(start + pick(0, 20)) + "\r\n";
        if (verbose)
            log += "#log-time=" + stamp(start) + "\r\n";
        log += "@primetime=" + std::to_string(pick(0, 1)) +
               "\r\n@log-version=1.1\r\n@log-interval=" + std::to_string(intervalSeconds) +
               "\r\n@log-round=" + std::to_string(++rounds_[host]) + "\r\n@host=" + hostName(host) +
               "\r\n@os=linux\r\n@arch=x86_64\r\n";
        if (verbose)
            log += "\r\n# rule:appname:user:pid:exe:lm:product:feature:fversion:triggered:keyb:"
                   "mouse:cpu:i/o:weight:idle time:priority:disable:type:method\r\n"
                   "#    triggered: 0=no, 1=yes\r\n\r\n";
        // "norm" appears three times, so about half of the records are of that type.
        static const char* const types[] = {"norm",   "norm",     "norm",
                                            "ignore", "inactive", "missing"};
        static const char* const managers[] = {"flex", "lum", "none"};
        // Each record picks 10 to 30 as its count. It stops early once enough rows exist.
        for (int record = pick(10, 30); record > 0 && written < rows_; --record) {
            const int application = pick(0, 11);
            const std::string type = types[pick(0, 5)];
            const std::string weight = std::to_string(pick(0, 10) * 10);
            // Only "norm" records get a disable state of 0 to 2; every other type gets "4".
            const std::string disable = type == "norm" ? std::to_string(pick(0, 2)) : "4";
            const std::string activity[] = {
                std::to_string(pick(0, 40)) + ".5", std::to_string(pick(0, 200)),
                std::to_string(pick(0, 99)) + ".25", std::to_string(pick(0, 9))};
            // Twelve applications share four rule names: application 5 goes under rule1.
            const std::string prefix[] = {"rule" + std::to_string(application % 4),
                                          "app" + std::to_string(application),
                                          "user" + std::to_string(pick(0, 40))};
            const int processes = pick(1, 3);
            const int features = pick(1, 3);
            // One record gives 1 to 9 rows, one for each pair of process and feature.
            for (int process = 0; process < processes && written < rows_; ++process) {
                const std::string pid = std::to_string(pick(1000, 4000000));
                for (int feature = 0; feature < features && written < rows_; ++feature) {
                    // Twenty values, in the same order as the twenty columns of table `t` in
                    // sqliteCsvImport. Applications 0, 5 and 10 get a single space as their
                    // method.
                    const std::string columns[] = {
                        prefix[0],
                        prefix[1],
                        prefix[2],
                        pid,
                        "/opt/app" + std::to_string(application) + "/bin/tool" +
                            std::to_string(process),
                        managers[application % 3],
                        "product" + std::to_string(application),
                        "FEATURE_" + std::to_string(application) + "_" + std::to_string(feature),
                        "2023." + std::to_string(feature),
                        type == "ignore" ? "0" : "1",
                        activity[0],
                        activity[1],
                        activity[2],
                        activity[3],
                        weight,
                        std::to_string(pick(0, 86400)),
                        std::to_string(pick(0, 2)),
                        disable,
                        type,
                        application % 5 ? std::to_string(application % 3) : " ",
                    };
                    // The same values are joined by ':' in the log and ',' in the CSV. None of
                    // them contains a comma, colon or quote, so the CSV needs no quoting.
                    for (std::size_t i = 0; i < std::size(columns); ++i) {
                        log += (i ? ":" : "") + columns[i];
                        csv += (i ? "," : "") + columns[i];
                    }
                    // The log uses CRLF line ends and the CSV uses LF.
                    log += "\r\n";
                    csv += "\n";
                    if (verbose)
                        log += "# rule=" + prefix[0] + ":app=" + prefix[1] + ":pid=" + pid +
                               ":weight=" + weight + ":type=" + type + "\r\n";
                    // Only data rows count toward `rows_`; the verbose comment lines do not.
                    ++written;
                }
            }
            if (verbose)
                log += "# ACTIVITY: keyb=" + activity[0] + " mouse=" + activity[1] +
                       " cpu=" + activity[2] + " i/o=" + activity[3] + " \r\n# FALSE: weight(" +
                       weight + ") >= threshold(80)\r\n";
            log += "\r\n";
        }
    }

    // Declared first, so the temporary folder exists before the constructor body creates
    // subfolders in it.
    QuorixTest::TempDir folder_;
    std::size_t rows_;
    std::size_t files_ = 0;
    long long rounds_[hosts] = {};
    std::mt19937 random_{20240301};
};

// Set by main for the time the benchmarks run, and reset before the folder is destroyed.
LogFolder* folder = nullptr;

// Gives -1 if the open, prepare or step fails. Read-only opening makes a missing database count as
// a failure rather than creating it.
long long countRows(const std::string& database, const char* table) {
    sqlite3* db = nullptr;
    sqlite3_stmt* statement = nullptr;
    long long count = -1;
    const std::string sql = std::string("SELECT COUNT(*) FROM ") + table;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        count = sqlite3_column_int64(statement, 0);
    // Finalizing and closing null handles do nothing in SQLite, so the early failures need no
    // separate path.
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return count;
}

// Each run goes into a database of its own, removed afterwards with its journal or log.
std::string freshDatabase(const char* name) {
    // Removes the database and any rollback journal or WAL files. Removing a file that is not
    // there is not an error.
    const std::string database = folder->path(name);
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
        std::filesystem::remove(database + suffix);
    return database;
}

std::string outputOf(const std::string& path) {
    std::ifstream file(path);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Only the first 2000 characters, to keep the error message short.
    return text.substr(0, 2000);
}

// Runs one import per iteration; its wall time is the time shown.
void measureImport(benchmark::State& state, const std::string& program,
                   const std::vector<std::string>& arguments, const std::string& database,
                   const char* table) {
    double wallSeconds = 0;
    double cpuSeconds = 0;
    for (auto _ : state) {
        const std::string output = folder->path("output.txt");
        const ChildCost cost = runMeasured(program, arguments, output);
        const long long stored = countRows(database, table);
        // A run counts only if it exits with 0 and the table holds exactly the generated row
        // count.
        if (cost.exitCode != 0 || stored != static_cast<long long>(folder->rows())) {
            state.SkipWithError((program + " ended with " + std::to_string(cost.exitCode) +
                                 " and stored " + std::to_string(stored) + " rows:\n" +
                                 outputOf(output))
                                    .c_str());
            return;
        }
        state.SetIterationTime(cost.wallSeconds);
        wallSeconds += cost.wallSeconds;
        cpuSeconds += cost.cpuSeconds;
        // `database` is `folder->path(name)`, so its file name rebuilds the same path. Deleting it
        // lets the next iteration import into an empty database again.
        freshDatabase(std::filesystem::path(database).filename().c_str());
    }
    // Rows per wall second over all iterations: 1,000,000 rows imported once in 4 s gives 250,000.
    state.counters["rows_per_s"] =
        static_cast<double>(folder->rows()) * static_cast<double>(state.iterations()) / wallSeconds;
    state.counters["cpu_ms"] =
        benchmark::Counter(cpuSeconds * 1000, benchmark::Counter::kAvgIterations);
}

// The shell opens the database given first, then runs the remaining arguments in order: create the
// table, switch to CSV mode, import the file.
void sqliteCsvImport(benchmark::State& state) {
    if (::access(SQLITE3_SHELL, X_OK) != 0) {
        state.SkipWithError("no sqlite3 shell: install the Debian package sqlite3");
        return;
    }
    // With no header line in the CSV, every line is imported as a row of the already created
    // table.
    const std::string database = freshDatabase("csv.sqlite");
    measureImport(state, SQLITE3_SHELL,
                  {database,
                   "CREATE TABLE t (rule TEXT, application TEXT, user_name TEXT, pid INTEGER,"
                   " executable TEXT, license_manager TEXT, product TEXT, feature TEXT,"
                   " feature_version TEXT, triggered INTEGER, keyboard REAL, mouse REAL, cpu REAL,"
                   " io REAL, weight REAL, idle_seconds INTEGER, priority INTEGER,"
                   " disable_state INTEGER, record_type TEXT, method INTEGER)",
                   ".mode csv", ".import " + folder->csvPath() + " t"},
                  database, "t");
}

// The report tool's row count is taken from its `processes` table.
void reportImport(benchmark::State& state) {
    const std::string database = freshDatabase("report.sqlite");
    measureImport(state, TORVANE_REPORT_BINARY, {"import", "--db", database, folder->logs()},
                  database, "processes");
    state.SetLabel(std::to_string(folder->files()) + " files");
}

// One iteration each, since every iteration imports the whole folder and deletes its database
// afterwards.
BENCHMARK(sqliteCsvImport)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(reportImport)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// "--rows=N" among the arguments benchmark::Initialize left, or the default.
std::size_t rowsWanted(int argc, char** argv) {
    constexpr std::string_view option = "--rows=";
    std::size_t rows = defaultRows;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument.starts_with(option))
            std::from_chars(argument.data() + option.size(), argument.data() + argument.size(),
                            rows);
    }
    return rows;
}

} // namespace

// Prints, after the usual table, the rows a second of each and their ratio.
int main(int argc, char** argv) {
    // Runs first so the library's own flags are removed before `--rows` is looked for.
    benchmark::Initialize(&argc, argv);
    LogFolder logFolder(rowsWanted(argc, argv));
    folder = &logFolder;
    std::printf("%zu rows in %zu freeze-log files of %d hosts\n", logFolder.rows(),
                logFolder.files(), hosts);
    // The sqlite3 CSV import is the reference. The report import must reach at least 0.25 times
    // its rows a second.
    RatioReporter reporter("sqliteCsvImport", "reportImport", "rows_per_s", 1.0, "rows/s", 0.25,
                           RatioReporter::Target::AT_LEAST);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Cleared while `logFolder` still exists, before its temporary folder is removed.
    folder = nullptr;
    benchmark::Shutdown();
    return 0;
}
