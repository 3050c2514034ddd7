// One whole monitor run as installed: the real torvane and perfctrd over their real sockets, the
// real session agent of this account on an X server of its own (Xvfb), and 2,000 running
// processes of that display of which 500 match the rules. Aims: no registration fails, at most
// 1 s of wall time beyond the 4-second registration wait, and at most 1.5 times the CPU time of
// `ps -e -o pid,user,args` on the same host. The processes end by themselves after five minutes
// should the benchmark die.
#include "System/InventoryOps.h"
#include "Time/DateTime.h"

#include "MeasuredRun.h"
#include "RatioReporter.h"
#include "e2e/ProgramRunner.h"
#include "support/ChildProcesses.h"
#include "support/Installation.h"
#include "support/XServer.h"

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int applications = 5;
constexpr int matchedProcesses = 500;
constexpr int otherProcesses = 1500;
// Room for the host's own processes and the benchmark's threads under the account's limit.
constexpr int processLimit = matchedProcesses + otherProcesses + 500;
constexpr double registrationWaitSeconds = 4.0;

// The children, for a stop by a signal, when no destructor runs: kill() is safe in a handler.
std::array<pid_t, processLimit> startedChildren{};
std::atomic<std::size_t> startedCount{0};

pid_t tracked(pid_t pid) {
    if (pid > 0 && startedCount < startedChildren.size())
        startedChildren[startedCount++] = pid;
    return pid;
}

extern "C" void stopChildren(int signal) {
    for (std::size_t i = 0; i < startedCount; ++i)
        ::kill(startedChildren[i], SIGKILL);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// Every child counts against the account's limit on processes.
bool raiseProcessLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NPROC, &limit) != 0)
        return false;
    const rlim_t needed = processLimit;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed)
        return true;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : std::min(limit.rlim_max, needed);
    return ::setrlimit(RLIMIT_NPROC, &limit) == 0 && limit.rlim_cur >= needed;
}

// The installation, the counter service, the recorder and the processes, for all benchmarks.
class BusyHost {
public:
    BusyHost() {
        if (::geteuid() != 0) {
            problem_ = "needs root: the monitor takes counters only from a service run as root";
            return;
        }
        if (!raiseProcessLimit()) {
            problem_ = "the process limit is below " + std::to_string(processLimit);
            return;
        }
        writeRules();
        const auto display = xserver_.start();
        if (!display) {
            problem_ = "no Xvfb for the session agent";
            return;
        }
        // The processes and the agent belong to that display's session.
        ::setenv("DISPLAY", display->c_str(), 1);
        agent_ = tracked(QuorixTest::startProgram(
            SESSION_AGENT_BINARY,
            {"--config", install_ / "etc/torvane.conf", "--install-dir", install_ / "opt"},
            install_ / "agent.txt"));
        if (agent_ <= 0 || !waitForText(install_ / "agent.txt", "receiving as")) {
            problem_ = "the session agent did not start:\n" + install_.read("agent.txt");
            return;
        }
        if (!tracked(children_.start(PERFCTRD_BINARY, {})) ||
            !waitFor(install_ / "run/pipe/perfctr")) {
            problem_ = "perfctrd did not start listening";
            return;
        }
        const std::string apps = install_ / "apps";
        for (int i = 0; i < matchedProcesses; ++i)
            if (!tracked(children_.startCopyOfSleep(apps + "/app" +
                                                    std::to_string(i % applications) + "/tool"))) {
                problem_ = "cannot start the matching processes";
                return;
            }
        for (int i = 0; i < otherProcesses; ++i)
            if (!tracked(children_.startCopyOfSleep(apps + "/other/daemon"))) {
                problem_ = "cannot start the other processes";
                return;
            }
    }

    ~BusyHost() {
        if (agent_ > 0) {
            ::kill(agent_, SIGTERM);
            QuorixTest::waitForProgram(agent_, install_ / "agent.txt");
        }
    }

    const std::string& problem() const { return problem_; }

    ChildCost runMonitor() {
        return runMeasured(TORVANE_BINARY, {"-c", install_ / "etc/torvane.conf"},
                           install_ / "output.txt");
    }

    ChildCost runPs() { return runMeasured("/bin/ps", {"-e", "-o", "pid,user,args"}, "/dev/null"); }

    // Registrations the monitor logged as failed so far.
    int failedRegistrations() const {
        const std::string log = install_.read("log/TorvaneDebugLog.log");
        int count = 0;
        for (auto at = log.find(failedRegistration); at != std::string::npos;
             at = log.find(failedRegistration, at + 1))
            ++count;
        return count;
    }

    std::string debugLogTail() const {
        const std::string log = install_.read("log/TorvaneDebugLog.log");
        return log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    }

private:
    // Idle processes stay below their time-out, so no run hands anything to the Disabler.
    void writeRules() {
        std::ofstream rules(install_ / "etc/torvane.rules");
        rules << "BEGINglobal\ndisable-threshold: 50\nEND\nBEGINapplications\n";
        for (int app = 0; app < applications; ++app)
            rules << "handle=app" << app << "\nexe=" << (install_ / "apps/app") << app
                  << "/tool*\ntimeout=P1D\nmethod=suspend\n"
                  << (app % 2 ? "multiple=yes\n" : "") << "-\n";
        rules << "END\nBEGINrules\n";
        for (int app = 0; app < applications; ++app)
            rules << app + 1 << ", app" << app << ", hour>=0\n";
        rules << "END\n";
    }

    static bool waitForText(const std::string& path, const std::string& text) {
        for (int tries = 0; tries < 200; ++tries) {
            std::ifstream file(path);
            const std::string content((std::istreambuf_iterator<char>(file)), {});
            if (content.find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    static bool waitFor(const std::string& path) {
        for (int tries = 0; tries < 100 && !std::filesystem::exists(path); ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return std::filesystem::exists(path);
    }

    static constexpr const char* failedRegistration = "could not be registered";

    QuorixTest::XServer xserver_;
    QuorixTest::Installation install_;
    QuorixTest::ChildProcesses children_;
    pid_t agent_ = 0;
    std::string problem_;
};

BusyHost* host = nullptr;

void setCpuCounter(benchmark::State& state, double cpuSeconds) {
    state.counters["cpu_ms"] =
        benchmark::Counter(cpuSeconds * 1000, benchmark::Counter::kAvgIterations);
}

// The time shown is the wall time of the run beyond the registration wait.
void monitorRun(benchmark::State& state) {
    if (!host->problem().empty()) {
        state.SkipWithError(host->problem().c_str());
        return;
    }
    double cpuSeconds = 0;
    const int failedBefore = host->failedRegistrations();
    for (auto _ : state) {
        const ChildCost cost = host->runMonitor();
        if (cost.exitCode != 0) {
            state.SkipWithError(("the run ended with " + std::to_string(cost.exitCode) + ":\n" +
                                 host->debugLogTail())
                                    .c_str());
            return;
        }
        state.SetIterationTime(cost.wallSeconds - registrationWaitSeconds);
        cpuSeconds += cost.cpuSeconds;
    }
    setCpuCounter(state, cpuSeconds);
    state.counters["failed_registrations"] = host->failedRegistrations() - failedBefore;
    state.SetLabel("beyond the wait; targets: at most 1000 ms, no failed registration");
}

void psListing(benchmark::State& state) {
    double cpuSeconds = 0;
    for (auto _ : state) {
        const ChildCost cost = host->runPs();
        if (cost.exitCode != 0) {
            state.SkipWithError("ps failed");
            return;
        }
        state.SetIterationTime(cost.wallSeconds);
        cpuSeconds += cost.cpuSeconds;
    }
    setCpuCounter(state, cpuSeconds);
}

BENCHMARK(psListing)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
// The first run finds every counter new; the later ones are the steady state.
BENCHMARK(monitorRun)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

// Prints, after the usual table, the CPU time of each and their ratio.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        std::signal(signal, stopChildren);
    {
        BusyHost busyHost;
        host = &busyHost;
        RatioReporter reporter("psListing", "monitorRun", "cpu_ms", 1.0, "ms CPU", 1.5);
        benchmark::RunSpecifiedBenchmarks(&reporter);
        host = nullptr;
    }
    benchmark::Shutdown();
    return 0;
}
