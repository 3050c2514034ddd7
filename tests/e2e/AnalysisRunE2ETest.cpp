#include "ProgramRunner.h"
#include "System/InventoryOps.h"
#include "System/StringUtils.h"
#include "Time/DateTime.h"
#include "Torvane/ActivitySources.h"
#include "Torvane/DriverState.h"
#include "support/ChildProcesses.h"
#include "support/Installation.h"
#include "support/StandInRecorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <regex>
#include <thread>

namespace {

class AnalysisRunE2E : public testing::Test {
protected:
    // The search restarts from the beginning each time; both strings have 25 characters, so each
    // replace swaps exactly the matched text and the loop ends once no level 1 is left.
    void SetUp() override {
        // Everything at debug level 5, so the log shows the run's steps.
        for (std::size_t at;
             (at = install.configuration.find("debug-level (Integer) = 1")) != std::string::npos;)
            install.configuration.replace(at, 25, "debug-level (Integer) = 5");
        install.writeConfiguration();
        // The colon in "tool:x" reaches the freeze log, whose fields are separated by colons, in
        // the form checked near the end of the first test.
        apps = install / "apps/tool:x";
        // cad matches every executable starting with cad in apps except cadhelper and lists three
        // features, F2 at version 2.50; view and solver each match one executable.
        std::ofstream(install / "etc/torvane.rules")
            << "BEGINglobal\ndisable-threshold: 50\nEND\nBEGINapplications\n"
            << "handle=cad\nexe=" << apps << "/cad*\nexclude=" << apps
            << "/cadhelper\nmultiple=yes\n"
            << "timeout=60\nmethod=suspend\nirq=600\nlm=flex\nfeature=F1\\1.0\nfeature=F2\\2."
               "50\nfeature=F3\n"
            << "lmserver=1700@lic1\n-\n"
            << "handle=view\nexe=" << apps << "/view\ntimeout=60\nmethod=suspend\n-\n"
            << "handle=solver\nexe=" << apps << "/solver\ntimeout=60\nmethod=suspend\n-\nEND\n"
            << "BEGINpriorities\nsolver, *, root, *, total\nEND\n"
            << "BEGINrules\n1, cad, hour>=0\n2, view, hour>=0\n3, solver, hour>=0\nEND\n";
        counterService = children.start(PERFCTRD_BINARY, {});
    }

    // Runs the monitor to its end with the test configuration, its output going to output.txt.
    QuorixTest::ProgramResult torvane() {
        return QuorixTest::runProgram(TORVANE_BINARY, {"-c", install / "etc/torvane.conf"},
                                      install / "output.txt");
    }

    std::string debugLog() const { return install.read("log/TorvaneDebugLog.log"); }

    // Joins every file under log/freeze, in the order the directory listing gives.
    std::string freezeLog() const {
        std::string all;
        for (const auto& entry : std::filesystem::directory_iterator(install.path() / "log/freeze"))
            all += install.read("log/freeze/" + entry.path().filename().string());
        return all;
    }

    QuorixTest::Installation install;
    QuorixTest::ChildProcesses children;
    std::string apps;
    int counterService = 0;
};

TEST_F(AnalysisRunE2E, RegistersMatchesAndReportsTheProcesses) {
    // The monitor matches executables in lower case.
    const std::string matched = Quorix::lowerCopy(apps);
    // Expected paths use matched, the lower-cased copy; cadhelper is excluded from cad, which the
    // first run's log must show as EXCLUDED.
    const int cad1 = children.startCopyOfSleep(apps + "/cad");
    const int cad2 = children.startCopyOfSleep(apps + "/cad2");
    children.startCopyOfSleep(apps + "/cadhelper");
    const int view1 = children.startCopyOfSleep(apps + "/view");
    const int view2 = children.startCopyOfSleep(apps + "/view");
    children.startCopyOfSleep(apps + "/solver");
    const int now = Quorix::DateTime().seconds();
    // The reply given for a pid is TERM for view1 and the current time followed by ",0,0" for
    // every other one.
    QuorixTest::StandInRecorder recorder(Quorix::InventoryOps::getUserName(), [&](int pid) {
        return pid == view1 ? std::string("TERM")
                            : std::to_string(Quorix::DateTime().seconds()) + ",0,0";
    });

    // First run: the counter service sees every counter for the first time.
    ASSERT_EQ(torvane().exitCode, 0) << debugLog();
    const std::string tmp = install / "tmp/";
    auto requests = recorder.requests();
    ASSERT_EQ(requests.size(), 4u) << debugLog();
    std::vector<std::string> commands;
    for (const auto& request : requests) {
        commands.push_back(request.command);
        // Every request's data file lies in the installation's tmp directory with the
        // recorder_root- prefix.
        EXPECT_TRUE(request.dataFile.starts_with(tmp + "recorder_root-")) << request.dataFile;
    }
    // Both cad processes are registered under the rule's lower-cased pattern, cad* included.
    for (const int pid : {cad1, cad2})
        EXPECT_NE(std::find(commands.begin(), commands.end(),
                            "get_target," + std::to_string(pid) + "," + matched + "/cad*"),
                  commands.end());
    const std::string firstRun = debugLog();
    EXPECT_NE(firstRun.find("      EXCLUDED"), std::string::npos);
    EXPECT_NE(firstRun.find("GOT TOTAL PRIORITY"), std::string::npos);
    EXPECT_NE(
        firstRun.find("EXE status of " + matched + "/cad* (" + std::to_string(cad1) + ") is ADDED"),
        std::string::npos);
    EXPECT_NE(firstRun.find("Starting with 3 initialized item(s)."), std::string::npos);
    EXPECT_TRUE(std::regex_search(
        firstRun, std::regex("run 1 with an interval of 300 seconds examined 5 processes")));

    // Second run: the cad processes are on IRQ since 100 s, within their 900 s window.
    std::ofstream(install / "state/cold.status") << cad1 << "\t2\t" << now - 100 << "\n"
                                                 << cad2 << "\t2\t" << now - 100 << "\n"
                                                 << view1 << "\t0\t" << now - 100 << "\n";
    ASSERT_EQ(torvane().exitCode, 0) << debugLog();
    const std::string secondRun = debugLog();
    EXPECT_NE(secondRun.find("EXE status of " + matched + "/view (" + std::to_string(view1) +
                             ") is TERM"),
              std::string::npos);
    EXPECT_NE(
        secondRun.find("EXE status of " + matched + "/view (" + std::to_string(view2) + ") is OK"),
        std::string::npos)
        << secondRun;
    // view1, reported as TERM, has no row left in the state file after the second run.
    EXPECT_EQ(install.read("state/cold.status").find(std::to_string(view1) + "\t"),
              std::string::npos);

    const std::string log = freezeLog();
    EXPECT_TRUE(log.starts_with("Quorix Freeze Log\r\n")) << log;
    EXPECT_NE(log.find("# rule:appname:user:pid:exe:lm:product"), std::string::npos);
    // Colons in the path are written as underscores, so ".../tool:x" appears as ".../tool_x".
    const std::string exe = std::regex_replace(matched, std::regex(":"), "_");
    int irqRows = 0;
    // The freeze log ends its lines with CR LF and getline keeps the CR, hence rows ending in
    // ":2:irq: \r".
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("cad:cad:") && line.ends_with(":2:irq: \r")) {
            ++irqRows;
            EXPECT_NE(line.find(":" + exe + "/cad"), std::string::npos) << line;
        }
    EXPECT_EQ(irqRows, 6); // two processes by three features
    // The version 2.50 from the rules is recorded as 2.5.
    EXPECT_NE(log.find(":F2:2.5:"), std::string::npos);
    // Each freeze file name must end in eight digits, a T, one or two digits and .temp or .data.
    for (const auto& entry : std::filesystem::directory_iterator(install.path() / "log/freeze"))
        EXPECT_TRUE(std::regex_match(entry.path().filename().string(),
                                     std::regex("freeze_.*-\\d{8}T\\d{1,2}\\.(temp|data)")))
            << entry.path();
}

// The run is interrupted during its wait: the monitor must still run its disable step, write the
// state file and exit with 10.
TEST_F(AnalysisRunE2E, InterruptDuringTheWaitFinishesTheRunWithCode10) {
    const std::string output = install / "output.txt";
    const int pid =
        QuorixTest::startProgram(TORVANE_BINARY, {"-c", install / "etc/torvane.conf"}, output);
    ASSERT_GT(pid, 0);
    // Polls the debug log every 100 ms, for at most 10 s, until the run reports it was
    // initialized.
    for (int waited = 0;
         waited < 100 && debugLog().find("RUN HAS BEEN INITIALIZED") == std::string::npos; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(pid, SIGINT);
    const auto result = QuorixTest::waitForProgram(pid, output);
    EXPECT_EQ(result.exitCode, 10);
    EXPECT_NE(debugLog().find("EXECUTING DISABLE ALGORITHM"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(install.path() / "state/cold.status"));
}

// Two programs whose names differ only in the extension, and the real counter service: each
// process gets its own figures, not the other's.
TEST(CounterServiceE2E, SameNamedProgramsKeepTheirOwnFigures) {
    // Both programs are copies of /bin/sh named solver.2023 and solver.2024, so the pattern
    // solver.* matches both.
    QuorixTest::Installation install;
    QuorixTest::ChildProcesses children;
    const auto apps = install.path() / "apps";
    std::filesystem::create_directories(apps);
    for (const char* name : {"solver.2023", "solver.2024"})
        std::filesystem::copy_file("/bin/sh", apps / name);
    const int busy = children.start(apps / "solver.2023", {"-c", "while :; do :; done"});
    // Stops itself: idle without a child that would outlive the test.
    const int idle = children.start(apps / "solver.2024", {"-c", "kill -STOP $$"});
    children.start(PERFCTRD_BINARY, {});
    // Waits up to 5 s, in 50 ms steps, for the counter service's pipe to appear.
    for (int wait = 0; wait < 100 && !std::filesystem::exists(install.path() / "run/pipe/perfctr");
         ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

    Quorix::hostName = "ws12";
    Quorix::ActivitySources sources;
    std::vector<Quorix::RunningProcess> list;
    ASSERT_TRUE(sources.getRunningProcesses(list));
    const auto cpuOf = [&](int pid) {
        std::string reply;
        EXPECT_TRUE(sources.exchange(sources.countersOf(pid)->first, reply));
        return reply;
    };
    // The first exchange after a process's counters are set up answers ADDED instead of a figure.
    for (const int pid : {busy, idle}) {
        sources.setUpCounters(pid, apps.string() + "/solver.*");
        EXPECT_EQ(cpuOf(pid), "ADDED");
    }
    // After a second of counting, the busy loop must show more than 10 and the stopped shell less
    // than 5; figures mixed up between the two processes would fail both checks.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double busyCpu = std::stod(cpuOf(busy));
    const double idleCpu = std::stod(cpuOf(idle));
    EXPECT_GT(busyCpu, 10);
    EXPECT_LT(idleCpu, 5);
}

} // namespace
