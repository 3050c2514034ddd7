// One analysis run's own work — matching, priorities, items, triggers, decisions and the freeze
// log — over 2,000
// synthetic processes and 50 applications with 3 patterns each; the activity sources are
// answered from memory and the wait after registration is left out. Aim: below 20 ms a run.
#include "Logger/LogSettings.h"
#include "Torvane/FreezeAnalyzer.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using namespace Quorix;

// Every fifth application, app % 5 == 0, is also marked multiple=yes, which gives 10 of the 50.
constexpr int applications = 50;
constexpr int processes = 2000;

// Builds the rules text as four sections, global, applications, priorities and rules, each closed
// by END. Each application block ends with a lone "-" line.
std::string rulesText() {
    std::string text = "BEGINglobal\ndisable-threshold: 50\nEND\nBEGINapplications\n";
    for (int app = 0; app < applications; ++app) {
        const std::string n = std::to_string(app);
        text += "handle=app" + n + "\nexe=/opt/app" + n + "/bin/tool*\nexe=/opt/app" + n +
                "/bin/x?\nexe=/usr/local/app" + n + "/run\nexclude=/opt/app" + n +
                "/bin/toolhelper\ntimeout=3600\nmethod=suspend\n" +
                (app % 5 == 0 ? "multiple=yes\n" : "") +
                "keyboard=0 40\nmouse=0 40\ncpu=5 10\ni/o=1000 10\n-\n";
    }
    text += "END\nBEGINpriorities\n";
    // Steps by 7, so priority lines go to apps 0, 7, ... 49, eight lines in all, each naming
    // user3.
    for (int app = 0; app < applications; app += 7)
        text += "app" + std::to_string(app) + ", *, user3, *, high\n";
    text += "END\nBEGINrules\n";
    for (int app = 0; app < applications; ++app)
        text += std::to_string(app + 1) + ", app" + std::to_string(app) + ", hour>=0 + count>=1\n";
    return text + "END\n";
}

std::vector<RunningProcess> hostProcesses() {
    std::vector<RunningProcess> list;
    for (int i = 0; i < processes; ++i) {
        RunningProcess process;
        process.pid = 1000 + i;
        // With i % 200, indices 0–49 of each block of 200 get an application path, which is 500 of
        // the 2,000. For example i = 203 gives app 3 and "/opt/app3/bin/tool2".
        const int app = i % (applications * 4); // a quarter of them belong to an application
        process.exePath = app < applications ? "/opt/app" + std::to_string(app) + "/bin/tool" +
                                                   std::to_string(i % 3)
                                             : "/usr/lib/system/daemon" + std::to_string(i);
        // Users cycle through user0 to user9, so one process in ten runs as user3, the user the
        // priority lines name.
        process.user = "user" + std::to_string(i % 10);
        process.qualifiedUser = "\\\\bench\\" + process.user;
        list.push_back(process);
    }
    return list;
}

void analysisRun(benchmark::State& state) {
    // The folder name carries the process id, so two runs at the same time keep separate files.
    const auto folder =
        std::filesystem::temp_directory_path() / ("quorix-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    // Each temporary stream is flushed and closed at the end of its statement, so the files are
    // complete before init reads them.
    std::ofstream(folder / "torvane.rules") << rulesText();
    std::ofstream(folder / "primetime.txt") << "*:*:*:1-5:8-17\n";
    std::ofstream(folder / "disabler") << "";
    setDebugLevel(1);

    const std::vector<RunningProcess> host = hostProcesses();
    AnalyzerSettings settings;
    settings.primeTimeFile = (folder / "primetime.txt").string();
    settings.rulesFile = (folder / "torvane.rules").string();
    settings.temporaryDirectory = folder.string();
    settings.productLogDirectory = folder.string();
    settings.log = CountedHandle<LoggerUnit>::make(CountedHandle<Logger>(), 25);
    settings.freezeLogPath = (folder / "freeze_bench").string();
    settings.disablerPath = (folder / "disabler").string();
    settings.registrationWaitMilliseconds = 0;
    // Captures host by reference. That holds because host outlives the analyzer in this function.
    // Each call copies all 2,000 entries.
    settings.callbacks.getRunningProcesses = [&](std::vector<RunningProcess>& list) {
        list = host;
        return true;
    };
    settings.callbacks.initGetActivityData = [](int, const std::string&, const std::string&,
                                                const std::string&) { return true; };
    settings.callbacks.getActivityData = [](int pid, ActivitySample& sample) {
        // Even pids get 1.0 in the fourth field and odd pids get 0.0, so the samples differ across
        // processes.
        sample = ActivitySample{0, SAMPLE_OK, 0, pid % 2 ? 0.0 : 1.0, 2, 500};
        return true;
    };
    settings.callbacks.runDisabler = [](int, const std::string&, const std::string&,
                                        const std::string&, std::string&) { return true; };
    FreezeAnalyzer analyzer;
    if (!analyzer.init(settings)) {
        state.SkipWithError("the analyser could not start");
        return;
    }
    int matched = 0;
    // Only run(300) is timed. matched keeps the value from the last iteration.
    for (auto _ : state)
        matched = analyzer.run(300);
    state.counters["matched"] = matched;
    // The item count is read after the last run, so it reflects the state the runs left behind.
    state.counters["items"] = static_cast<double>(analyzer.items().size());
    std::filesystem::remove_all(folder);
}

BENCHMARK(analysisRun)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
