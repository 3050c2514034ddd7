#pragma once

#include "LogSink.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace QuorixTest {

// Keeps what the core agent would write to the system log.
class RecordingLogSink : public Quorix::LogSink {
public:
    void write(const Quorix::CoreLogEntry& entry) override {
        std::lock_guard<std::mutex> hold(guard_);
        entries_.push_back(entry);
        arrived_.notify_all();
    }

    std::vector<Quorix::CoreLogEntry> entries() {
        std::lock_guard<std::mutex> hold(guard_);
        return entries_;
    }

    // Waits up to 10 seconds for an entry that matches.
    bool waitFor(const std::function<bool(const Quorix::CoreLogEntry&)>& match) {
        std::unique_lock<std::mutex> hold(guard_);
        return arrived_.wait_for(hold, std::chrono::seconds(10), [&] {
            for (const auto& entry : entries_)
                if (match(entry))
                    return true;
            return false;
        });
    }

private:
    std::mutex guard_;
    std::condition_variable arrived_;
    std::vector<Quorix::CoreLogEntry> entries_;
};

} // namespace QuorixTest
