#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace Quorix {

// The counter service's answers. A request names a counter path
// "\\host\Process(name:pid)\counter": the instance is the process of that pid, provided its
// executable file name without extension is "name" (compared without regard to case), else the
// answer is "ERR". The first request for a path answers "ADDED" and starts counting; later ones
// answer the value since the previous request: "% Processor Time" in percent of one core, "IO Data
// Bytes/sec" in bytes read and written per second. An ended process gives "TERM", anything
// that cannot be read "ERR".
class CounterService {
public:
    struct Reading {
        int pid = 0;
        std::int64_t value = 0; // CPU time in the units of ticksPerSecond, or bytes
    };
    // Finds the instance's process and reads the counter; nothing when the process is gone,
    // or when the counter cannot be read (readable then false).
    using Reader = std::function<std::optional<Reading>(const std::string& instance, bool cpu,
                                                        bool& readable)>;

    CounterService(Reader reader, std::function<std::int64_t()> clockMilliseconds,
                   long ticksPerSecond);

    // The reply to one request "command" RS path RS.
    std::string answer(const std::string& request);

    // The same on this machine's processes.
    static CounterService forThisMachine();

private:
    struct Baseline {
        int pid = 0;
        std::int64_t value = 0;
        std::int64_t milliseconds = 0;
    };

    void forgetStale(std::int64_t now);

    Reader reader_;
    std::function<std::int64_t()> clock_;
    long ticksPerSecond_;
    std::map<std::string, Baseline> baselines_;
    std::int64_t lastSweep_ = 0;
};

// "name:pid" gives name and pid; nothing without a name or a positive decimal pid.
std::optional<std::pair<std::string, int>> splitInstance(const std::string& instance);

} // namespace Quorix
