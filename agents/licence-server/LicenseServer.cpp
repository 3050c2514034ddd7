/*
 * Accepts job connections from permitted clients, reads each through a fixed exchange, checks the
 * job against the allow-list and the peer's host name, and queues it for a pool of runner threads.
 * The thread in serveConnections alone uses connections_, connectionsByClient_ and refusals_,
 * without locking; the job queues and per-client job counts are shared with the runners under
 * mutex_, and changed_ wakes them. A connection moves through Request, Length, Job and, when a
 * host must be checked, Naming, and is closed once its job is queued or refused.
 */
#include "LicenseServer.h"

#include "JobInstance/JobException.h"
#include "JobInstance/ProcessInstance.h"
#include "ServerJob.h"
#include "Time/Timer.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace Quorix {

namespace {

// The text a connection must open with, the reply that lets the job follow, and the reply once the
// job is queued.
const std::string request = "CMD_LM_RM_REQ";
const std::string begin = "CMD_LM_RM_BEG";
const std::string acknowledged = "CMD_LM_RM_ACK";

// Joins arguments with single blanks, quoting those that hold a blank or tab; e.g. "-n" and "a b"
// give -n "a b".
std::string joined(const std::vector<std::string>& arguments) {
    std::string text;
    for (const auto& argument : arguments) {
        if (!text.empty())
            text += ' ';
        text +=
            argument.find_first_of(" \t") != std::string::npos ? "\"" + argument + "\"" : argument;
    }
    return text;
}

// The peer as the allow-list and the limits know it: an IPv4 peer of a socket that takes both
// families comes in IPv4-mapped form.
std::string plainAddress(const std::string& address) {
    const std::string mapped = "::ffff:";
    if (address.compare(0, mapped.size(), mapped) == 0 && address.find('.') != std::string::npos)
        return address.substr(mapped.size());
    return address;
}

// Reads the bytes high first; e.g. 00 00 01 2C gives 300.
std::size_t bigEndian(const std::string& bytes) {
    std::size_t value = 0;
    for (const char byte : bytes)
        value = (value << 8) | static_cast<unsigned char>(byte);
    return value;
}

// While anything waits for a name, the loop looks again this often.
constexpr int namingLookMilliseconds = 20;
// The longest wait before stop is looked at again.
constexpr int stopLookMilliseconds = 500;
// Connections taken in one round before the open ones are read again; refused ones are closed at
// once and only bounded so that a flood cannot keep the loop in here.
constexpr int admittedPerRound = 64;
constexpr int takenPerRound = 4096;
// Clients whose refusals are counted; a flood of others is logged in one line.
constexpr std::size_t maximumRefusingClients = 4096;

} // namespace

// names_ is built from options_ and log_, so those members must be declared, and so initialised,
// before it.
LicenseServer::LicenseServer(AllowList allowList, LicenseServerOptions options, LogSink log)
    : allowList_(std::move(allowList)), options_(std::move(options)), log_(std::move(log)),
      names_(options_.hostName, options_.resolvesTo, log_) {}

bool LicenseServer::listen(std::string& error) {
    return listener_.listen(options_.address, options_.port, error);
}

// Runner threads start before connections are served and are joined only after the queues are
// emptied and stopping_ is set, so no runner is left waiting.
void LicenseServer::run(const std::function<bool()>& stop) {
    {
        std::lock_guard lock(mutex_);
        stopping_ = false;
    }
    std::vector<std::thread> runners;
    for (int index = 0; index < options_.maxRunning; ++index)
        runners.emplace_back([this] { runJobs(); });
    serveConnections(stop);
    // Open connections are closed without a reply once stop is seen.
    while (!connections_.empty())
        drop(connections_.begin());
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Queued and delayed jobs that have not started are logged and discarded; running ones are
        // ended by runJob seeing stopping_.
        for (const auto& job : due_)
            log_(job.peer + ": job dropped at shutdown: " + ServerJob::printable(job.program));
        for (const auto& [due, job] : delayed_)
            log_(job.peer + ": job dropped at shutdown: " + ServerJob::printable(job.program));
        due_.clear();
        delayed_.clear();
        delayedByClient_.clear();
    }
    changed_.notify_all();
    for (auto& runner : runners)
        runner.join();
}

void LicenseServer::serveConnections(const std::function<bool()>& stop) {
    while (!stop()) {
        auto now = Clock::now();
        auto until = now + std::chrono::milliseconds(stopLookMilliseconds);
        // The listener is always watched; connections waiting for a name are not read, but they
        // cap the wait at namingLookMilliseconds so an arrived name is seen soon.
        std::vector<int> sockets{listener_.socket()};
        for (const Connection& connection : connections_) {
            until = std::min(until, connection.deadline);
            if (connection.stage == Stage::Naming)
                until = std::min(until, now + std::chrono::milliseconds(namingLookMilliseconds));
            else
                sockets.push_back(connection.stream->socket());
        }
        // Rounded up so a deadline a fraction of a millisecond away does not give a zero wait over
        // and over; a deadline already past gives 0.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
        if (!waitReadable(sockets, static_cast<int>(std::max<long long>(wait.count(), 0)))) {
            log_("waiting on the connections failed");
            return;
        }
        // ready looks each socket up in what waitReadable left in sockets.
        std::sort(sockets.begin(), sockets.end());
        const auto ready = [&sockets](int socket) {
            return std::binary_search(sockets.begin(), sockets.end(), socket);
        };
        for (auto connection = connections_.begin(); connection != connections_.end();) {
            // The iterator moves on before drop erases the current element; erasing from a list
            // leaves the other iterators valid.
            const auto current = connection++;
            const bool readable = ready(current->stream->socket());
            // Naming connections are advanced every round, readable or not, so a name that has
            // arrived is acted on.
            if ((readable || current->stage == Stage::Naming) && !advance(*current))
                drop(current);
        }
        now = Clock::now();
        // The deadline covers the whole exchange and the naming from acceptance on, not each read.
        for (auto connection = connections_.begin(); connection != connections_.end();) {
            const auto current = connection++;
            if (current->deadline > now)
                continue;
            log_(current->peer + (current->stage == Stage::Naming
                                      ? ": refused: the peer's host name was not known in time"
                                      : ": refused: the job was not complete in time"));
            drop(current);
        }
        // New connections are taken after the open ones are served, so a flood of newcomers cannot
        // starve those.
        if (ready(listener_.socket()))
            acceptConnections();
    }
}

void LicenseServer::acceptConnections() {
    for (int admitted = 0, taken = 0; admitted < admittedPerRound && taken < takenPerRound;
         ++taken) {
        auto stream = listener_.accept(0);
        if (!stream)
            return;
        // address is the bare peer address for the allow-list and limits; peer is the text for log
        // lines, a mapped IPv4 address shortened and followed by the part of numeric from its last
        // ':'.
        const std::string address = NetworkNames::withoutZone(plainAddress(stream->peerAddress()));
        const std::string& numeric = stream->peer();
        const std::string peer = plainAddress(stream->peerAddress()) == stream->peerAddress()
                                     ? numeric
                                     : address + numeric.substr(numeric.rfind(':'));
        // Per-client limits and refusal logging are keyed by clientOf's result, not by the address
        // itself.
        const std::string client = options_.clientOf(address);
        const AllowList::Client* entry = allowList_.client(address);
        if (!entry) {
            refuseAtTheDoor(client, peer + ": refused: not a permitted client");
            continue;
        }
        const auto open = connectionsByClient_.find(client);
        if (open != connectionsByClient_.end() &&
            open->second >= options_.maxConnectionsPerClient) {
            refuseAtTheDoor(client, peer + ": refused: " + std::to_string(open->second) +
                                        " connections of this client are open");
            continue;
        }
        // A full table can cost another client its oldest connection, or refuse this one.
        if (!makeRoom(client, peer))
            continue;
        ++admitted;
        ++connectionsByClient_[client];
        Connection& connection = connections_.emplace_back();
        connection.stream = std::move(stream);
        connection.peer = peer;
        connection.address = address;
        connection.client = client;
        connection.entry = entry;
        // The request limit runs from acceptance and covers everything up to the decision.
        connection.deadline =
            Clock::now() + std::chrono::milliseconds(options_.requestLimitMilliseconds);
        // The request text is read first, exactly its length and no more.
        connection.wanted = request.size();
    }
}

bool LicenseServer::makeRoom(const std::string& client, const std::string& peer) {
    if (connections_.size() < static_cast<std::size_t>(options_.maxConnections))
        return true;
    // The client with the most open gives one up, the newcomer's own on a tie; nobody loses
    // their only one to another client.
    const auto own = connectionsByClient_.find(client);
    // E.g. maxConnections 3 with A holding 2 and B 1: a newcomer C drops A's oldest; with A, B and
    // D holding one each, a new client E is refused; A arriving with 2 gives up its own oldest,
    // since a tie keeps the newcomer.
    std::string heaviest = client;
    int most = own == connectionsByClient_.end() ? 0 : own->second;
    for (const auto& [other, open] : connectionsByClient_)
        if (open > most) {
            heaviest = other;
            most = open;
        }
    if (heaviest != client && most <= 1) {
        refuseAtTheDoor(client, peer + ": refused: every open connection is another client's only");
        return false;
    }
    // The table is full, so the heaviest client holds at least one.
    const auto oldest = std::find_if(connections_.begin(), connections_.end(),
                                     [&](const Connection& c) { return c.client == heaviest; });
    // connections_ keeps acceptance order, so the first match found above is that client's oldest.
    log_(oldest->peer + ": dropped: the oldest of the client with the most open connections");
    drop(oldest);
    return true;
}

// Logs a refusal at most once per refusalLogMilliseconds per client, counting the rest into the
// next logged line. With maximumRefusingClients entries, those not logged within the interval are
// removed; if it is still full, the new client's refusals share the "" entry.
void LicenseServer::refuseAtTheDoor(const std::string& client, const std::string& line) {
    const auto now = Clock::now();
    const auto every = std::chrono::milliseconds(options_.refusalLogMilliseconds);
    auto found = refusals_.find(client);
    if (found == refusals_.end()) {
        if (refusals_.size() >= maximumRefusingClients)
            std::erase_if(refusals_, [&](const auto& r) { return now - r.second.logged >= every; });
        const std::string key = refusals_.size() >= maximumRefusingClients ? "" : client;
        // Starting one interval back makes the first refusal of a client log at once.
        found = refusals_.try_emplace(key, Refusals{now - every, 0}).first;
    }
    Refusals& refusals = found->second;
    if (now - refusals.logged < every) {
        ++refusals.unlogged;
        return;
    }
    log_(refusals.unlogged == 0
             ? line
             : line + " (and " + std::to_string(refusals.unlogged) + " refusals not logged)");
    refusals.logged = now;
    refusals.unlogged = 0;
}

// The client's count goes with its last connection; erasing destroys the Connection with its
// stream.
void LicenseServer::drop(std::list<Connection>::iterator connection) {
    const auto open = connectionsByClient_.find(connection->client);
    if (open != connectionsByClient_.end() && --open->second <= 0)
        connectionsByClient_.erase(open);
    connections_.erase(connection);
}

// Reads until the bytes the current stage wants are in, then moves on; true keeps the connection
// open, false has the caller drop it.
bool LicenseServer::advance(Connection& connection) {
    TcpStream& stream = *connection.stream;
    const auto refuse = [&](const std::string& why) {
        log_(connection.peer + ": refused: " + why);
        return false;
    };
    for (;;) {
        if (connection.stage == Stage::Naming) {
            const auto host = names_.find(connection.address);
            // While the name is still on its way the connection stays; once it is known, decide
            // settles it.
            return host ? decide(connection, *host) : true;
        }
        // Asks for no more than the stage still lacks, so the next stage's bytes stay unread.
        const NetResult got =
            stream.receiveAvailable(connection.wanted - connection.text.size(), connection.text);
        if (got != NetResult::Ok)
            return refuse("the connection ended before the job was complete");
        // A partial read keeps the connection and waits for more.
        if (connection.text.size() < connection.wanted)
            return true;
        switch (connection.stage) {
        case Stage::Request:
            // The request must be exactly the 13 bytes of CMD_LM_RM_REQ.
            if (connection.text != request)
                return refuse("no valid request");
            if (stream.sendAll(begin, 0, {}) != NetResult::Ok)
                return refuse("the reply could not be sent");
            connection.stage = Stage::Length;
            // The job length follows as 4 bytes.
            connection.wanted = 4;
            break;
        case Stage::Length:
            // The length becomes the byte count of the job; more than maxJobBytes is refused
            // before any of it is read.
            connection.wanted = bigEndian(connection.text);
            if (connection.wanted > options_.maxJobBytes)
                return refuse("job of " + std::to_string(connection.wanted) + " bytes");
            connection.stage = Stage::Job;
            break;
        case Stage::Job:
            log_(connection.peer + ": job: " + ServerJob::printable(connection.text));
            return check(connection);
        // Naming is handled before the read and never reaches the switch.
        case Stage::Naming:
            break;
        }
        // Cleared so the next stage reads into an empty buffer; the loop then goes on reading in
        // the same call.
        connection.text.clear();
    }
}

// Checks in order: the job's shape and delay bound, the allow-list (which also yields the host
// argument), the delay rule, then whether the peer's own name is needed.
bool LicenseServer::check(Connection& connection) {
    const auto refuse = [&](const std::string& why) {
        log_(connection.peer + ": refused: " + why);
        return false;
    };
    if (!ServerJob::parse(connection.text, options_.maxDelaySeconds, connection.job))
        return refuse("malformed job");
    if (!allowList_.permits(connection.job.program, connection.job.arguments, connection.host))
        return refuse("not on the allow-list");
    // A delay needs a host argument, since only a job for the peer's own host may be delayed; no
    // host argument, or an any-host client with no delay, needs no name.
    if (connection.job.delaySeconds > 0 && connection.host.empty())
        return refuse("a delay for a job not about a host");
    // Only the peer's own host is checked against its name: the name is looked up for that
    // alone.
    if (connection.host.empty() || (connection.entry->anyHost && connection.job.delaySeconds == 0))
        return decide(connection, {});
    // Otherwise the peer's name is requested and the connection waits in Naming; a full look-up
    // queue refuses the job.
    if (!names_.request(connection.address))
        return refuse("too many host names are being looked up");
    connection.stage = Stage::Naming;
    // Looks once at once, since a cached name lets decide run now.
    return advance(connection);
}

bool LicenseServer::decide(Connection& connection, const std::string& peerHost) {
    const auto refuse = [&](const std::string& why) {
        log_(connection.peer + ": refused: " + why);
        return false;
    };
    const ServerJob& job = connection.job;
    const std::string& host = connection.host;
    // peerHost is empty when no name was needed; the host argument is compared in short form, e.g.
    // "Alpha.example.org" matches the peer name "alpha".
    const bool ownHost = !peerHost.empty() && HostNames::shortForm(host) == peerHost;
    // An any-host client may name another host, but only a job for its own host may be delayed.
    if (!peerHost.empty() && !ownHost && !connection.entry->anyHost)
        return refuse("a job for host " + ServerJob::printable(host) + ", not " +
                      ServerJob::printable(peerHost));
    if (job.delaySeconds > 0 && !ownHost)
        return refuse("a delay for a job not about host " + ServerJob::printable(peerHost));
    const std::string why = enqueue(
        {connection.peer, connection.client, job.program, joined(job.arguments)}, job.delaySeconds);
    if (!why.empty())
        return refuse(why);
    if (connection.stream->sendAll(acknowledged, 0, {}) != NetResult::Ok)
        log_(connection.peer + ": the acknowledgement could not be sent; the job stays queued");
    // Always false: the connection is closed once the job is queued or refused.
    return false;
}

// Empty on success, else the reason; heldByClient_ counts a client's jobs that are queued, delayed
// or running, and runJobs lowers it only when one ends.
std::string LicenseServer::enqueue(QueuedJob job, unsigned delaySeconds) {
    {
        std::lock_guard lock(mutex_);
        const auto found = heldByClient_.find(job.client);
        const int held = found == heldByClient_.end() ? 0 : found->second;
        if (held >= options_.maxPerClient)
            return "this client holds " + std::to_string(held) + " jobs";
        // A delayed job also counts against the client's delayed bound and the overall maxDelayed,
        // and waits in delayed_, earliest due time first.
        if (delaySeconds > 0) {
            const auto delayed = delayedByClient_.find(job.client);
            const int waiting = delayed == delayedByClient_.end() ? 0 : delayed->second;
            if (waiting >= options_.maxDelayedPerClient)
                return "this client holds " + std::to_string(waiting) + " delayed jobs";
            if (delayed_.size() >= static_cast<std::size_t>(options_.maxDelayed))
                return "delayed jobs full";
            ++heldByClient_[job.client];
            ++delayedByClient_[job.client];
            delayed_.emplace(Clock::now() + std::chrono::seconds(delaySeconds), std::move(job));
        } else {
            if (due_.size() >= static_cast<std::size_t>(options_.maxQueued))
                return "queue full";
            ++heldByClient_[job.client];
            due_.push_back(std::move(job));
        }
    }
    // Wakes the runners so one takes the new job or waits again for the new earliest due time.
    changed_.notify_all();
    return {};
}

void LicenseServer::runJobs() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopping_)
            return;
        const auto now = Clock::now();
        // Jobs whose time has come move to the end of due_ and leave their client's delayed count.
        while (!delayed_.empty() && delayed_.begin()->first <= now) {
            const auto delayed = delayedByClient_.find(delayed_.begin()->second.client);
            if (delayed != delayedByClient_.end() && --delayed->second <= 0)
                delayedByClient_.erase(delayed);
            due_.push_back(std::move(delayed_.begin()->second));
            delayed_.erase(delayed_.begin());
        }
        if (due_.empty()) {
            if (delayed_.empty()) {
                // No predicate: every wake-up goes round the loop, which checks stopping_ and both
                // queues again.
                changed_.wait(lock);
            } else {
                // A copy: while this runner waits another may take the job and free its entry.
                const Clock::time_point nextDue = delayed_.begin()->first;
                changed_.wait_until(lock, nextDue);
            }
            continue;
        }
        QueuedJob job = std::move(due_.front());
        due_.pop_front();
        // The job runs outside the lock so the server and the other runners can go on.
        lock.unlock();
        runJob(job);
        lock.lock();
        // Only now does the job stop counting against its client.
        const auto held = heldByClient_.find(job.client);
        if (held != heldByClient_.end() && --held->second <= 0)
            heldByClient_.erase(held);
    }
}

// Starts the process and polls its exit code every 100 ms until it ends, runs past
// jobTimeoutSeconds, or the server stops.
void LicenseServer::runJob(const QueuedJob& job) {
    const std::string name = job.peer + ": " + job.program + " " + job.arguments;
    ProcessInstance process(job.program, job.arguments);
    try {
        process.execute();
    } catch (const JobException& failure) {
        log_(name + ": could not start: " + failure.what());
        return;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(options_.jobTimeoutSeconds);
    int exitCode = 0;
    while (process.getExitCode(exitCode) == JOB_RUNNING) {
        bool stopping;
        {
            std::lock_guard lock(mutex_);
            stopping = stopping_;
        }
        // stopping_ is read under the lock because run sets it from another thread.
        if (stopping || std::chrono::steady_clock::now() >= deadline) {
            try {
                process.terminate();
            } catch (const JobException&) {
                // gone by itself in the meantime
            }
            log_(name + (stopping ? ": terminated at shutdown" : ": terminated after the limit"));
            return;
        }
        Timer::sleep(100);
    }
    // Only a process that ended by itself gets this line.
    log_(name + ": ended with exit code " + std::to_string(exitCode));
}

} // namespace Quorix
