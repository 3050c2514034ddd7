#pragma once

#include "IPC/MailSlot.h"
#include "LogSink.h"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace Quorix {

struct CoreAgentOptions {
    std::set<unsigned> allowedUids; // besides root
    double ratePerSecond = 5;       // messages one account may write, on average
    double burst = 20;              // ... and at once after a quiet spell
    std::string host;               // QUORIX_HOST
};

// The site's core agent: takes the catalogue messages that programs forward with "LOGMSG",
// from root and the allowed service accounts only, and writes each to the system log under
// fixed field names. What is dropped is counted and told in summary lines.
class CoreAgent {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    enum class Outcome { Written, Refused, TooMany, Invalid, Ignored };

    // The longest wire record taken; the kernel bounds a datagram anyway, this bounds the rest.
    static constexpr std::size_t maximumRecord = 8192;
    static constexpr std::size_t maximumMessage = 2048;
    static constexpr std::size_t maximumValue = 128;

    CoreAgent(CoreAgentOptions options, LogSink& sink,
              Clock clock = std::chrono::steady_clock::now);

    Outcome handle(const MailSlot::Sender& sender, const std::string& command,
                   const std::string& field2, const std::string& field3, const std::string& field4);

    // Writes what was dropped since the last summary, at most once every summaryInterval;
    // the caller calls it about once a second.
    void writeSummaries();
    static constexpr std::chrono::seconds summaryInterval{10};

    // Control characters become blanks; longer text is cut at a character boundary.
    static std::string sanitised(const std::string& text, std::size_t limit);

private:
    struct Budget {
        double tokens = 0;
        std::chrono::steady_clock::time_point filled;
        unsigned long dropped = 0;
    };

    bool allowed(const MailSlot::Sender& sender) const;
    bool takeToken(unsigned uid);

    CoreAgentOptions options_;
    LogSink& sink_;
    Clock clock_;
    std::mutex guard_;
    std::map<unsigned, Budget> budgets_; // allowed accounts only, so the map stays small
    unsigned long refused_ = 0;
    unsigned lastRefusedUid_ = 0;
    unsigned long invalid_ = 0;
    std::chrono::steady_clock::time_point lastSummary_{};
};

} // namespace Quorix
