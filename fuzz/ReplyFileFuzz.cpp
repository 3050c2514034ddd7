/*
 * Exercises the Disabler's reply files from writing through to loading. Input fields become status
 * lines that a ReplyFile writes, and each finish that reports a file publishes it under the next
 * number. Each published file is read back with readReplyLines and compared line by line with what
 * was written. A status file then marks every written pid active since oldSince, and a StatusStore
 * loads it together with the replies in the work folder. The store's table must match the states
 * got by replaying the written outcomes in order, and the work folder must be empty afterwards.
 */
#include "FuzzSupport.h"

#include "Logger/LogSettings.h"
#include "System/StringUtils.h"
#include "Torvane/StatusReport.h"
#include "Torvane/StatusStore.h"
#include "disabler/ReplyFile.h"

#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

using namespace Quorix;
using FuzzSupport::require;

namespace {

// The same id goes to ReplyFile and to finalPath, so finalPath names the files this ReplyFile
// published.
constexpr int disablerId = 4711;
// The since value seeded for every pid: an entry left active may keep it, and any other entry must
// end with a later since.
constexpr int oldSince = 1000;
// Enough pids and lines to fill several files; the monitor reads at most 64 KiB of one.
constexpr std::size_t maximumPids = 16;
// Caps the reply lines written in one run across all files: the loop stops at 64 even if fields
// remain.
constexpr std::size_t maximumLines = 64;

// Records what was written, so that the read-back and the expected states can be checked against
// it.
struct WrittenLine {
    std::string reference;
    std::vector<int> pids;
    std::string status;
};

// The Disabler's statuses are fixed words without line ends or other control characters.
std::string statusWord(std::string text) {
    // Removes bytes below 32 and DEL. A field made only of such bytes becomes empty, and its line
    // is skipped although its three fields are still used up.
    std::erase_if(text, [](char c) { return static_cast<unsigned char>(c) < 32 || c == 127; });
    return text;
}

// Splits at blanks and keeps a part only if digitsValue gives a value from 1 to INT_MAX, up to 16
// pids; for example "7 0 12" gives {7, 12}.
std::vector<int> pidsOf(const std::string& text) {
    std::vector<int> pids;
    std::vector<std::string> parts;
    splitToList(text, ' ', parts, 0);
    for (const std::string& part : parts) {
        const auto value = digitsValue(part);
        if (value && *value > 0 && *value <= INT_MAX && pids.size() < maximumPids)
            pids.push_back(static_cast<int>(*value));
    }
    return pids;
}

// The reference as the reader must report it: '=', ';' and control bytes become '_', so "a=b;c" is
// expected back as "a_b_c".
std::string sanitisedReference(std::string reference) {
    for (char& c : reference)
        if (c == '=' || c == ';' || static_cast<unsigned char>(c) < 32 || c == 127)
            c = '_';
    return reference;
}

// Comma-joined pids as the reader reports them: {7, 12} gives "7,12", and no pids give "".
std::string joinedPids(const std::vector<int>& pids) {
    std::string text;
    for (std::size_t i = 0; i < pids.size(); ++i)
        text += (i ? "," : "") + std::to_string(pids[i]);
    return text;
}

// Reads the whole file in binary; a file that cannot be opened gives an empty string.
std::string readAll(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// The monitor's reading of one published file gives back every line as written.
void requireReadBack(const std::string& text, const std::vector<WrittenLine>& lines) {
    const std::vector<ReplyLine> read = readReplyLines(text);
    require(read.size() == lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string detail = lines[i].status;
        // The status is split at ':' into the outcome before it and the detail after it, and both
        // must match the reader's fields.
        const std::string outcome = splitHead(detail, ':');
        require(read[i].application == sanitisedReference(lines[i].reference));
        require(read[i].processes == joinedPids(lines[i].pids));
        require(read[i].outcome == outcome && read[i].detail == detail);
    }
}

// The states a run takes from the replies, applied in the order they were written.
std::map<int, int> expectedStates(const std::vector<std::vector<WrittenLine>>& files,
                                  const std::map<int, int>& initial) {
    // Starts from the seeded states and replays files in publish order and lines in write order,
    // so a later line for the same pid overrides an earlier one.
    std::map<int, int> states = initial;
    for (const auto& lines : files)
        for (const WrittenLine& line : lines) {
            // The outcome is the text before the first ':', or the whole status if there is none;
            // "disabled:x" counts as "disabled". Outcomes other than the three below leave the
            // pid's state as it was.
            const std::string outcome = line.status.substr(0, line.status.find(':'));
            for (const int pid : line.pids) {
                if (outcome == "disabled")
                    states[pid] = STATE_DISABLED;
                else if (outcome == "irq" || outcome == "running")
                    states[pid] = STATE_ACTIVE;
            }
        }
    return states;
}

} // namespace

// The input is a list of NUL-separated fields: a status, the request's reference and its pids
// (decimal, blank-separated) make one reply line; an empty status field publishes the file.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The static initialiser sets debug level 5 once per process, not on every input.
    static const bool verbose = (setDebugLevel(5), true);
    (void)verbose;
    static const auto log = CountedHandle<LoggerUnit>::make(FuzzSupport::quietLogger(), 25);
    // Never opened, and kept: the lock of one that ends pauses to send waiters away.
    static DebugLog disablerLog;
    static const std::string state = FuzzSupport::privateFolder() + "state/";
    static const std::string work = FuzzSupport::privateFolder() + "work/";
    // create_directories is true only when it made the folder, so the first run needs both folders
    // to be absent; later runs reuse the stored result.
    static const bool folders =
        std::filesystem::create_directories(state) && std::filesystem::create_directories(work);
    require(folders);
    // Empties the work folder, so replies from earlier inputs never reach this run's load.
    for (const auto& entry : std::filesystem::directory_iterator(work))
        std::filesystem::remove(entry.path());

    std::vector<std::string> fields;
    for (std::string rest = FuzzSupport::text(data, size); !rest.empty();) {
        auto [field, after] = FuzzSupport::splitAtNul(rest);
        fields.push_back(std::move(field));
        rest = std::move(after);
    }

    // The request path from which ReplyFile and finalPath both derive the reply file names.
    const std::string request = work + "disable-77.request";
    std::vector<std::vector<WrittenLine>> published;
    std::map<int, int> initial;
    {
        // The inner block ends the ReplyFile before the published files are read and the store
        // loads the folder.
        ReplyFile reply(request, disablerLog, disablerId);
        std::vector<WrittenLine> pending;
        std::size_t written = 0;
        // Fields are taken three at a time (status, reference, pids), while an empty field on its
        // own publishes. For example, ["running","a","5","","disabled","a","5"] writes one line,
        // publishes file 1, then writes a line that the final finish publishes as file 2.
        for (std::size_t i = 0; i < fields.size() && written < maximumLines;) {
            if (fields[i].empty()) {
                // Pending lines join the expectation only when finish reports a published file;
                // otherwise they are dropped.
                if (reply.finish())
                    published.push_back(std::move(pending));
                // The vector may have been moved from, so it is cleared before new lines are
                // gathered.
                pending.clear();
                ++i;
                continue;
            }
            WrittenLine line;
            line.status = statusWord(fields[i]);
            // Missing trailing fields read as empty: no reference and no pids.
            line.reference = i + 1 < fields.size() ? fields[i + 1] : std::string();
            line.pids = pidsOf(i + 2 < fields.size() ? fields[i + 2] : std::string());
            i += 3;
            if (line.status.empty())
                continue;
            DisableEvent event;
            event.reference = line.reference;
            for (const int pid : line.pids) {
                event.processes.push_back({pid, ""});
                // Each pid named by a written line is seeded active, so the store holds an entry
                // that the replies can change.
                initial[pid] = STATE_ACTIVE;
            }
            // Writing must succeed for every non-empty status; the key comes from replyKey of an
            // event built from the reference and pids.
            require(reply.write(replyKey(event), line.status));
            pending.push_back(std::move(line));
            ++written;
        }
        if (reply.finish())
            published.push_back(std::move(pending));
    }

    for (std::size_t i = 0; i < published.size(); ++i) {
        // Files are numbered from 1 in publish order, so published[i] is file i + 1.
        const std::string path = ReplyFile::finalPath(request, disablerId, static_cast<int>(i + 1));
        requireReadBack(readAll(path), published[i]);
    }

    std::string status;
    for (const auto& [pid, ignored] : initial)
        status += std::to_string(pid) + "\t0\t" + std::to_string(oldSince) + "\n";
    FuzzSupport::writeInput("state/cold.status", status);
    StatusStore store(log, [](int) { return std::optional<unsigned>(0); });
    store.setStateDirectory(state);
    store.setWorkDirectory(work);
    require(store.load());
    const std::map<int, int> expected = expectedStates(published, initial);
    // Sizes must match: the store holds exactly the seeded pids and adds none.
    require(store.table().size() == expected.size());
    for (const auto& [pid, entry] : store.table()) {
        require(entry.state == expected.at(pid));
        // An entry still active may keep oldSince; every other entry must carry a later since.
        if (entry.state == STATE_ACTIVE && entry.since == oldSince)
            continue;
        require(entry.since > oldSince);
    }
    // Every reply was read once and is gone.
    require(std::filesystem::is_empty(work));
    return 0;
}
