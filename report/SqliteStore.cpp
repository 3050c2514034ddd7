#include "SqliteStore.h"

#include "ReportSchema.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>

namespace Quorix {

namespace {

// "." for a bare name and "/" for a file at the root: "/a/b.db" gives "/a", and "/b.db" gives "/".
std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Another account that may write in the folder could plant the journal SQLite rolls back from.
void checkFolder(const std::string& path) {
    const std::string folder = folderOf(path);
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0)
        throw ReportStoreError("its folder " + folder + " cannot be read: " + std::strerror(errno));
    // A folder passes only if this account or root owns it and neither its group nor others may
    // write to it.
    if ((status.st_uid != ::geteuid() && status.st_uid != 0) ||
        (status.st_mode & (S_IWGRP | S_IWOTH)))
        throw ReportStoreError("its folder " + folder +
                               " may be written by other accounts; choose another with --db");
}

// lstat sees a symbolic link as itself, not as its target. A missing file is created empty, with
// mode 0644, only when createMissing is set; O_EXCL with O_NOFOLLOW makes the open fail rather
// than reuse a file or link that is already there. An existing file must be a regular file owned
// by the effective user.
void checkOrCreate(const std::string& path, bool createMissing) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno != ENOENT)
            throw ReportStoreError(std::strerror(errno));
        if (!createMissing)
            throw ReportStoreError("it does not exist; import freeze logs into it first");
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0)
            throw ReportStoreError(std::string("cannot be created: ") + std::strerror(errno));
        ::close(fd);
        return;
    }
    if (S_ISLNK(status.st_mode))
        throw ReportStoreError("it is a link, not followed");
    if (!S_ISREG(status.st_mode))
        throw ReportStoreError("it is not a regular file");
    if (status.st_uid != ::geteuid())
        throw ReportStoreError("it belongs to another account");
}

} // namespace

// Binds values to the next "?" in order, so the bind calls must follow the SQL's placeholders.
class SqliteStore::Statement {
public:
    Statement(SqliteStore& store, const char* sql) : store_(store) {
        if (sqlite3_prepare_v2(store.db_, sql, -1, &statement_, nullptr) != SQLITE_OK)
            store.fail("preparing a statement");
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Ready for another use, with no values bound.
    Statement& again() {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
        index_ = 0;
        return *this;
    }

    Statement& bind(const std::string& text) {
        // SQLITE_TRANSIENT makes SQLite copy the text at once. Passing the length keeps any
        // embedded NUL bytes.
        check(sqlite3_bind_text(statement_, ++index_, text.data(), static_cast<int>(text.size()),
                                SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bind(std::int64_t value) {
        check(sqlite3_bind_int64(statement_, ++index_, value));
        return *this;
    }
    // An empty optional still takes its place as NULL, so the values after it keep their
    // positions.
    template <typename Value> Statement& bind(const std::optional<Value>& value) {
        if (value)
            return bind(*value);
        check(sqlite3_bind_null(statement_, ++index_));
        return *this;
    }
    Statement& bind(double value) {
        check(sqlite3_bind_double(statement_, ++index_, value));
        return *this;
    }
    Statement& bind(const ReportValue& value) {
        return std::visit(
            [this](const auto& held) -> Statement& {
                if constexpr (std::is_same_v<std::decay_t<decltype(held)>, std::monostate>) {
                    check(sqlite3_bind_null(statement_, ++index_));
                    return *this;
                } else {
                    return bind(held);
                }
            },
            value);
    }
    // The next result row with every column, or nothing after the last.
    std::optional<std::vector<ReportValue>> row() {
        // A step that neither yields a row nor finishes throws, so a query stops on its first
        // error.
        const int result = sqlite3_step(statement_);
        if (result == SQLITE_DONE)
            return std::nullopt;
        if (result != SQLITE_ROW)
            store_.fail("reading");
        std::vector<ReportValue> values;
        for (int column = 0; column < sqlite3_column_count(statement_); ++column)
            values.push_back(valueOf(column));
        return values;
    }
    // The first column of the first result row, if there is one. The statement is done with
    // then: one left running would keep the transaction from its commit.
    std::optional<std::int64_t> step() {
        // Serves inserts, BEGIN, COMMIT and single-value lookups: a NULL first column gives
        // nothing, just as no row does.
        const int result = sqlite3_step(statement_);
        if (result != SQLITE_ROW && result != SQLITE_DONE)
            store_.fail("writing");
        std::optional<std::int64_t> value;
        if (result == SQLITE_ROW && sqlite3_column_type(statement_, 0) != SQLITE_NULL)
            value = sqlite3_column_int64(statement_, 0);
        sqlite3_reset(statement_);
        return value;
    }

private:
    ReportValue valueOf(int column) {
        switch (sqlite3_column_type(statement_, column)) {
        case SQLITE_INTEGER:
            return sqlite3_column_int64(statement_, column);
        case SQLITE_FLOAT:
            return sqlite3_column_double(statement_, column);
        case SQLITE_NULL:
            return std::monostate();
        default:
            return std::string(
                reinterpret_cast<const char*>(sqlite3_column_text(statement_, column)),
                static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
        }
    }
    void check(int result) {
        if (result != SQLITE_OK)
            store_.fail("binding a value");
    }
    SqliteStore& store_;
    sqlite3_stmt* statement_ = nullptr;
    int index_ = 0;
};

SqliteStore::SqliteStore(const std::string& path, bool createMissing) : path_(path) {
    try {
        checkFolder(path);
        checkOrCreate(path, createMissing);
    } catch (const ReportStoreError& error) {
        throw ReportStoreError("the database " + path + " cannot be used: " + error.what());
    }
    // SQLITE_OPEN_NOFOLLOW refuses a link put in place after the checks. Without
    // SQLITE_OPEN_CREATE, SQLite never makes the file itself.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW,
                        nullptr) != SQLITE_OK)
        fail("opening");
    sqlite3_busy_timeout(db_, 10000);
    execute("PRAGMA foreign_keys = ON");
    // A commit in write-ahead mode waits for no disk: a crash loses at most the last files'
    // transactions, never the database, and a later import adds them again.
    execute("PRAGMA journal_mode = WAL");
    execute("PRAGMA synchronous = NORMAL");
    for (const std::string& statement : reportSchema("INTEGER PRIMARY KEY"))
        execute(statement);
}

SqliteStore::~SqliteStore() {
    // The cached statements are finalized first, because sqlite3_close returns busy and keeps the
    // connection open while any statement remains.
    prepared_ = {};
    sqlite3_close(db_);
}

void SqliteStore::fail(const std::string& what) {
    throw ReportStoreError("the database " + path_ + " failed " + what + ": " +
                           (db_ ? sqlite3_errmsg(db_) : "out of memory"));
}

// Each kind of statement is prepared on its first use and reused after that. The sql argument of
// later calls is ignored, so each Prepared value must always come with the same text.
SqliteStore::Statement& SqliteStore::prepared(Prepared which, const char* sql) {
    auto& statement = prepared_[static_cast<std::size_t>(which)];
    if (!statement)
        statement = std::make_unique<Statement>(*this, sql);
    return statement->again();
}

void SqliteStore::execute(const std::string& sql) {
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        fail("setting up its tables");
}

void SqliteStore::begin() {
    prepared(Prepared::BEGIN, "BEGIN").step();
}

void SqliteStore::commit() {
    prepared(Prepared::COMMIT, "COMMIT").step();
}

void SqliteStore::rollback() {
    // Rolls back only while a transaction is open and ignores any failure, so error handling may
    // call it after a failed begin or commit without a second throw.
    if (!sqlite3_get_autocommit(db_))
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

std::pair<std::int64_t, bool> SqliteStore::addRun(const ReportRun& run) {
    // A new run yields a RETURNING row. A run already held under the same host, log time and round
    // conflicts and yields none, so its id is then looked up by those three values.
    const auto added =
        prepared(Prepared::ADD_RUN,
                 "INSERT INTO runs (source, host, log_time, log_round, interval_seconds,"
                 " prime_time, log_version, os, arch) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"
                 " ON CONFLICT DO NOTHING RETURNING id")
            .bind(run.source)
            .bind(run.host)
            .bind(run.logTime)
            .bind(run.round)
            .bind(run.interval)
            .bind(run.primeTime)
            .bind(run.version)
            .bind(run.os)
            .bind(run.arch)
            .step();
    if (added)
        return {*added, true};
    const auto existing =
        prepared(Prepared::FIND_RUN,
                 "SELECT id FROM runs WHERE host = ? AND log_time = ? AND log_round = ?")
            .bind(run.host)
            .bind(run.logTime)
            .bind(run.round)
            .step();
    if (!existing)
        fail("finding a run it holds");
    return {*existing, false};
}

std::optional<std::int64_t> SqliteStore::latestRun(const std::string& source, std::int64_t from,
                                                   std::int64_t to) {
    // Among runs in the range, the latest log time wins, and the higher round breaks a tie; an
    // empty range gives nothing.
    return prepared(Prepared::LATEST_RUN,
                    "SELECT id FROM runs WHERE source = ? AND log_time >= ? AND"
                    " log_time < ? ORDER BY log_time DESC, log_round DESC LIMIT 1")
        .bind(source)
        .bind(from)
        .bind(to)
        .step();
}

std::optional<std::int64_t> SqliteStore::addInstance(std::int64_t runId,
                                                     const ReportInstance& instance) {
    // A record already stored for this run, part and record number yields no RETURNING row, so the
    // file can be imported again without adding the same instances twice.
    return prepared(Prepared::ADD_INSTANCE,
                    "INSERT INTO instances (run_id, part, record, rule, application, user_name,"
                    " license_manager, product, triggered, keyboard, mouse, cpu, io, weight,"
                    " idle_seconds, priority, disable_state, record_type, method, decision) VALUES"
                    " (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
                    " ON CONFLICT DO NOTHING RETURNING id")
        .bind(runId)
        .bind(instance.part)
        .bind(instance.record)
        .bind(instance.rule)
        .bind(instance.application)
        .bind(instance.user)
        .bind(instance.licenseManager)
        .bind(instance.product)
        .bind(instance.triggered)
        .bind(instance.keyboard)
        .bind(instance.mouse)
        .bind(instance.cpu)
        .bind(instance.io)
        .bind(instance.weight)
        .bind(instance.idleSeconds)
        .bind(instance.priority)
        .bind(instance.disable)
        .bind(instance.type)
        .bind(instance.method)
        .bind(instance.decision)
        .step();
}

void SqliteStore::addRow(std::int64_t instanceId, const ReportRow& row) {
    // There is no conflict clause here: a second row with the same instance and ordinal fails the
    // primary key, and the step throws.
    prepared(Prepared::ADD_ROW,
             "INSERT INTO processes (instance_id, ordinal, pid, executable, feature,"
             " feature_version) VALUES (?, ?, ?, ?, ?, ?)")
        .bind(instanceId)
        .bind(row.ordinal)
        .bind(row.pid)
        .bind(row.executable)
        .bind(row.feature)
        .bind(row.featureVersion)
        .step();
}

ReportRows SqliteStore::select(const std::string& sql, const std::vector<ReportValue>& parameters) {
    // A new statement for each query, finalized when it leaves scope. Binding more values than
    // there are "?" marks throws, and any mark left unbound reads as NULL.
    Statement statement(*this, sql.c_str());
    for (const ReportValue& parameter : parameters)
        statement.bind(parameter);
    ReportRows rows;
    while (auto row = statement.row())
        rows.push_back(std::move(*row));
    return rows;
}

} // namespace Quorix
