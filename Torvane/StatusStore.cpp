/*
 * Keeps each process's disable state between runs. load reads the status file in the state folder
 * and then applies the Disabler's reply files from the work folder, and save writes the table
 * back. A status file that cannot be read or belongs to another account is renamed aside. A reply
 * line changes a process only when root wrote the file, or when the file's owner owns the
 * still-running process. Reply files are applied in name order, with counters compared by value,
 * and each is deleted after reading so it is not applied again.
 */
#include "Torvane/StatusStore.h"

#include "File/FileException.h"
#include "File/FileOps.h"
#include "File/FilePlain.h"
#include "System/InventoryOps.h"
#include "System/StringUtils.h"
#include "Time/DateTime.h"
#include "Time/TimeException.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <sstream>
#include <string_view>

namespace Quorix {

namespace {

// Message numbers passed to the logger's error and warning calls.
enum Message {
    CANNOT_WRITE_OPEN = 27,
    CANNOT_WRITE = 28,
    CANNOT_READ = 29,
    CANNOT_RENAME = 50,
    CANNOT_DELETE = 61,
    FOREIGN_STATUS = 72,
};

// One day: load ignores a status file last modified longer ago than this.
constexpr std::int64_t maximumAgeSeconds = 86400;
// Reply files owned by this uid may change any process.
constexpr unsigned rootId = 0;
// Far more than any host's processes; the cap only keeps a broken file from taking the memory.
constexpr std::size_t maximumStatusFile = 16 * 1024 * 1024;
// Replies are written by the users' Disablers: a few lines each.
constexpr std::size_t maximumReplyFile = 64 * 1024;

// A decimal number that fits an int.
std::optional<int> smallNumber(const std::string& text) {
    const auto value = digitsValue(text);
    if (!value || *value > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
        return std::nullopt;
    return static_cast<int>(*value);
}

// "pid TAB state TAB since" with pid > 0, a known state and a time that has been.
std::optional<std::pair<int, ProcessStatus>> statusLine(const std::string& line, int now) {
    std::string rest = line;
    const auto pid = smallNumber(splitHead(rest, '\t'));
    const auto state = smallNumber(splitHead(rest, '\t'));
    const auto since = smallNumber(rest);
    // States 0 to STATE_IRQ pass, and a since later than now is refused: "7\t1\t100" becomes
    // process 7 disabled since 100, while "7\t3\t100" is dropped.
    if (!pid || !state || !since || *pid <= 0 || *state > STATE_IRQ || *since > now)
        return std::nullopt;
    return std::make_pair(*pid, ProcessStatus{*state, *since});
}

// Every '\r' is removed, not only a trailing one. A final newline adds no empty line.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        std::erase(line, '\r');
        lines.push_back(line);
    }
    return lines;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// "007" gives "7" and "000" gives "", so a run of zeros has an empty value.
std::string_view withoutLeadingZeros(std::string_view digits) {
    return digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
}

// A reply's name ends in its Disabler's counter, which goes past 9: runs of digits compare by
// their value, so that "-10.reply" comes after "-9.reply".
bool beforeInReplyOrder(const std::string& a, const std::string& b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        // Where either side is not a digit, the two characters compare as unsigned bytes; equal
        // characters just step on.
        if (!isDigit(a[i]) || !isDigit(b[j])) {
            if (a[i] != b[j])
                return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
            ++i;
            ++j;
            continue;
        }
        const std::size_t aStart = i;
        const std::size_t bStart = j;
        while (i < a.size() && isDigit(a[i]))
            ++i;
        while (j < b.size() && isDigit(b[j]))
            ++j;
        const std::string_view aRun = std::string_view(a).substr(aStart, i - aStart);
        const std::string_view bRun = std::string_view(b).substr(bStart, j - bStart);
        const std::string_view aValue = withoutLeadingZeros(aRun);
        const std::string_view bValue = withoutLeadingZeros(bRun);
        // A longer value without leading zeros is the larger number. In "-9.reply" against
        // "-10.reply" the runs "9" and "10" have lengths 1 and 2, so 9 sorts first.
        if (aValue.size() != bValue.size())
            return aValue.size() < bValue.size();
        if (aValue != bValue)
            return aValue < bValue;
        // For equal values the shorter run comes first, "7" before "07", so names that differ only
        // in leading zeros still get an order.
        if (aRun.size() != bRun.size())
            return aRun.size() < bRun.size();
    }
    // When one name runs out first, the one with less left sorts first. Two names that end
    // together compare equal, which keeps the order strict.
    return a.size() - i < b.size() - j;
}

// STATE_IRQ and any other value print as "ignored".
const char* stateWord(int state) {
    return state == STATE_ACTIVE ? "active" : state == STATE_DISABLED ? "disabled" : "ignored";
}

// Falls back to the plain number when DateTime throws for the value.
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

// Returns false only when an unusable file cannot be renamed aside. A missing, set-aside or stale
// file leaves the table as it was and reads no replies. Only a usable file clears the table before
// its lines and the replies are read.
bool StatusStore::load() {
    LoggerUnit& log = *log_;
    log.debug(1, "Loading status from last time...");
    const std::string path = statusPath();
    // A link whose target is gone still counts as present here, so it goes on to
    // readWithoutFollowing instead of being taken as missing.
    if (!FileOps::exists(path) && !FileOps::isLink(path)) {
        log.debug(2, "   No status found - starting from scratch...");
        return true;
    }
    std::string text;
    FileOps::FileOwnership ownership;
    if (!FileOps::readWithoutFollowing(path, text, ownership, maximumStatusFile)) {
        // Only an oversized file gets its own error message; every read failure sets the file
        // aside.
        if (errno == EFBIG)
            log.error(CANNOT_READ, MessageParams().append(path));
        return setAside(path);
    }
    if (ownership.ownerId != InventoryOps::getUserId())
        return setAside(path);
    if (DateTime().seconds() - ownership.modified > maximumAgeSeconds) {
        log.debug(2, "   Status is too old - starting from scratch...");
        return true;
    }
    table_.clear();
    readStatusLines(text);
    readReplies();
    return true;
}

// Whatever stands at the status file's name and cannot be used goes out of the way, so that
// this run starts from scratch and its save is not blocked.
bool StatusStore::setAside(const std::string& path) {
    const std::string rejected = path + ".rejected";
    // An older rejected file is deleted first so the rename has the name free.
    FileOps::deleteFile(rejected);
    if (!FileOps::renameFile(path, rejected, false)) {
        log_->error(CANNOT_RENAME, MessageParams().append(path).append(rejected));
        return false;
    }
    // This warning is logged for each file set aside, whatever the reason.
    log_->warning(FOREIGN_STATUS, MessageParams().append(path).append(rejected));
    return true;
}

// Lines that statusLine refuses are only logged at debug level 2. emplace keeps the first entry of
// a pid.
void StatusStore::readStatusLines(const std::string& text) {
    LoggerUnit& log = *log_;
    const int now = DateTime().seconds();
    for (const std::string& line : linesOf(text)) {
        const auto entry = statusLine(line, now);
        if (!entry) {
            log.debug(2, "   Status line \"%s\" is not used.", MessageParams().append(line));
            continue;
        }
        const auto& [pid, status] = *entry;
        table_.emplace(pid, status);
        log.debug(5, "      Got process %i = %s since %s.",
                  MessageParams()
                      .append(pid)
                      .append(stateWord(status.state))
                      .append(sinceText(status.since)));
    }
}

// Truncates the file and writes one line per entry whose pid ownerOfProcess_ still resolves, such
// as "42\t1\t100". After logging, it returns false when opening, writing or closing fails.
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
            if (ownerOfProcess_(pid))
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
    auto entries = FileOps::listDirectory(workDirectory_, "disable-*.reply");
    // Sorting with beforeInReplyOrder applies a Disabler's later replies after its earlier ones,
    // so the last reply for a process wins. Entries that are not regular files are skipped.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return beforeInReplyOrder(a.name, b.name); });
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
    // workDirectory_ ends in a separator, as the header requires of setWorkDirectory.
    const std::string path = workDirectory_ + name;
    std::string text;
    FileOps::FileOwnership ownership;
    if (!FileOps::readWithoutFollowing(path, text, ownership, maximumReplyFile)) {
        log.error(CANNOT_READ, MessageParams().append(path));
        // The new name no longer matches "disable-*.reply", so later runs do not list this file
        // again.
        if (!FileOps::renameFile(path, path + ".error", true))
            log.error(CANNOT_RENAME, MessageParams().append(name).append(name + ".error"));
        return;
    }
    std::string replyText;
    // Empty lines go into the debug text but are not applied.
    for (const std::string& line : linesOf(text)) {
        replyText += line + "\n";
        if (!line.empty())
            applyReplyLine(line, ownership.ownerId);
    }
    log.debug(5, "Reply returned:\n%s", MessageParams().append(replyText));
    // Unlinking needs no write permission on the file itself, and a chmod through the path
    // could follow a link swapped in meanwhile.
    if (!FileOps::deleteFile(path))
        log.error(CANNOT_DELETE, MessageParams().append(path));
}

// A key without "proc(" changes nothing, and only pids already in the table are changed. For a
// file of uid 1000 and "app;proc(12,13)=disabled:x", process 12 of uid 1000 becomes disabled as of
// now, while process 13 of uid 1001 is skipped.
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
    // 5 skips "proc(". The list ends at ')' or at the end of the key.
    std::string pids = keyRest.substr(list + 5);
    pids = pids.substr(0, pids.find(')'));
    std::vector<int> processIds;
    splitToIntegers(pids, ',', processIds, 0);

    const int now = DateTime().seconds();
    for (const int pid : processIds) {
        const auto entry = table_.find(pid);
        if (entry == table_.end())
            continue;
        if (fileOwner != rootId) {
            const auto owner = ownerOfProcess_(pid);
            // A process that has ended, terminated by its user, has no owner to check against.
            if (!owner) {
                log.debug(1,
                          "Reply \"%s\" for process %i of application %s not applied: the "
                          "process has ended.",
                          MessageParams().append(outcome).append(pid).append(application));
                continue;
            }
            if (*owner != fileOwner) {
                log.debug(1,
                          "Reply for process %i of application %s ignored: the reply file "
                          "belongs to uid %i, the process to uid %i.",
                          MessageParams()
                              .append(pid)
                              .append(application)
                              .append(static_cast<long long>(fileOwner))
                              .append(static_cast<long long>(*owner)));
                continue;
            }
        }
        const MessageParams about = MessageParams().append(pid).append(application);
        // "disabled" sets the state to disabled, and "irq" and "running" set it to active, each
        // with the current time. "terminated" and any unknown outcome leave the entry unchanged.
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
