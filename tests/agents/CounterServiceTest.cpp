/*
 * Tests CounterService and splitInstance. CounterService answers requests of the form command, RS,
 * path, RS about one counter of a process instance; splitInstance splits an instance name of the
 * form name:pid. The service gets a lambda that reads an instance and a clock in milliseconds, so
 * the test sets both the reading and the time. A counter's first request answers ADDED, later ones
 * a rate over the elapsed time with two decimals.
 */
#include "CounterService.h"

#include <gtest/gtest.h>

using namespace Quorix;

namespace {

constexpr char RS = '\x1E';

// Each field is followed by the record separator, the path included.
std::string request(const std::string& path) {
    return std::string("command") + RS + path + RS;
}

TEST(CounterService, AddedThenRatesThenTerm) {
    std::int64_t now = 1000;
    std::optional<CounterService::Reading> reading = CounterService::Reading{42, 500};
    bool readable = true;
    std::string askedInstance;
    CounterService service(
        [&](const std::string& instance, bool, bool& canRead) {
            askedInstance = instance;
            canRead = readable;
            return reading;
        },
        [&] { return now; }, 100);

    const std::string cpu = request("\\\\ws12\\Process(cad:42)\\% Processor Time");
    const std::string io = request("\\\\ws12\\Process(cad:42)\\IO Data Bytes/sec");
    EXPECT_EQ(service.answer(cpu), "ADDED");
    EXPECT_EQ(askedInstance, "cad:42");
    EXPECT_EQ(service.answer(io), "ADDED");
    now += 2000;
    reading = CounterService::Reading{42, 600}; // 100 ticks in 2 s at 100 ticks a second
    EXPECT_EQ(service.answer(cpu), "50.00");
    EXPECT_EQ(service.answer(io), "50.00");    // 100 bytes in 2 s
    reading = CounterService::Reading{77, 10}; // another process took the instance name
    // The reading now carries pid 77 rather than 42, so the counter starts over and answers ADDED
    // instead of a rate.
    EXPECT_EQ(service.answer(cpu), "ADDED");
    now += 2 * 3600 * 1000; // a counter not asked about for hours starts again
    EXPECT_EQ(service.answer(io), "ADDED");
    EXPECT_EQ(service.answer(io), "0.00"); // the same time: no rate to give
    reading.reset();
    EXPECT_EQ(service.answer(cpu), "TERM");
    readable = false;
    // A reading the caller may not read gives ERR, as do an instance with no :pid and a request
    // with no separators.
    EXPECT_EQ(service.answer(cpu), "ERR");
    EXPECT_EQ(service.answer(request("\\\\ws12\\Process(cad)\\Handle Count")), "ERR");
    EXPECT_EQ(service.answer("nonsense"), "ERR");
}

TEST(CounterService, InstanceNames) {
    using Named = std::optional<std::pair<std::string, int>>;
    EXPECT_EQ(splitInstance("app:42"), (Named{{"app", 42}}));
    EXPECT_EQ(splitInstance("solver.2023:7"), (Named{{"solver.2023", 7}}));
    // The split is at the last colon, so the name may itself hold colons.
    EXPECT_EQ(splitInstance("a:b:9"), (Named{{"a:b", 9}}));
    // Refused are no colon, an empty name or pid, a pid of zero or below, trailing non-digits and
    // a pid too large for int.
    for (const char* invalid :
         {"app", "app:", ":42", "app:0", "app:-3", "app:4x", "app:9999999999"})
        EXPECT_EQ(splitInstance(invalid), std::nullopt) << invalid;
}

} // namespace
