#include "CounterService.h"

#include "File/FileUtils.h"
#include "ProcessCounters.h"
#include "System/StringUtils.h"
#include "Time/Clock.h"

#include <cstdio>
#include <limits>

namespace Quorix {

namespace {

constexpr char recordSeparator = '\x1E';

struct CounterPath {
    std::string instance;
    bool cpu = false;
};

std::optional<CounterPath> parsePath(const std::string& path) {
    const auto counterStart = path.rfind('\\');
    const auto open = path.find('(');
    const auto close = path.rfind(')');
    if (counterStart == std::string::npos || open == std::string::npos ||
        close == std::string::npos || close < open || close > counterStart)
        return std::nullopt;
    const std::string counter = path.substr(counterStart + 1);
    if (counter != "% Processor Time" && counter != "IO Data Bytes/sec")
        return std::nullopt;
    return CounterPath{path.substr(open + 1, close - open - 1), counter == "% Processor Time"};
}

// The executable's file name without extension, in lower case.
std::string stemOf(const std::string& executable) {
    const std::string file = lowerCopy(FileUtils::fileNamePart(executable));
    return file.substr(0, file.rfind('.'));
}

std::string numberText(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

} // namespace

std::optional<std::pair<std::string, int>> splitInstance(const std::string& instance) {
    const auto colon = instance.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return std::nullopt;
    const auto pid = digitsValue(std::string_view(instance).substr(colon + 1));
    if (!pid || *pid == 0 || *pid > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
        return std::nullopt;
    return std::make_pair(instance.substr(0, colon), static_cast<int>(*pid));
}

CounterService::CounterService(Reader reader, std::function<std::int64_t()> clockMilliseconds,
                               long ticksPerSecond)
    : reader_(std::move(reader)), clock_(std::move(clockMilliseconds)),
      ticksPerSecond_(ticksPerSecond) {}

std::string CounterService::answer(const std::string& request) {
    std::string rest = request;
    if (splitHead(rest, recordSeparator) != "command")
        return "ERR";
    const std::string path = splitHead(rest, recordSeparator);
    const auto counter = parsePath(path);
    if (!counter)
        return "ERR";
    bool readable = true;
    const auto reading = reader_(counter->instance, counter->cpu, readable);
    if (!reading) {
        baselines_.erase(path);
        return readable ? "TERM" : "ERR";
    }
    const std::int64_t now = clock_();
    forgetStale(now);
    const auto known = baselines_.find(path);
    if (known == baselines_.end() || known->second.pid != reading->pid) {
        baselines_[path] = {reading->pid, reading->value, now};
        return "ADDED";
    }
    Baseline& baseline = known->second;
    const double seconds = static_cast<double>(now - baseline.milliseconds) / 1000.0;
    const double change = static_cast<double>(reading->value - baseline.value);
    baseline = {reading->pid, reading->value, now};
    if (seconds <= 0)
        return "0.00";
    if (counter->cpu)
        return numberText(change / static_cast<double>(ticksPerSecond_) / seconds * 100.0);
    return numberText(change / seconds);
}

void CounterService::forgetStale(std::int64_t now) {
    // A baseline that nobody asked about for an hour belongs to a process no longer watched.
    constexpr std::int64_t staleMilliseconds = 3600 * 1000;
    if (now - lastSweep_ < staleMilliseconds / 60)
        return;
    lastSweep_ = now;
    std::erase_if(baselines_, [&](const auto& entry) {
        return now - entry.second.milliseconds > staleMilliseconds;
    });
}

CounterService CounterService::forThisMachine() {
    const auto reader = [](const std::string& instance, bool cpu,
                           bool& readable) -> std::optional<Reading> {
        const auto named = splitInstance(lowerCopy(instance));
        if (!named) {
            readable = false;
            return std::nullopt;
        }
        const auto& [name, pid] = *named;
        ProcessSystem::Handle handle = ProcessSystem::none;
        int error = 0;
        std::string executable;
        const auto opened = ProcessSystem::open(pid, handle, executable, error);
        if (opened != ProcessSystem::OpenResult::Opened) {
            // A process that is gone is TERM; one that cannot be opened is ERR.
            readable = opened == ProcessSystem::OpenResult::Lost;
            return std::nullopt;
        }
        // A pid taken over by another program is not the instance that was asked for.
        const bool same = !executable.empty() && stemOf(executable) == name;
        const auto value = !same ? std::nullopt
                           : cpu ? ProcessCounters::cpuTime(handle)
                                 : ProcessCounters::ioBytes(handle);
        ProcessSystem::close(handle);
        if (!value) {
            readable = false;
            return std::nullopt;
        }
        return Reading{pid, *value};
    };
    return CounterService(reader, Clock::tickMilliseconds, ProcessCounters::cpuUnitsPerSecond());
}

} // namespace Quorix
