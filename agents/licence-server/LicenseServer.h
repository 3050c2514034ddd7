#pragma once

#include "AllowList.h"
#include "HostNames.h"
#include "IPC/TcpStream.h"
#include "ServerJob.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Quorix {

struct LicenseServerOptions {
    std::string address; // empty: every local address
    int port = 0;        // 0: one the system picks
    int maxRunning = 2;
    int maxQueued = 32;   // jobs due and waiting for a runner
    int maxDelayed = 256; // jobs waiting out their delay
    // A client delays only jobs about its own host, a few at a time; far below maxDelayed, so
    // that many clients are needed to fill it.
    int maxDelayedPerClient = 4;
    int maxPerClient = 8; // jobs one client holds: waiting, delayed and running
    unsigned maxDelaySeconds = 600;
    int maxConnections = 256; // open at once; beyond, the client with the most loses one
    int maxConnectionsPerClient = 4;
    int requestLimitMilliseconds = 5000; // from the connection to the whole job
    int jobTimeoutSeconds = 600;
    std::size_t maxJobBytes = 4096;
    // Refusals at the door are logged at most once in this time per client.
    int refusalLogMilliseconds = 10000;
    // Which client the limits count a peer address to.
    std::function<std::string(const std::string&)> clientOf = NetworkNames::clientOf;
    // The peer's host name from its numeric address, empty when it has none.
    HostNames::Lookup hostName = NetworkNames::reverseName;
    // Whether a name's own addresses include the numeric address.
    HostNames::Confirm resolvesTo = NetworkNames::resolvesTo;
};

// The licence server: takes remove jobs over TCP from the peers its allow-list names and runs
// each whose program and arguments the list permits, as this process's own user and without a
// shell. A job is acknowledged only once it is queued; a refused one (peer not permitted, not
// permitted, another host's, malformed, too long, too slow, beyond a limit) ends the connection
// without the acknowledgement, so its client reports the job as failed.
//
// One thread reads every connection; jobs with a delay wait in a timer list apart from the due
// ones, which the runners take in order.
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
    using Clock = std::chrono::steady_clock;
    enum class Stage { Request, Length, Job, Naming };
    struct Connection {
        std::unique_ptr<TcpStream> stream;
        std::string peer;    // address and port, for the log
        std::string address; // the peer's, IPv4 without its mapped IPv6 form, without a zone
        std::string client;  // whom the limits count it to
        const AllowList::Client* entry = nullptr;
        Clock::time_point deadline;
        Stage stage = Stage::Request;
        std::size_t wanted = 0;
        std::string text;
        ServerJob job;    // once read, while its peer's name is looked up
        std::string host; // the job's "<host>" argument
    };
    struct QueuedJob {
        std::string peer;
        std::string client;
        std::string program;
        std::string arguments;
    };
    struct Refusals {
        Clock::time_point logged;
        int unlogged = 0;
    };

    void serveConnections(const std::function<bool()>& stop);
    void acceptConnections();
    // False once the connection is done with.
    bool advance(Connection& connection);
    // False once the connection is done with.
    bool check(Connection& connection);
    bool decide(Connection& connection, const std::string& peerHost);
    // The new connection of the client may stay: room made if needed, else refused and logged.
    bool makeRoom(const std::string& client, const std::string& peer);
    void drop(std::list<Connection>::iterator connection);
    // A refusal before anything is read, logged at most once a while per client.
    void refuseAtTheDoor(const std::string& client, const std::string& line);
    // Empty when taken, else why not.
    std::string enqueue(QueuedJob job, unsigned delaySeconds);
    void runJobs();
    void runJob(const QueuedJob& job);

    AllowList allowList_;
    LicenseServerOptions options_;
    LogSink log_;
    TcpListener listener_;
    HostNames names_;
    std::list<Connection> connections_; // oldest first
    std::map<std::string, int> connectionsByClient_;
    std::map<std::string, Refusals> refusals_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<QueuedJob> due_;
    std::multimap<Clock::time_point, QueuedJob> delayed_;
    std::map<std::string, int> heldByClient_; // waiting, delayed and running
    std::map<std::string, int> delayedByClient_;
    bool stopping_ = false;
};

} // namespace Quorix
