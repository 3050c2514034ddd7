#include "LicenseServer.h"

#include "JobInstance/JobException.h"
#include "JobInstance/ProcessInstance.h"
#include "ServerJob.h"
#include "Time/Timer.h"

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

} // namespace

LicenseServer::LicenseServer(AllowList allowList, LicenseServerOptions options, LogSink log)
    : allowList_(std::move(allowList)), options_(std::move(options)), log_(std::move(log)) {}

bool LicenseServer::listen(std::string& error) {
    return listener_.listen(options_.address, options_.port, error);
}

void LicenseServer::run(const std::function<bool()>& stop) {
    {
        std::lock_guard lock(mutex_);
        stopping_ = false;
    }
    std::vector<std::thread> threads;
    for (int index = 0; index < options_.maxRunning; ++index)
        threads.emplace_back([this] { runJobs(); });
    for (int index = 1; index < options_.connections; ++index)
        threads.emplace_back([this, &stop] { serveConnections(stop); });
    serveConnections(stop);
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (const auto& job : queue_)
            log_(job.peer + ": job dropped at shutdown: " + printable(job.program));
        queue_.clear();
    }
    changed_.notify_all();
    for (auto& thread : threads)
        thread.join();
}

void LicenseServer::serveConnections(const std::function<bool()>& stop) {
    while (!stop())
        if (auto stream = listener_.accept(500))
            serve(*stream);
}

void LicenseServer::serve(TcpStream& stream) {
    const int timeout = options_.ioTimeoutMilliseconds;
    const auto refuse = [&](const std::string& why) { log_(stream.peer() + ": refused: " + why); };
    std::string text;
    if (stream.receiveExactly(request.size(), text, timeout, {}) != NetResult::Ok ||
        text != request)
        return refuse("no valid request");
    if (stream.sendAll(begin, timeout, {}) != NetResult::Ok)
        return refuse("the reply could not be sent");
    if (stream.receiveExactly(4, text, timeout, {}) != NetResult::Ok)
        return refuse("no job length");
    std::size_t length = 0;
    for (const char byte : text)
        length = (length << 8) | static_cast<unsigned char>(byte);
    if (length > options_.maxJobBytes)
        return refuse("job of " + std::to_string(length) + " bytes");
    if (stream.receiveExactly(length, text, timeout, {}) != NetResult::Ok)
        return refuse("job text incomplete");
    log_(stream.peer() + ": job: " + printable(text));
    ServerJob job;
    if (!ServerJob::parse(text, options_.maxDelaySeconds, job))
        return refuse("malformed job");
    if (!allowList_.permits(job.program, job.arguments))
        return refuse("not on the allow-list");
    if (!enqueue({stream.peer(), job.program, joined(job.arguments), job.delaySeconds}))
        return refuse("queue full");
    if (stream.sendAll(acknowledged, timeout, {}) != NetResult::Ok)
        log_(stream.peer() + ": the acknowledgement could not be sent; the job stays queued");
}

bool LicenseServer::enqueue(QueuedJob job) {
    {
        std::lock_guard lock(mutex_);
        if (held_ >= static_cast<std::size_t>(options_.maxQueued + options_.maxRunning))
            return false;
        ++held_;
        queue_.push_back(std::move(job));
    }
    changed_.notify_one();
    return true;
}

void LicenseServer::runJobs() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_)
            return;
        QueuedJob job = std::move(queue_.front());
        queue_.pop_front();
        if (changed_.wait_for(lock, std::chrono::seconds(job.delaySeconds),
                              [this] { return stopping_; })) {
            log_(job.peer + ": job dropped at shutdown: " + printable(job.program));
            return;
        }
        lock.unlock();
        runJob(job);
        lock.lock();
        --held_;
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
