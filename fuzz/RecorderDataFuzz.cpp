#include "FuzzSupport.h"

#include "Torvane/ActivitySources.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>

using namespace Quorix;
using FuzzSupport::require;

namespace {

constexpr std::int64_t now = 1800000000;
constexpr std::int64_t clockSlack = 60;

} // namespace

// The data file the activity recorder writes for the monitor, read two ways: as any text, which
// gives a status word or counts that are finite, not negative and from no later than the
// recorder's clock can be ahead; and as the numbers of the recorder's answer
// "<time stamp>,<mouse>,<keyboard>", which read back as events per second since the stamp.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ActivitySample read =
        ActivitySources::parseRecorderText(FuzzSupport::text(data, size), now);
    require(read.status >= SAMPLE_ADDED && read.status <= SAMPLE_OK);
    if (read.status == SAMPLE_OK) {
        require(std::isfinite(read.mouse) && read.mouse >= 0);
        require(std::isfinite(read.keyboard) && read.keyboard >= 0);
        require(read.sampleTime <= now + clockSlack);
    }

    FuzzedDataProvider numbers(data, size);
    const std::int64_t since = numbers.ConsumeIntegralInRange<std::int64_t>(0, now + clockSlack);
    const long mouse = numbers.ConsumeIntegralInRange<long>(0, LONG_MAX);
    const long keyboard = numbers.ConsumeIntegralInRange<long>(0, LONG_MAX);
    const std::string answer =
        std::to_string(since) + "," + std::to_string(mouse) + "," + std::to_string(keyboard) + "\n";
    const ActivitySample sample = ActivitySources::parseRecorderText(answer, now);
    require(sample.status == SAMPLE_OK && sample.sampleTime == since);
    const double seconds = since < now ? static_cast<double>(now - since) : 1.0;
    require(sample.mouse == static_cast<double>(mouse) / seconds);
    require(sample.keyboard == static_cast<double>(keyboard) / seconds);
    return 0;
}
