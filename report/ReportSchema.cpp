/*
 * Builds the statements that create the report's tables and index when they are missing, with the
 * caller's key column type pasted into the id columns of runs and instances. A run is unique by
 * host, log time and round, an instance by its run, part and record, and a process row by its
 * instance and ordinal. Each statement uses IF NOT EXISTS, so running the whole list again on an
 * existing database changes nothing.
 */
#include "ReportSchema.h"

namespace Quorix {

std::vector<std::string> reportSchema(const std::string& generatedKey) {
    return {
        "CREATE TABLE IF NOT EXISTS runs (id " + generatedKey +
            ", source TEXT NOT NULL, host TEXT NOT NULL, log_time BIGINT NOT NULL,"
            " log_round BIGINT NOT NULL, interval_seconds BIGINT, prime_time BIGINT,"
            " log_version TEXT NOT NULL, os TEXT NOT NULL, arch TEXT NOT NULL,"
            " UNIQUE (host, log_time, log_round))",
        "CREATE INDEX IF NOT EXISTS runs_by_source ON runs (source, log_time)",
        "CREATE TABLE IF NOT EXISTS instances (id " + generatedKey +
            ", run_id BIGINT NOT NULL REFERENCES runs (id), part TEXT NOT NULL,"
            " record BIGINT NOT NULL, rule TEXT NOT NULL, application TEXT NOT NULL,"
            " user_name TEXT NOT NULL, license_manager TEXT NOT NULL, product TEXT NOT NULL,"
            " triggered BIGINT, keyboard DOUBLE PRECISION, mouse DOUBLE PRECISION,"
            " cpu DOUBLE PRECISION, io DOUBLE PRECISION, weight DOUBLE PRECISION,"
            " idle_seconds BIGINT, priority BIGINT, disable_state BIGINT,"
            " record_type TEXT NOT NULL, method BIGINT, decision TEXT NOT NULL, UNIQUE (run_id, "
            "part, record))",
        "CREATE TABLE IF NOT EXISTS processes (instance_id BIGINT NOT NULL REFERENCES instances "
        "(id), ordinal BIGINT NOT NULL, pid BIGINT, executable TEXT NOT NULL,"
        " feature TEXT NOT NULL, feature_version TEXT NOT NULL, PRIMARY KEY (instance_id, "
        "ordinal))",
    };
}

} // namespace Quorix
