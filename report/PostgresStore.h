#pragma once

#include "ReportStore.h"

typedef struct pg_conn PGconn;

namespace Quorix {

// Whether a --db value names a PostgreSQL database rather than a SQLite file: a URI
// ("postgresql://", "postgres://") or a key=value string that begins with a libpq keyword, as in
// "service=freeze" or "host=db dbname=freeze".
bool isPostgresConnection(const std::string& database);

// A PostgreSQL database, reached through libpq with the connection given. A connection that
// holds a password is refused: every account can read it in the process list. The tables are
// made when missing and asked for (never the database), refused when missing otherwise. The
// connection attempt gives up after 10 seconds unless the connection or PGCONNECT_TIMEOUT says
// otherwise.
class PostgresStore : public ReportStore {
public:
    explicit PostgresStore(const std::string& connection, bool createMissing = true);
    ~PostgresStore() override;
    PostgresStore(const PostgresStore&) = delete;
    PostgresStore& operator=(const PostgresStore&) = delete;

    void begin() override;
    void commit() override;
    void rollback() override;
    std::pair<std::int64_t, bool> addRun(const ReportRun& run) override;
    std::optional<std::int64_t> latestRun(const std::string& source, std::int64_t from,
                                          std::int64_t to) override;
    std::optional<std::int64_t> addInstance(std::int64_t runId,
                                            const ReportInstance& instance) override;
    void addRow(std::int64_t instanceId, const ReportRow& row) override;
    ReportRows select(const std::string& sql, const std::vector<ReportValue>& parameters) override;

private:
    void prepareTables(bool createMissing);
    ReportRows run(const std::string& sql, const std::vector<ReportValue>& parameters,
                   const char* what);
    std::optional<std::int64_t>
    firstId(const std::string& sql, const std::vector<ReportValue>& parameters, const char* what);
    [[noreturn]] void fail(const std::string& what, const std::string& message);

    std::string connection_;
    PGconn* db_ = nullptr;
};

} // namespace Quorix
