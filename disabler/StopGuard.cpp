/*
 * Turns each notice of the Disabler into one text line and back: StopGuard's methods send a line
 * such as "stopped 1234 5678", and GuardRecord::read replays the lines in the order sent to
 * rebuild the stopped processes, those resumed since the last publish, the key and the last
 * counter.
 */
#include "disabler/StopGuard.h"

#include "System/StringUtils.h"

namespace Quorix {

std::string GuardRecord::stoppedLine(int pid, std::uint64_t startTime) {
    return "stopped " + std::to_string(pid) + " " + std::to_string(startTime);
}

std::string GuardRecord::resumedLine(int pid) {
    return "resumed " + std::to_string(pid);
}

// The key holds no line feed: the reply format forbids it.
std::string GuardRecord::keyLine(const std::string& key) {
    return "key " + key;
}

std::string GuardRecord::publishedLine(int counter) {
    return "published " + std::to_string(counter);
}

void GuardRecord::read(const std::string& line) {
    std::string rest = line;
    const std::string word = splitHead(rest, ' ');
    if (word == "key") {
        key_ = rest;
        return;
    }
    const auto first = digitsValue(splitHead(rest, ' '));
    // A missing, zero or larger-than-int id drops the whole line, so "stopped 0 5" changes
    // nothing.
    if (!first || *first == 0 || *first > 0x7fffffff)
        return;
    const int number = static_cast<int>(*first);
    if (word == "stopped") {
        if (const auto startTime = digitsValue(rest))
            stopped_[number] = *startTime;
    } else if (word == "resumed") {
        // A resume of a pid not recorded as stopped leaves both collections as they were.
        if (stopped_.erase(number))
            resumedUnanswered_.insert(number);
    } else if (word == "published") {
        lastPublished_ = number;
        // A published reply file answers for every resume before it.
        resumedUnanswered_.clear();
    }
}

bool StopGuard::stopped(int pid, std::uint64_t startTime) {
    return send(GuardRecord::stoppedLine(pid, startTime));
}

void StopGuard::resumed(int pid) {
    send(GuardRecord::resumedLine(pid));
}

void StopGuard::setKey(const std::string& key) {
    send(GuardRecord::keyLine(key));
}

void StopGuard::published(int counter) {
    send(GuardRecord::publishedLine(counter));
}

} // namespace Quorix
