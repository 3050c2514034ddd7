#pragma once

#include "AllowList.h"
#include "IPC/TcpStream.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace Quorix {

struct LicenseServerOptions {
    std::string address; // empty: every local address
    int port = 0;        // 0: one the system picks
    int maxRunning = 2;
    int maxQueued = 32; // held beyond the running ones, delays included
    unsigned maxDelaySeconds = 600;
    int connections = 4; // requests read at the same time
    int ioTimeoutMilliseconds = 30000;
    int jobTimeoutSeconds = 600;
    std::size_t maxJobBytes = 4096;
};

// The licence server: takes remove jobs over TCP and runs each whose program and arguments the
// allow-list permits, as this process's own user and without a shell. A job is acknowledged
// only once it is queued; a refused job (not permitted, malformed, too long, queue full) ends
// the connection without the acknowledgement, so its client reports the job as failed.
class LicenseServer {
public:
    // Called from several threads at once.
    using LogSink = std::function<void(const std::string&)>;

    LicenseServer(AllowList allowList, LicenseServerOptions options, LogSink log);

    bool listen(std::string& error);
    int port() const { return listener_.port(); }
    // Serves until stop answers true (asked every half second); jobs still waiting are dropped
    // and running ones terminated.
    void run(const std::function<bool()>& stop);

private:
    struct QueuedJob {
        std::string peer;
        std::string program;
        std::string arguments;
        unsigned delaySeconds;
    };

    void serveConnections(const std::function<bool()>& stop);
    void serve(TcpStream& stream);
    bool enqueue(QueuedJob job);
    void runJobs();
    void runJob(const QueuedJob& job);

    AllowList allowList_;
    LicenseServerOptions options_;
    LogSink log_;
    TcpListener listener_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<QueuedJob> queue_;
    std::size_t held_ = 0; // accepted and not yet ended
    bool stopping_ = false;
};

} // namespace Quorix
