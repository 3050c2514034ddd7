/*
 * Turns LOGMSG requests arriving through a mail slot into entries for a log sink, mapping
 * severities to syslog priorities. handle checks, in order, the sender's uid, the command, a
 * per-uid token bucket and the decoded record, and counts the refusals. writeSummaries later
 * reports those counts and clears them. Both take guard_, so the counters and budgets they share
 * change under one mutex.
 */
#include "CoreAgent.h"

#include "Logger/LogCommons.h"

#include <algorithm>
#include <syslog.h>

namespace Quorix {

namespace {

constexpr int severityFatal = 4;

// FATAL is LOG_CRIT like CRITICAL: it ends one program, not the machine, and LOG_ALERT is
// commonly sent to every terminal.
int priorityOf(int severity) {
    static constexpr int priorities[] = {LOG_NOTICE, LOG_WARNING, LOG_ERR, LOG_CRIT, LOG_CRIT};
    // Indexed directly: handle lets only severities 0 to severityFatal reach here, which keeps the
    // index within the five entries.
    return priorities[severity];
}

} // namespace

CoreAgent::CoreAgent(CoreAgentOptions options, LogSink& sink, Clock clock)
    : options_(std::move(options)), sink_(sink), clock_(std::move(clock)) {
    options_.host = sanitised(options_.host, maximumValue);
    // Set back by one interval so the first writeSummaries call need not wait.
    lastSummary_ = clock_() - summaryInterval;
}

std::string CoreAgent::sanitised(const std::string& text, std::size_t limit) {
    // limit counts bytes. For "é" (0xC3 0xA9 in UTF-8) cut to 1 byte, the lone lead byte 0xC3 is
    // dropped and the result is empty.
    std::string clean = text.substr(0, limit);
    if (text.size() > limit) {
        // Cut before a multi-byte character that the limit split.
        std::size_t end = clean.size();
        while (end > 0 && (static_cast<unsigned char>(clean[end - 1]) & 0xC0) == 0x80)
            --end;
        if (end > 0 && static_cast<unsigned char>(clean[end - 1]) >= 0xC0)
            clean.resize(end - 1);
    }
    // Control bytes and DEL become spaces, so one message stays on one log line; bytes of 0x80 and
    // above are kept.
    for (char& c : clean)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    return clean;
}

bool CoreAgent::allowed(const MailSlot::Sender& sender) const {
    // A sender whose credentials are unknown is refused even if its uid would pass; uid 0 needs no
    // listing.
    return sender.known && (sender.uid == 0 || options_.allowedUids.contains(sender.uid));
}

bool CoreAgent::takeToken(unsigned uid) {
    const auto now = clock_();
    auto [entry, fresh] = budgets_.try_emplace(uid);
    Budget& budget = entry->second;
    if (fresh) {
        budget.tokens = options_.burst;
    } else {
        const double seconds = std::chrono::duration<double>(now - budget.filled).count();
        // Refills by the time elapsed, capped at burst. With burst 5, rate 0.5, 0.2 tokens left
        // and 4 seconds gone, the bucket holds 2.2, and taking one leaves 1.2.
        budget.tokens = std::min(options_.burst, budget.tokens + seconds * options_.ratePerSecond);
    }
    // The fill time moves on even when the request is refused, so time already credited is not
    // counted twice.
    budget.filled = now;
    if (budget.tokens < 1) {
        ++budget.dropped;
        return false;
    }
    budget.tokens -= 1;
    return true;
}

CoreAgent::Outcome CoreAgent::handle(const MailSlot::Sender& sender, const std::string& command,
                                     const std::string&, const std::string& field3,
                                     const std::string&) {
    std::lock_guard<std::mutex> hold(guard_);
    // The sender is checked before the command, so a refused account is counted whatever it sends.
    if (!allowed(sender)) {
        ++refused_;
        lastRefusedUid_ = sender.uid;
        return Outcome::Refused;
    }
    if (command != "LOGMSG")
        return Outcome::Ignored;
    // Only LOGMSG requests spend tokens; other commands return before the budget is touched.
    if (!takeToken(sender.uid))
        return Outcome::TooMany;
    LogRecord record;
    // The length bound is tested before decoding. A malformed record has already cost the sender a
    // token.
    if (field3.size() > maximumRecord || !LogCommons::decodeRecord(field3, record) ||
        record.kind != LogRecord::CatalogueMessage || record.severity < 0 ||
        record.severity > severityFatal) {
        ++invalid_;
        return Outcome::Invalid;
    }
    CoreLogEntry entry;
    entry.priority = priorityOf(record.severity);
    entry.message = sanitised(LogCommons::messageText(record), maximumMessage);
    entry.code = record.code;
    entry.severity = LogCommons::severityName(record.severity);
    entry.module = sanitised(LogCommons::moduleName(record.moduleId), maximumValue);
    entry.program = sanitised(LogCommons::programName(record.programId), maximumValue);
    entry.host = options_.host;
    entry.senderUid = sender.uid;
    entry.senderPid = sender.pid;
    sink_.write(entry);
    return Outcome::Written;
}

void CoreAgent::writeSummaries() {
    std::lock_guard<std::mutex> hold(guard_);
    const auto now = clock_();
    // Within the interval nothing is reported and the counters keep growing.
    if (now - lastSummary_ < summaryInterval)
        return;
    bool wrote = false;
    const auto summary = [&](std::string text) {
        CoreLogEntry entry;
        entry.priority = LOG_WARNING;
        entry.message = std::move(text);
        entry.host = options_.host;
        sink_.write(entry);
        wrote = true;
    };
    if (refused_ > 0)
        summary("Refused " + std::to_string(refused_) +
                " message(s) from accounts not allowed to log, the last from uid " +
                std::to_string(lastRefusedUid_) + ".");
    for (auto& [uid, budget] : budgets_) {
        if (budget.dropped > 0)
            summary("Dropped " + std::to_string(budget.dropped) + " message(s) from uid " +
                    std::to_string(uid) + " over the rate limit.");
        // Budgets stay in the map; only their drop counts are cleared.
        budget.dropped = 0;
    }
    if (invalid_ > 0)
        summary("Dropped " + std::to_string(invalid_) + " message(s) that were no log record.");
    refused_ = 0;
    invalid_ = 0;
    // The interval restarts only when something was written, so after a quiet spell the next
    // problem is reported at the next call.
    if (wrote)
        lastSummary_ = now;
}

} // namespace Quorix
