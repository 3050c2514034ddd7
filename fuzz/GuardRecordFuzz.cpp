#include "FuzzSupport.h"

#include "disabler/StopGuard.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <map>
#include <set>

using namespace Quorix;
using FuzzSupport::require;

namespace {

// Whatever a sender writes, the guard never signals a pid that is not a process's: 0 is its own
// process group, a negative one a group or every process of the account.
void requireSound(const GuardRecord& record) {
    for (const auto& [pid, startTime] : record.stopped())
        require(pid > 0);
    for (const int pid : record.resumedUnanswered())
        require(pid > 0);
    require(record.lastPublished() >= 0);
}

} // namespace

// The input read two ways: as the lines the guard receives, and as the Disabler's calls, whose
// lines the guard must read back as meant.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    GuardRecord received;
    std::string rest = FuzzSupport::text(data, size);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        received.read(rest.substr(0, end));
        rest = end == std::string::npos ? std::string() : rest.substr(end + 1);
    }
    requireSound(received);

    FuzzedDataProvider calls(data, size);
    GuardRecord record;
    std::map<int, std::uint64_t> stopped;
    std::set<int> resumed;
    std::string key;
    int published = 0;
    while (calls.remaining_bytes() > 0) {
        const int pid = calls.ConsumeIntegralInRange(1, INT_MAX);
        switch (calls.ConsumeIntegralInRange(0, 3)) {
        case 0: {
            const auto startTime = calls.ConsumeIntegral<std::uint64_t>();
            record.read(GuardRecord::stoppedLine(pid, startTime));
            stopped[pid] = startTime;
            break;
        }
        case 1:
            record.read(GuardRecord::resumedLine(pid));
            if (stopped.erase(pid))
                resumed.insert(pid);
            break;
        case 2:
            // A reply key holds no line feed.
            key = calls.ConsumeRandomLengthString(64);
            std::erase(key, '\n');
            record.read(GuardRecord::keyLine(key));
            break;
        default:
            record.read(GuardRecord::publishedLine(pid));
            published = pid;
            resumed.clear();
        }
        requireSound(record);
        require(record.stopped() == stopped && record.resumedUnanswered() == resumed);
        require(record.key() == key && record.lastPublished() == published);
    }
    return 0;
}
