// Enumerating every process with full information against a bare loop that only reads the same
// /proc files: the full form should cost at most twice the bare reading.
#include "Logger/LogSettings.h"
#include "Process/Process.h"

#include "RatioReporter.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

void readFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char buffer[4096];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
    ::close(fd);
}

void bareReading(benchmark::State& state) {
    std::size_t processes = 0;
    for (auto _ : state) {
        const auto ids = Quorix::listProcessIds();
        for (const int pid : ids) {
            const std::string folder = "/proc/" + std::to_string(pid);
            char target[4096];
            benchmark::DoNotOptimize(::readlink((folder + "/exe").c_str(), target, sizeof target));
            readFile(folder + "/status");
            readFile(folder + "/stat");
        }
        processes += ids.size();
    }
    state.counters["per_process"] = benchmark::Counter(
        static_cast<double>(processes), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void fullEnumeration(benchmark::State& state) {
    Quorix::initProcessModule(Quorix::CountedHandle<Quorix::LoggerUnit>());
    std::size_t processes = 0;
    for (auto _ : state) {
        const auto ids = Quorix::listProcessIds();
        for (const int pid : ids) {
            Quorix::Process process(pid, std::nullopt, Quorix::Process::COLLECT);
            benchmark::DoNotOptimize(process.executable().size());
        }
        processes += ids.size();
    }
    state.counters["per_process"] = benchmark::Counter(
        static_cast<double>(processes), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(bareReading)->Unit(benchmark::kMillisecond);
BENCHMARK(fullEnumeration)->Unit(benchmark::kMillisecond);

// Prints, after the usual table, the cost per process of each and their ratio.
} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter("bareReading", "fullEnumeration", "per_process", 1000000.0,
                           "us per process");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
