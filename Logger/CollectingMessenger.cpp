/*
 * Collects problems instead of writing them. write and add append entries to one list under a
 * mutex. problems makes the texts only when asked, looking catalogue messages up at that time.
 */
#include "Logger/CollectingMessenger.h"

#include "Logger/LogCommons.h"
#include "Logger/LogSettings.h"

namespace Quorix {

// Text that cannot be decoded returns false; a decoded record that is dropped for its kind or
// severity still returns true.
bool CollectingMessenger::write(const std::string& wireText) {
    LogRecord record;
    if (!LogCommons::decodeRecord(wireText, record))
        return false;
    if (record.kind == LogRecord::CatalogueMessage && record.severity >= WARNING) {
        const std::lock_guard<std::mutex> hold(guard_);
        entries_.push_back({record, {}});
    }
    return true;
}

// The record keeps its default module and code; the given text takes the place of a catalogue
// lookup in problems.
void CollectingMessenger::add(int severity, const std::string& text) {
    LogRecord record;
    record.severity = severity;
    const std::lock_guard<std::mutex> hold(guard_);
    entries_.push_back({record, text});
}

std::vector<CollectingMessenger::Problem> CollectingMessenger::problems() const {
    const std::lock_guard<std::mutex> hold(guard_);
    std::vector<Problem> result;
    for (const Entry& entry : entries_)
        result.push_back({entry.record.severity,
                          entry.text.empty() ? LogCommons::messageText(entry.record) : entry.text});
    return result;
}

} // namespace Quorix
