#include "FuzzSupport.h"

#include "CounterService.h"

#include <cstdint>

using namespace Quorix;
using FuzzSupport::require;

namespace {

// Every read advances the clock by a second and the counters by 50: a CPU counter then reads
// 50% of a core and an I/O counter 50 bytes a second, whatever came between two requests.
constexpr std::int64_t stepMilliseconds = 1000;
constexpr std::int64_t stepValue = 50;
constexpr long ticksPerSecond = 100;

std::int64_t reads = 0;

// An instance with an odd pid has ended; one that names no pid cannot be read.
std::optional<CounterService::Reading> readCounter(const std::string& instance, bool,
                                                   bool& readable) {
    const auto named = splitInstance(instance);
    if (!named) {
        readable = false;
        return std::nullopt;
    }
    if (named->second % 2)
        return std::nullopt;
    ++reads;
    return CounterService::Reading{named->second, reads * stepValue};
}

} // namespace

// The input is a list of requests separated by NULs ("command" RS counter path RS). Each is
// asked twice in a row: a path taken the first time is counted the second, and every value
// answered is the one the counters' steady rate gives.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    reads = 0;
    CounterService service(
        readCounter, [] { return reads * stepMilliseconds; }, ticksPerSecond);
    for (std::string rest = FuzzSupport::text(data, size); !rest.empty();) {
        auto [request, after] = FuzzSupport::splitAtNul(rest);
        rest = std::move(after);
        const std::string first = service.answer(request);
        const std::string second = service.answer(request);
        const bool counted = first == "ADDED" || first == "50.00";
        require(counted || first == "ERR" || first == "TERM");
        require(counted ? second == "50.00" : second == first);
        require(first == "ERR" || request.starts_with("command\x1E"));
    }
    return 0;
}
