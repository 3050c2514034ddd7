#include "Torvane/StatusStore.h"

#include "File/FileException.h"
#include "File/FileOps.h"
#include "File/FilePlain.h"
#include "System/InventoryOps.h"
#include "System/StringUtils.h"
#include "Time/DateTime.h"
#include "Time/TimeException.h"

#include <cstdlib>
#include <sstream>

namespace Quorix {

namespace {

enum Message {
    CANNOT_WRITE_OPEN = 27,
    CANNOT_WRITE = 28,
    CANNOT_READ = 29,
    CANNOT_RENAME = 50,
    CANNOT_DELETE = 61,
    FOREIGN_STATUS = 72,
};

constexpr std::int64_t maximumAgeSeconds = 86400;
constexpr unsigned rootId = 0;

int leadingInteger(const std::string& text) {
    return static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        std::erase(line, '\r');
        lines.push_back(line);
    }
    return lines;
}

const char* stateWord(int state) {
    return state == STATE_ACTIVE ? "active" : state == STATE_DISABLED ? "disabled" : "ignored";
}

std::string sinceText(int since) {
    try {
        return DateTime(since).toString(false, false, false);
    } catch (const TimeException&) {
        return std::to_string(since);
    }
}

} // namespace

StatusStore::StatusStore(CountedHandle<LoggerUnit> log, OwnerLookup ownerOfProcess)
    : log_(std::move(log)), ownerOfProcess_(std::move(ownerOfProcess)) {}

bool StatusStore::load() {
    LoggerUnit& log = *log_;
    log.debug(1, "Loading status from last time...");
    const std::string path = statusPath();
    if (!FileOps::exists(path)) {
        log.debug(2, "   No status found - starting from scratch...");
        return true;
    }
    std::string text;
    FileOps::FileOwnership ownership;
    if (!FileOps::readWithoutFollowing(path, text, ownership)) {
        log.error(CANNOT_READ, MessageParams().append(path));
        return false;
    }
    if (DateTime().seconds() - ownership.modified > maximumAgeSeconds) {
        log.debug(2, "   Status is too old - starting from scratch...");
        return true;
    }
    if (ownership.ownerId != InventoryOps::getUserId()) {
        log.warning(FOREIGN_STATUS, MessageParams().append(path));
        return true;
    }
    table_.clear();
    for (const std::string& line : linesOf(text)) {
        std::string rest = line;
        const int pid = leadingInteger(splitHead(rest, '\t'));
        const int state = leadingInteger(splitHead(rest, '\t'));
        const int since = leadingInteger(rest);
        table_.emplace(pid, ProcessStatus{state, since});
        log.debug(5, "      Got process %i = %s since %s.",
                  MessageParams().append(pid).append(stateWord(state)).append(sinceText(since)));
    }
    readReplies();
    return true;
}

bool StatusStore::save() {
    LoggerUnit& log = *log_;
    log.debug(1, "Saving status for next time...");
    const std::string path = statusPath();
    FilePlain file(path);
    try {
        file.open(FilePlain::WRITE | FilePlain::EMPTY);
    } catch (const Exception&) {
        log.error(CANNOT_WRITE_OPEN, MessageParams().append(path));
        return false;
    }
    try {
        for (const auto& [pid, status] : table_)
            file.writeExact(std::to_string(pid) + "\t" + std::to_string(status.state) + "\t" +
                            std::to_string(status.since) + "\n");
        file.close();
    } catch (const Exception&) {
        // The old file stays whole rather than holding part of the new table.
        try {
            file.abort();
        } catch (const Exception&) {
        }
        log.error(CANNOT_WRITE, MessageParams().append(path));
        return false;
    }
    return true;
}

void StatusStore::readReplies() {
    LoggerUnit& log = *log_;
    log.debug(3, "Checking for disabler status...");
    const auto entries = FileOps::listDirectorySorted(workDirectory_, "disable-*.reply");
    if (entries.empty()) {
        log.debug(3, "   None found");
        return;
    }
    log.debug(3, "   Got %i file(s)", MessageParams().append(entries.size()));
    for (const auto& entry : entries)
        if (entry.isFile)
            readReplyFile(entry.name);
}

void StatusStore::readReplyFile(const std::string& name) {
    LoggerUnit& log = *log_;
    log.debug(4, "   Reading file \"%s\"", MessageParams().append(name));
    const std::string path = workDirectory_ + name;
    std::string text;
    FileOps::FileOwnership ownership;
    if (!FileOps::readWithoutFollowing(path, text, ownership)) {
        log.error(CANNOT_READ, MessageParams().append(path));
        if (!FileOps::renameFile(path, path + ".error", true))
            log.error(CANNOT_RENAME, MessageParams().append(name).append(name + ".error"));
        return;
    }
    std::string replyText;
    for (const std::string& line : linesOf(text)) {
        replyText += line + "\n";
        if (!line.empty())
            applyReplyLine(line, ownership.ownerId);
    }
    log.debug(5, "Reply returned:\n%s", MessageParams().append(replyText));
    if (!FileOps::removeFile(path, true))
        log.error(CANNOT_DELETE, MessageParams().append(path));
}

void StatusStore::applyReplyLine(const std::string& line, unsigned fileOwner) {
    LoggerUnit& log = *log_;
    std::string value = line;
    const std::string key = splitHead(value, '=');
    std::string keyRest = key;
    const std::string application = splitHead(keyRest, ';');
    const std::string outcome = splitHead(value, ':');
    const std::string& detail = value;
    log.debug(5, "      Got application \"%s\"", MessageParams().append(application));

    const auto list = keyRest.find("proc(");
    if (list == std::string::npos)
        return;
    std::string pids = keyRest.substr(list + 5);
    pids = pids.substr(0, pids.find(')'));
    std::vector<int> processIds;
    splitToIntegers(pids, ',', processIds, 0);

    const int now = DateTime().seconds();
    for (const int pid : processIds) {
        const auto entry = table_.find(pid);
        if (entry == table_.end())
            continue;
        if (fileOwner != rootId && ownerOfProcess_(pid) != fileOwner) {
            log.debug(1,
                      "Reply for process %i of application %s ignored: the reply file belongs to "
                      "another account.",
                      MessageParams().append(pid).append(application));
            continue;
        }
        const MessageParams about = MessageParams().append(pid).append(application);
        if (outcome == "disabled") {
            entry->second = {STATE_DISABLED, now};
            log.debug(2, "DISABLED: process %i, application %s (%s)",
                      MessageParams(about).append(detail.empty() ? "disabled" : detail));
        } else if (outcome == "irq") {
            entry->second = {STATE_ACTIVE, now};
            log.debug(2, "IRQ-RECLAIM: process %i, application %s", about);
        } else if (outcome == "running") {
            entry->second = {STATE_ACTIVE, now};
            log.debug(2, "ENABLED: process %i, application %s", about);
        } else if (outcome == "terminated") {
            log.debug(2, "TERMINATED (restarted): process %i, application %s", about);
        }
    }
}

} // namespace Quorix
