// Enumerating every process with full information against a bare loop that only reads the same
// /proc files: the full form should cost at most twice the bare reading.
#include "Logger/LogSettings.h"
#include "Process/Process.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fcntl.h>
#include <map>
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
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            const auto counter = run.counters.find("per_process");
            if (counter != run.counters.end())
                secondsPerProcess[run.run_name.function_name] = counter->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const double bare = secondsPerProcess["bareReading"];
        const double full = secondsPerProcess["fullEnumeration"];
        if (bare <= 0 || full <= 0)
            return;
        std::printf("per process: bare reading %.1f us, full enumeration %.1f us, ratio %.2f "
                    "(target: at most 2)\n",
                    bare * 1e6, full * 1e6, full / bare);
    }

private:
    std::map<std::string, double> secondsPerProcess;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
