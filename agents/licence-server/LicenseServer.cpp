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

const std::string request = "CMD_LM_RM_REQ";
const std::string begin = "CMD_LM_RM_BEG";
const std::string acknowledged = "CMD_LM_RM_ACK";

// Job text in a log line: control characters would forge lines of their own.
std::string printable(const std::string& text) {
    std::string shown = text;
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    return shown;
}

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

std::size_t bigEndian(const std::string& bytes) {
    std::size_t value = 0;
    for (const char byte : bytes)
        value = (value << 8) | static_cast<unsigned char>(byte);
    return value;
}

// While anything waits for a name, the loop looks again this often.
constexpr int namingLookMilliseconds = 20;
constexpr int stopLookMilliseconds = 500;

} // namespace

LicenseServer::LicenseServer(AllowList allowList, LicenseServerOptions options, LogSink log)
    : allowList_(std::move(allowList)), options_(std::move(options)), log_(std::move(log)),
      names_(options_.hostName) {}

bool LicenseServer::listen(std::string& error) {
    return listener_.listen(options_.address, options_.port, error);
}

void LicenseServer::run(const std::function<bool()>& stop) {
    {
        std::lock_guard lock(mutex_);
        stopping_ = false;
    }
    std::vector<std::thread> runners;
    for (int index = 0; index < options_.maxRunning; ++index)
        runners.emplace_back([this] { runJobs(); });
    serveConnections(stop);
    while (!connections_.empty())
        drop(connections_.begin());
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (const auto& job : due_)
            log_(job.peer + ": job dropped at shutdown: " + printable(job.program));
        for (const auto& [due, job] : delayed_)
            log_(job.peer + ": job dropped at shutdown: " + printable(job.program));
        due_.clear();
        delayed_.clear();
    }
    changed_.notify_all();
    for (auto& runner : runners)
        runner.join();
}

void LicenseServer::serveConnections(const std::function<bool()>& stop) {
    while (!stop()) {
        auto now = Clock::now();
        auto until = now + std::chrono::milliseconds(stopLookMilliseconds);
        std::vector<int> sockets{listener_.socket()};
        for (const Connection& connection : connections_) {
            until = std::min(until, connection.deadline);
            if (connection.stage == Stage::Naming)
                until = std::min(until, now + std::chrono::milliseconds(namingLookMilliseconds));
            else
                sockets.push_back(connection.stream->socket());
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
        if (!waitReadable(sockets, static_cast<int>(std::max<long long>(wait.count(), 0)))) {
            log_("waiting on the connections failed");
            return;
        }
        std::sort(sockets.begin(), sockets.end());
        const auto ready = [&sockets](int socket) {
            return std::binary_search(sockets.begin(), sockets.end(), socket);
        };
        for (auto connection = connections_.begin(); connection != connections_.end();) {
            const auto current = connection++;
            const bool readable = ready(current->stream->socket());
            if ((readable || current->stage == Stage::Naming) && !advance(*current))
                drop(current);
        }
        now = Clock::now();
        for (auto connection = connections_.begin(); connection != connections_.end();) {
            const auto current = connection++;
            if (current->deadline > now)
                continue;
            log_(current->peer + ": refused: the job was not complete in time");
            drop(current);
        }
        if (ready(listener_.socket()))
            acceptConnections();
    }
}

void LicenseServer::acceptConnections() {
    // A bounded number at a time, so that the connections already open are read in between.
    for (int taken = 0; taken < 64; ++taken) {
        auto stream = listener_.accept(0);
        if (!stream)
            return;
        const std::string address = plainAddress(stream->peerAddress());
        const std::string& numeric = stream->peer();
        const std::string peer = address == stream->peerAddress()
                                     ? numeric
                                     : address + numeric.substr(numeric.rfind(':'));
        const AllowList::Client* client = allowList_.client(address);
        if (!client) {
            log_(peer + ": refused: not a permitted client");
            continue;
        }
        const auto open = connectionsByAddress_.find(address);
        if (open != connectionsByAddress_.end() &&
            open->second >= options_.maxConnectionsPerClient) {
            log_(peer + ": refused: " + std::to_string(open->second) +
                 " connections of this client are open");
            continue;
        }
        if (connections_.size() >= static_cast<std::size_t>(options_.maxConnections)) {
            log_(connections_.front().peer + ": dropped: the oldest of the open connections");
            drop(connections_.begin());
        }
        ++connectionsByAddress_[address];
        names_.request(address);
        Connection& connection = connections_.emplace_back();
        connection.stream = std::move(stream);
        connection.peer = peer;
        connection.address = address;
        connection.client = client;
        connection.deadline =
            Clock::now() + std::chrono::milliseconds(options_.requestLimitMilliseconds);
        connection.wanted = request.size();
    }
}

void LicenseServer::drop(std::list<Connection>::iterator connection) {
    const auto open = connectionsByAddress_.find(connection->address);
    if (open != connectionsByAddress_.end() && --open->second <= 0)
        connectionsByAddress_.erase(open);
    connections_.erase(connection);
}

bool LicenseServer::advance(Connection& connection) {
    TcpStream& stream = *connection.stream;
    const auto refuse = [&](const std::string& why) {
        log_(connection.peer + ": refused: " + why);
        return false;
    };
    for (;;) {
        if (connection.stage == Stage::Naming) {
            names_.request(connection.address);
            const auto host = names_.find(connection.address);
            return host ? decide(connection, *host) : true;
        }
        const NetResult got =
            stream.receiveAvailable(connection.wanted - connection.text.size(), connection.text);
        if (got != NetResult::Ok)
            return refuse("the connection ended before the job was complete");
        if (connection.text.size() < connection.wanted)
            return true;
        switch (connection.stage) {
        case Stage::Request:
            if (connection.text != request)
                return refuse("no valid request");
            if (stream.sendAll(begin, 0, {}) != NetResult::Ok)
                return refuse("the reply could not be sent");
            connection.stage = Stage::Length;
            connection.wanted = 4;
            break;
        case Stage::Length:
            connection.wanted = bigEndian(connection.text);
            if (connection.wanted > options_.maxJobBytes)
                return refuse("job of " + std::to_string(connection.wanted) + " bytes");
            connection.stage = Stage::Job;
            break;
        case Stage::Job:
            log_(connection.peer + ": job: " + printable(connection.text));
            connection.stage = Stage::Naming;
            continue;
        case Stage::Naming:
            break;
        }
        connection.text.clear();
    }
}

bool LicenseServer::decide(Connection& connection, const std::string& peerHost) {
    const auto refuse = [&](const std::string& why) {
        log_(connection.peer + ": refused: " + why);
        return false;
    };
    ServerJob job;
    if (!ServerJob::parse(connection.text, options_.maxDelaySeconds, job))
        return refuse("malformed job");
    std::string host;
    if (!allowList_.permits(job.program, job.arguments, host))
        return refuse("not on the allow-list");
    const bool ownHost = !host.empty() && HostNames::shortForm(host) == peerHost;
    if (!host.empty() && !ownHost && !connection.client->anyHost)
        return refuse("a job for host " + printable(host) + ", not " + printable(peerHost));
    if (job.delaySeconds > 0 && !ownHost)
        return refuse("a delay for a job not about host " + printable(peerHost));
    const std::string why =
        enqueue({connection.peer, connection.address, job.program, joined(job.arguments)},
                job.delaySeconds);
    if (!why.empty())
        return refuse(why);
    if (connection.stream->sendAll(acknowledged, 0, {}) != NetResult::Ok)
        log_(connection.peer + ": the acknowledgement could not be sent; the job stays queued");
    return false;
}

std::string LicenseServer::enqueue(QueuedJob job, unsigned delaySeconds) {
    {
        std::lock_guard lock(mutex_);
        const auto found = heldByAddress_.find(job.address);
        const int held = found == heldByAddress_.end() ? 0 : found->second;
        if (held >= options_.maxPerClient)
            return "this client holds " + std::to_string(held) + " jobs";
        if (delaySeconds > 0) {
            if (delayed_.size() >= static_cast<std::size_t>(options_.maxDelayed))
                return "delayed jobs full";
            ++heldByAddress_[job.address];
            delayed_.emplace(Clock::now() + std::chrono::seconds(delaySeconds), std::move(job));
        } else {
            if (due_.size() >= static_cast<std::size_t>(options_.maxQueued))
                return "queue full";
            ++heldByAddress_[job.address];
            due_.push_back(std::move(job));
        }
    }
    changed_.notify_all();
    return {};
}

void LicenseServer::runJobs() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopping_)
            return;
        const auto now = Clock::now();
        while (!delayed_.empty() && delayed_.begin()->first <= now) {
            due_.push_back(std::move(delayed_.begin()->second));
            delayed_.erase(delayed_.begin());
        }
        if (due_.empty()) {
            if (delayed_.empty()) {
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
        lock.unlock();
        runJob(job);
        lock.lock();
        const auto held = heldByAddress_.find(job.address);
        if (held != heldByAddress_.end() && --held->second <= 0)
            heldByAddress_.erase(held);
    }
}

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
    log_(name + ": ended with exit code " + std::to_string(exitCode));
}

} // namespace Quorix
