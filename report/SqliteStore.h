#pragma once

#include "ReportStore.h"

#include <array>
#include <memory>

struct sqlite3;
struct sqlite3_stmt;

namespace Quorix {

// A SQLite database file. It is created (mode 0644 less the umask) when missing and asked for,
// refused when missing otherwise; a link, a file
// that is not regular or not the account's own, or a folder that other accounts may write in
// (where they could plant its journal) is refused.
class SqliteStore : public ReportStore {
public:
    explicit SqliteStore(const std::string& path, bool createMissing = true);
    ~SqliteStore() override;
    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;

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
    class Statement;
    // The statements of an import, each prepared once for all its rows.
    enum class Prepared {
        BEGIN,
        COMMIT,
        ADD_RUN,
        FIND_RUN,
        LATEST_RUN,
        ADD_INSTANCE,
        ADD_ROW,
        COUNT
    };

    void execute(const std::string& sql);
    Statement& prepared(Prepared which, const char* sql);
    [[noreturn]] void fail(const std::string& what);

    std::string path_;
    sqlite3* db_ = nullptr;
    std::array<std::unique_ptr<Statement>, static_cast<std::size_t>(Prepared::COUNT)> prepared_;
};

} // namespace Quorix
