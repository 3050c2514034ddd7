/*
 * Implements the report store over libpq. The constructor parses the connection text, refusing one
 * that holds a password, connects with a default timeout and application name, and then checks for
 * or creates the tables. Every statement goes through run, which rewrites '?' placeholders into
 * PostgreSQL's numbered form. run sends each parameter as text, either typed int8 or float8 or
 * left for the server to infer, and turns result cells back into ReportValue variants shaped as
 * SQLite would give them. firstId builds on run for INSERT ... RETURNING and single-id lookups,
 * and fail throws a ReportStoreError naming the connection and the step.
 */
#include "PostgresStore.h"

#include "ReportSchema.h"

#include <charconv>
#include <cstdlib>
#include <libpq-fe.h>
#include <memory>

namespace Quorix {

namespace {

// The type ids of the server's catalogue that a result column may have, stable across versions.
constexpr Oid boolType = 16;
constexpr Oid int8Type = 20;
constexpr Oid int2Type = 21;
constexpr Oid int4Type = 23;
constexpr Oid float4Type = 700;
constexpr Oid float8Type = 701;
constexpr Oid numericType = 1700;

// Owns a PGresult, so PQclear runs on every exit from run, including when fail throws.
struct ResultDeleter {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// Owns the option array from PQconninfoParse or PQconndefaults and frees it with PQconninfoFree.
struct OptionsDeleter {
    void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};
using Options = std::unique_ptr<PQconninfoOption, OptionsDeleter>;

// libpq messages end in a newline; stripping it keeps the thrown message on one line.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Whether the option is set, to something.
bool hasOption(const PQconninfoOption* options, const std::string& keyword) {
    // The option array ends with an entry whose keyword is null.
    for (const PQconninfoOption* option = options; option->keyword; ++option)
        if (keyword == option->keyword)
            return option->val && *option->val;
    return false;
}

// The parsed connection, refused when it holds a password.
Options parsedConnection(const std::string& connection) {
    char* error = nullptr;
    // A null result means a syntax error, with error holding libpq's message, or out of memory,
    // with error left null.
    Options options(PQconninfoParse(connection.c_str(), &error));
    if (!options) {
        const std::string message = error ? trimmed(error) : "out of memory";
        PQfreemem(error);
        throw ReportStoreError("the PostgreSQL connection cannot be read: " + message);
    }
    // This check runs before any connection is attempted, so a password never reaches the server.
    if (hasOption(options.get(), "password"))
        throw ReportStoreError(
            "the PostgreSQL connection holds a password, which every account can read in the"
            " process list; put it in ~/.pgpass (or the file PGPASSFILE names), or name a"
            " service of ~/.pg_service.conf (or PGSERVICEFILE) with --db service=NAME");
    return options;
}

// PostgreSQL numbers its parameters; "?" in quoted texts, quoted names and comments stays.
std::string numberedParameters(const std::string& sql) {
    // For example, "SELECT ? WHERE a = '?' AND b = ?" becomes "SELECT $1 WHERE a = '?' AND b =
    // $2". A doubled quote, as in 'it''s', reads as two literals back to back, which copies the
    // same text.
    std::string numbered;
    int count = 0;
    for (std::size_t i = 0; i < sql.size(); ++i) {
        const char c = sql[i];
        if (c == '\'' || c == '"') {
            const std::size_t close = sql.find(c, i + 1);
            // A quote that is never closed copies the rest of the text unchanged.
            const std::size_t last = close == std::string::npos ? sql.size() : close + 1;
            numbered.append(sql, i, last - i);
            // The loop's ++i then lands just past the copied span.
            i = last - 1;
        } else if (sql.compare(i, 2, "--") == 0 || sql.compare(i, 2, "/*") == 0) {
            const bool line = c == '-';
            const std::size_t close = sql.find(line ? "\n" : "*/", i + 2);
            const std::size_t last =
                close == std::string::npos ? sql.size() : close + (line ? 1 : 2);
            numbered.append(sql, i, last - i);
            i = last - 1;
        } else if (c == '?') {
            // Numbering starts at $1 and follows the order of the '?' marks, which must match the
            // order of the parameters.
            numbered += '$' + std::to_string(++count);
        } else {
            numbered += c;
        }
    }
    return numbered;
}

// A numeric written without a fraction is an integer, as SQLite would give it.
ReportValue numericValue(const char* text, std::size_t length, bool integral) {
    const char* end = text + length;
    if (integral) {
        std::int64_t integer = 0;
        const auto [stop, error] = std::from_chars(text, end, integer);
        if (error == std::errc() && stop == end)
            return integer;
    }
    double real = 0;
    const auto [stop, error] = std::from_chars(text, end, real);
    if (error == std::errc() && stop == end)
        return real;
    return std::strtod(text, nullptr); // "Infinity", "-Infinity", "NaN"
}

// Results are requested in text format, so every cell is text decoded by the column's type. For
// example, numeric "12" gives int64 12, "12.50" gives double 12.5, and "1e3" gives a double. A
// type not listed here, such as a timestamp, comes back as a string.
ReportValue valueOf(const PGresult* result, int row, int column) {
    if (PQgetisnull(result, row, column))
        return std::monostate();
    const char* text = PQgetvalue(result, row, column);
    const std::size_t length = static_cast<std::size_t>(PQgetlength(result, row, column));
    switch (PQftype(result, column)) {
    case int2Type:
    case int4Type:
    case int8Type:
        return numericValue(text, length, true);
    case float4Type:
    case float8Type:
        return numericValue(text, length, false);
    case numericType:
        return numericValue(text, length,
                            std::string_view(text, length).find_first_of(".eE") ==
                                std::string_view::npos);
    case boolType: // a comparison's result, an integer in SQLite
        // The server writes a boolean as "t" or "f".
        return std::int64_t{*text == 't' ? 1 : 0};
    default:
        return std::string(text, length);
    }
}

// An empty optional becomes SQL NULL through the monostate case of run.
template <typename Value> ReportValue valueOf(const std::optional<Value>& value) {
    if (value)
        return *value;
    return std::monostate();
}

} // namespace

// For example, "host = db" is cut to the keyword "host", matched against libpq's known keywords
// and taken as PostgreSQL. "a=b.sqlite" stays a SQLite path because "a" is no keyword. Only
// trailing spaces before '=' are trimmed.
bool isPostgresConnection(const std::string& database) {
    if (database.starts_with("postgresql://") || database.starts_with("postgres://"))
        return true;
    const auto equals = database.find('=');
    if (equals == std::string::npos)
        return false;
    std::string keyword = database.substr(0, equals);
    while (!keyword.empty() && keyword.back() == ' ')
        keyword.pop_back();
    const Options defaults(PQconndefaults());
    // When libpq cannot build its defaults, the value is treated as a SQLite file.
    if (!defaults)
        return false;
    for (const PQconninfoOption* option = defaults.get(); option->keyword; ++option)
        if (keyword == option->keyword)
            return true;
    return false;
}

PostgresStore::PostgresStore(const std::string& connection, bool createMissing)
    : connection_(connection) {
    // Parsing first makes an unreadable connection or one with a password throw before any
    // connection attempt.
    const Options options = parsedConnection(connection);
    // Keywords given later win: the connection's own timeout over ours.
    const bool ownTimeout =
        hasOption(options.get(), "connect_timeout") || std::getenv("PGCONNECT_TIMEOUT");
    const char* const keywords[] = {"connect_timeout", "fallback_application_name", "dbname",
                                    nullptr};
    // With expand_dbname set to 1, the dbname value is expanded as a whole connection string, and
    // its settings override the earlier entries. libpq ignores an empty value, so "" leaves the
    // timeout to the connection or to PGCONNECT_TIMEOUT.
    const char* const values[] = {ownTimeout ? "" : "10", "torvane-report", connection.c_str(),
                                  nullptr};
    // The connection object comes back even when connecting failed, so prepareTables checks both
    // null and status.
    db_ = PQconnectdbParams(keywords, values, 1);
    // No destructor runs for a constructor that throws.
    try {
        prepareTables(createMissing);
    } catch (...) {
        PQfinish(db_);
        throw;
    }
}

void PostgresStore::prepareTables(bool createMissing) {
    if (!db_)
        throw ReportStoreError("the PostgreSQL database " + connection_ +
                               " cannot be reached: " + "out of memory");
    if (PQstatus(db_) != CONNECTION_OK)
        throw ReportStoreError("the PostgreSQL database " + connection_ +
                               " cannot be reached: " + trimmed(PQerrorMessage(db_)));
    // to_regclass yields NULL for a missing table, so the single boolean row is true only when all
    // three exist. valueOf turns that boolean into int64 1 or 0.
    const ReportRows present = run("SELECT to_regclass('runs') IS NOT NULL AND"
                                   " to_regclass('instances') IS NOT NULL AND"
                                   " to_regclass('processes') IS NOT NULL",
                                   {}, "looking for its tables");
    // Once the tables are there a role with INSERT and SELECT on them is enough.
    if (present.at(0).at(0) == ReportValue(std::int64_t{1}))
        return;
    if (!createMissing)
        fail("looking for its tables", "it holds none; import freeze logs into it first");
    // The schema is created inside one transaction. If a statement throws before COMMIT, the
    // constructor closes the connection and the server discards the uncommitted work.
    begin();
    // This text becomes the id column definition of the shared schema in PostgreSQL's dialect.
    for (const std::string& statement : reportSchema("BIGINT GENERATED ALWAYS AS IDENTITY"
                                                     " PRIMARY KEY"))
        run(statement, {}, "making its tables");
    commit();
}

PostgresStore::~PostgresStore() {
    PQfinish(db_);
}

void PostgresStore::fail(const std::string& what, const std::string& message) {
    throw ReportStoreError("the PostgreSQL database " + connection_ + " failed " + what + ": " +
                           message);
}

// Parameters travel as text. An int64 becomes decimal text typed int8, a double becomes shortest
// to_chars text typed float8, a string goes untyped (0) so the server infers its type, and
// monostate becomes a null pointer, which is SQL NULL. For example, {42, 1.5, "ws12", monostate}
// sends "42", "1.5", "ws12" and NULL.
ReportRows PostgresStore::run(const std::string& sql, const std::vector<ReportValue>& parameters,
                              const char* what) {
    std::vector<Oid> types;
    std::vector<std::string> texts;
    std::vector<const char*> values;
    types.reserve(parameters.size());
    texts.reserve(parameters.size());
    for (const ReportValue& parameter : parameters) {
        if (const auto* integer = std::get_if<std::int64_t>(&parameter)) {
            types.push_back(int8Type);
            texts.push_back(std::to_string(*integer));
        } else if (const auto* real = std::get_if<double>(&parameter)) {
            char buffer[32];
            const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, *real);
            types.push_back(float8Type);
            texts.emplace_back(buffer, error == std::errc() ? end : buffer);
        } else if (const auto* text = std::get_if<std::string>(&parameter)) {
            // libpq takes C strings, so a NUL would silently cut the text; it is refused instead.
            if (text->find('\0') != std::string::npos)
                fail(what, "a text holds a NUL byte, which PostgreSQL does not store");
            types.push_back(0);
            texts.push_back(*text);
        } else {
            types.push_back(0);
            texts.emplace_back();
        }
    }
    // Pointers are taken only once texts is complete, so no later push_back can move the strings
    // they point into.
    for (std::size_t i = 0; i < parameters.size(); ++i)
        values.push_back(std::holds_alternative<std::monostate>(parameters[i]) ? nullptr
                                                                               : texts[i].c_str());
    const Result result(PQexecParams(db_, numberedParameters(sql).c_str(),
                                     static_cast<int>(parameters.size()), types.data(),
                                     values.data(), nullptr, nullptr, 0));
    // A null result, from lack of memory or a lost connection, counts as a fatal error, and its
    // message comes from the connection.
    const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
        fail(what, trimmed(result ? PQresultErrorMessage(result.get()) : PQerrorMessage(db_)));
    ReportRows rows;
    // A command without a result set has zero tuples, which gives an empty ReportRows.
    for (int row = 0; row < PQntuples(result.get()); ++row) {
        std::vector<ReportValue> columns;
        for (int column = 0; column < PQnfields(result.get()); ++column)
            columns.push_back(valueOf(result.get(), row, column));
        rows.push_back(std::move(columns));
    }
    return rows;
}

// Returns the first column of the first row, or nothing when no row came back. std::get expects
// int64, which BIGINT id columns give through valueOf.
std::optional<std::int64_t> PostgresStore::firstId(const std::string& sql,
                                                   const std::vector<ReportValue>& parameters,
                                                   const char* what) {
    const ReportRows rows = run(sql, parameters, what);
    if (rows.empty())
        return std::nullopt;
    return std::get<std::int64_t>(rows[0].at(0));
}

void PostgresStore::begin() {
    run("BEGIN", {}, "beginning a transaction");
}

void PostgresStore::commit() {
    run("COMMIT", {}, "committing");
}

// Skipped when the connection is idle, so it can run with no transaction open. The ROLLBACK result
// is discarded and never throws, which lets it run while an error unwinds.
void PostgresStore::rollback() {
    if (PQtransactionStatus(db_) != PQTRANS_IDLE)
        PQclear(PQexec(db_, "ROLLBACK"));
}

// Returns the run's id and whether this call inserted it. When the insert hits a conflict,
// RETURNING gives no row, and the existing run is looked up by host, log time and round.
std::pair<std::int64_t, bool> PostgresStore::addRun(const ReportRun& run) {
    const auto added =
        firstId("INSERT INTO runs (source, host, log_time, log_round, interval_seconds,"
                " prime_time, log_version, os, arch) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"
                " ON CONFLICT DO NOTHING RETURNING id",
                {run.source, run.host, run.logTime, run.round, valueOf(run.interval),
                 valueOf(run.primeTime), run.version, run.os, run.arch},
                "writing");
    if (added)
        return {*added, true};
    const auto existing =
        firstId("SELECT id FROM runs WHERE host = ? AND log_time = ? AND log_round = ?",
                {run.host, run.logTime, run.round}, "reading");
    if (!existing)
        fail("finding a run it holds", "none");
    return {*existing, false};
}

// The period is half-open, from inclusive and to exclusive, and the newest run is chosen by log
// time and then by round.
std::optional<std::int64_t> PostgresStore::latestRun(const std::string& source, std::int64_t from,
                                                     std::int64_t to) {
    return firstId("SELECT id FROM runs WHERE source = ? AND log_time >= ? AND"
                   " log_time < ? ORDER BY log_time DESC, log_round DESC LIMIT 1",
                   {source, from, to}, "reading");
}

// Returns nothing when the insert conflicts; unlike addRun, no existing id is looked up.
std::optional<std::int64_t> PostgresStore::addInstance(std::int64_t runId,
                                                       const ReportInstance& instance) {
    return firstId("INSERT INTO instances (run_id, part, record, rule, application, user_name,"
                   " license_manager, product, triggered, keyboard, mouse, cpu, io, weight,"
                   " idle_seconds, priority, disable_state, record_type, method, decision) VALUES"
                   " (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
                   " ON CONFLICT DO NOTHING RETURNING id",
                   {runId,
                    instance.part,
                    instance.record,
                    instance.rule,
                    instance.application,
                    instance.user,
                    instance.licenseManager,
                    instance.product,
                    valueOf(instance.triggered),
                    valueOf(instance.keyboard),
                    valueOf(instance.mouse),
                    valueOf(instance.cpu),
                    valueOf(instance.io),
                    valueOf(instance.weight),
                    valueOf(instance.idleSeconds),
                    valueOf(instance.priority),
                    valueOf(instance.disable),
                    instance.type,
                    valueOf(instance.method),
                    instance.decision},
                   "writing");
}

// The ordinal keeps the order of an instance's rows; loadReportData sorts process rows by it.
void PostgresStore::addRow(std::int64_t instanceId, const ReportRow& row) {
    run("INSERT INTO processes (instance_id, ordinal, pid, executable, feature,"
        " feature_version) VALUES (?, ?, ?, ?, ?, ?)",
        {instanceId, row.ordinal, valueOf(row.pid), row.executable, row.feature,
         row.featureVersion},
        "writing");
}

ReportRows PostgresStore::select(const std::string& sql,
                                 const std::vector<ReportValue>& parameters) {
    return run(sql, parameters, "reading");
}

} // namespace Quorix
