/*
 * Tests SystemProcessControl on real child processes: suspend, resume, terminate, restart and the
 * standby program. FakeWindows stands in for the desktop and RecordingListener for the stop
 * listener, and both record every call. Each test builds the control over them and a debug log in
 * a temporary folder. Processes are pinned with a request time before the steps act on them, and
 * pin refuses some processes. The results are read from /proc state letters, the recorded calls
 * and the log text.
 */
#include "disabler/SystemProcessControl.h"

#include "Process/ProcText.h"
#include "Process/ProcessSystem.h"
#include "Time/Clock.h"
#include "disabler/StepQueues.h"

#include "support/ChildProcesses.h"
#include "support/DisablerFakes.h"
#include "support/OtherAccount.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace Quorix;
using QuorixTest::processState;

namespace {

// Windows as a desktop would have them, told by the test; every call is recorded.
class FakeWindows : public ApplicationWindows {
public:
    // NoWindow makes requestClose return 0; WindowIgnores returns 1 and does nothing;
    // WindowEndsWithUsr1 sends the process SIGUSR1 and returns 1.
    enum class Close { NoWindow, WindowIgnores, WindowEndsWithUsr1 };
    Close close = Close::NoWindow;
    int grabbedLooks = 0; // how many looks find the input grabbed; -1 every look
    std::optional<int> windowManager;
    std::optional<int> displayServer;
    std::vector<std::string> calls;

    void minimise(int pid) override { calls.push_back("minimise " + std::to_string(pid)); }
    void restore(int pid) override { calls.push_back("restore " + std::to_string(pid)); }
    int requestClose(int pid) override {
        calls.push_back("close " + std::to_string(pid));
        if (close == Close::WindowEndsWithUsr1)
            ::kill(pid, SIGUSR1);
        return close == Close::NoWindow ? 0 : 1;
    }
    // A positive budget counts down, so 3 gives three grabbed looks and then free ones; -1 never
    // reaches 0 and stays grabbed.
    bool inputGrabbed() override {
        if (grabbedLooks == 0)
            return false;
        if (grabbedLooks > 0)
            --grabbedLooks;
        return true;
    }
    std::optional<int> windowManagerProcess() override { return windowManager; }
    std::optional<int> displayServerProcess() override { return displayServer; }
};

class RecordingListener : public StopListener {
public:
    std::vector<std::string> heard;
    // Accepts every stop, so the listener never holds a suspension back.
    bool stopped(int pid, std::uint64_t startTime) override {
        heard.push_back("stopped " + std::to_string(pid) + " " + std::to_string(startTime));
        return true;
    }
    void resumed(int pid) override { heard.push_back("resumed " + std::to_string(pid)); }
};

std::string statOf(int pid) {
    return QuorixTest::readText("/proc/" + std::to_string(pid) + "/stat");
}

// The state once it is the one wanted, or the last one seen within a bound.
char settledState(int pid, char wanted) {
    char state = processState(pid);
    for (int look = 0; look < 1000 && state != wanted; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        state = processState(pid);
    }
    return state;
}

// Creates the folders, prefixes a shell line and marks the file executable for everyone.
void writeScript(const std::filesystem::path& path, const std::string& body) {
    std::filesystem::create_directories(path.parent_path());
    QuorixTest::writeText(path.string(), "#!/bin/sh\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms(0755));
}

class SystemProcessControlTest : public testing::Test {
protected:
    // The log goes into the temporary folder so logged() can search its text.
    SystemProcessControlTest() { log.open(5, folder.path().string(), "test"); }

    int startSleep(bool ignoringTerm = false) {
        // The child keeps what this process ignores.
        const auto previous = std::signal(SIGTERM, ignoringTerm ? SIG_IGN : SIG_DFL);
        const int pid = children.startCopyOfSleep(folder.path() / "bin" / "sleep-copy");
        std::signal(SIGTERM, previous);
        return pid;
    }
    // Every entry gets the same path, whatever the process is.
    static std::vector<ProcessEntry> entries(std::initializer_list<int> pids) {
        std::vector<ProcessEntry> list;
        for (const int pid : pids)
            list.push_back({pid, "/bin/sleep-copy"});
        return list;
    }
    // Pins with the current time as the request time and hands back the same list for the steps.
    std::vector<ProcessEntry> pinned(std::initializer_list<int> pids) {
        control.pin(entries(pids), Clock::nowSeconds());
        return entries(pids);
    }
    // A process that was pinned and is gone.
    int vanished() {
        const int pid = startSleep();
        pinned({pid});
        children.stop(pid);
        return pid;
    }
    bool logged(const std::string& text) {
        return QuorixTest::readText(log.path()).find(text) != std::string::npos;
    }
    // How the child ended: the signal, 0 for an exit, -1 when it still runs after a while.
    int endingSignal(int pid) {
        const auto status = children.waitForEnd(pid, std::chrono::seconds(20));
        // A status of SIGTERM gives 15, a normal exit 0, no end within 20 s -1.
        return !status ? -1 : WIFSIGNALED(*status) ? WTERMSIG(*status) : 0;
    }

    QuorixTest::TempDir folder;
    QuorixTest::ChildProcesses children;
    DebugLog log;
    FakeWindows windows;
    RecordingListener listener;
    SystemProcessControl control{windows, listener, log};
    StepQueues queues;
    std::string error;
};

TEST_F(SystemProcessControlTest, SuspendStopsTwiceAndOneResumeLetsRun) {
    const int pid = startSleep();
    const auto processes = pinned({pid});
    // If the start ticks cannot be read, -1 makes the expected line differ from any heard one.
    const std::string stopped = "stopped " + std::to_string(pid) + " " +
                                std::to_string(ProcText::startTicks(statOf(pid)).value_or(-1));

    // Each of the two suspends stops, minimises and tells the listener; the one resume undoes
    // them, as the recorded calls show.
    EXPECT_TRUE(control.suspendProcesses(processes, queues, error)) << error;
    EXPECT_EQ(processState(pid), 'T');
    EXPECT_TRUE(control.suspendProcesses(processes, queues, error)) << error;
    EXPECT_EQ(processState(pid), 'T');
    EXPECT_EQ(control.resumeProcesses(processes, error), 1) << error;
    EXPECT_EQ(settledState(pid, 'S'), 'S');

    const std::string id = std::to_string(pid);
    EXPECT_EQ(listener.heard, (std::vector<std::string>{stopped, stopped, "resumed " + id}));
    EXPECT_EQ(windows.calls,
              (std::vector<std::string>{"minimise " + id, "minimise " + id, "restore " + id}));
    EXPECT_TRUE(logged("Suspending process with pid: " + id));
    EXPECT_TRUE(logged("Resuming process with pid: " + id));
}

// A vanished pid fails every step without a window call; in a mixed list suspend still succeeds,
// keeps the vanished one's message in error, and resume counts only the live one.
TEST_F(SystemProcessControlTest, VanishedProcessFailsAndTheOthersGoOn) {
    const int gone = vanished();
    EXPECT_FALSE(control.suspendProcesses(entries({gone}), queues, error));
    EXPECT_EQ(error, "Failed to suspend. Error: 3");
    EXPECT_EQ(control.resumeProcesses(entries({gone}), error), 0);
    EXPECT_EQ(error, "Failed to resume. Error: 3");
    EXPECT_TRUE(windows.calls.empty()); // its id may be another process's by now

    const int live = startSleep();
    const auto both = pinned({gone, live});
    error.clear();
    EXPECT_TRUE(control.suspendProcesses(both, queues, error));
    EXPECT_EQ(error, "Failed to suspend. Error: 3");
    EXPECT_EQ(processState(live), 'T');
    EXPECT_EQ(control.resumeProcesses(both, error), 1);
    EXPECT_EQ(settledState(live, 'S'), 'S');
}

// The kinds of process that pin refuses to act on.
enum class Refused {
    StartedLater,
    OtherAccount,
    WindowManager,
    DisplayServer,
    ThisProgram,
    ItsParent,
    ItsGrandparent
};

struct RefusalCase {
    const char* name;
    Refused who;
    const char* why;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class RefusalTest : public SystemProcessControlTest,
                    public testing::WithParamInterface<RefusalCase> {};

// Each is as good as gone: nothing is done to it, and its steps fail as for a vanished one.
TEST_P(RefusalTest, IsLeftAlone) {
    const RefusalCase& refusal = GetParam();
    int pid = 0;
    // One second ahead, so a child started now counts as started before the request; StartedLater
    // moves it 59 s into the past instead.
    std::int64_t requestWritten = Clock::nowSeconds() + 1;
    switch (refusal.who) {
    case Refused::StartedLater:
        pid = startSleep();
        requestWritten -= 60;
        break;
    case Refused::OtherAccount:
        pid = children.startAs(QuorixTest::nobodyId, QuorixTest::nobodyId, "/bin/sleep", {"300"});
        // Until its exec, the child is still this process's account.
        for (int look = 0; look < 1000 && ProcessSystem::ownerId(pid) != QuorixTest::nobodyId;
             ++look)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        break;
    case Refused::WindowManager:
        pid = startSleep();
        windows.windowManager = pid;
        break;
    case Refused::DisplayServer:
        pid = startSleep();
        windows.displayServer = pid;
        break;
    case Refused::ThisProgram:
        pid = ::getpid();
        break;
    case Refused::ItsParent:
        pid = ::getppid();
        break;
    case Refused::ItsGrandparent:
        pid = ProcText::parentId(statOf(::getppid())).value_or(0);
        if (pid <= 1)
            GTEST_SKIP() << "the parent was started by the first process";
        break;
    }
    // Keeps pid 0 and 1 away from pin, skipping if the grandparent cannot be found.
    ASSERT_GT(pid, 1);
    control.pin(entries({pid}), requestWritten);
    EXPECT_TRUE(logged("Process " + std::to_string(pid) + " is left alone: " + refusal.why));
    // Only a continue reaches this program or its parent, should the refusal not hold.
    if (refusal.who == Refused::ThisProgram || refusal.who == Refused::ItsParent ||
        refusal.who == Refused::ItsGrandparent) {
        EXPECT_EQ(control.resumeProcesses(entries({pid}), error), 0);
        EXPECT_EQ(error, "Failed to resume. Error: 3");
        return;
    }
    // Suspend and terminate both fail, nothing is stopped, and neither windows nor listener hear
    // of it.
    EXPECT_FALSE(control.suspendProcesses(entries({pid}), queues, error));
    EXPECT_EQ(error, "Failed to suspend. Error: 3");
    EXPECT_NE(processState(pid), 'T');
    EXPECT_FALSE(control.terminateProcesses(entries({pid}), 1, queues, error));
    EXPECT_TRUE(windows.calls.empty());
    EXPECT_TRUE(listener.heard.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Processes, RefusalTest,
    testing::Values(
        RefusalCase{"StartedAfterTheRequest", Refused::StartedLater,
                    "it started after the request was written"},
        RefusalCase{"OfAnotherAccount", Refused::OtherAccount, "it belongs to another account"},
        RefusalCase{"WindowManager", Refused::WindowManager, "it is the window manager"},
        RefusalCase{"DisplayServer", Refused::DisplayServer, "it is the display server"},
        RefusalCase{"ThisProgram", Refused::ThisProgram,
                    "it is this program or one that started it"},
        RefusalCase{"ItsParent", Refused::ItsParent, "it is this program or one that started it"},
        RefusalCase{"ItsGrandparent", Refused::ItsGrandparent,
                    "it is this program or one that started it"}),
    [](const auto& info) { return info.param.name; });

// The order matters: three grabbed looks postpone the stop and it then succeeds; an always grabbed
// input makes suspend fail with INPUT_HELD; a stopped queue gives REFUSED; and a zombie, whose pid
// still exists, counts as GONE.
TEST_F(SystemProcessControlTest, GrabbedInputPostponesTheStopAndThenFails) {
    const int pid = startSleep();
    const auto processes = pinned({pid});
    windows.grabbedLooks = 3;
    EXPECT_TRUE(control.suspendProcesses(processes, queues, error)) << error;
    EXPECT_EQ(processState(pid), 'T');
    EXPECT_EQ(control.resumeProcesses(processes, error), 1);
    windows.calls.clear();
    listener.heard.clear();

    windows.grabbedLooks = -1;
    EXPECT_FALSE(control.suspendProcesses(processes, queues, error));
    EXPECT_EQ(error, "Failed to suspend: another program holds the keyboard or mouse. Error: 16");
    EXPECT_EQ(control.suspendRefusal(), SuspendRefusal::INPUT_HELD) << "the application runs on";
    EXPECT_NE(processState(pid), 'T');
    EXPECT_TRUE(windows.calls.empty());
    EXPECT_TRUE(listener.heard.empty());

    queues.stop();
    EXPECT_FALSE(control.suspendProcesses(processes, queues, error));
    EXPECT_EQ(error, "Failed to suspend. Error: 4");
    EXPECT_EQ(control.suspendRefusal(), SuspendRefusal::REFUSED);

    ::kill(pid, SIGKILL);
    EXPECT_TRUE(QuorixTest::within20Seconds([&] { return processState(pid) == 'Z'; }));
    EXPECT_FALSE(control.suspendProcesses(processes, queues, error));
    EXPECT_EQ(control.suspendRefusal(), SuspendRefusal::GONE);
}

// endedBy is the signal the child is expected to die of; ignoresTerm passes through startSleep to
// the child.
struct TerminateCase {
    const char* name;
    int timeoutSeconds;
    bool ignoresTerm;
    bool stoppedFirst;
    FakeWindows::Close close;
    int endedBy;
};

void PrintTo(const TerminateCase& c, std::ostream* os) {
    *os << c.name;
}

class TerminateTest : public SystemProcessControlTest,
                      public testing::WithParamInterface<TerminateCase> {};

// Whether it ends on the request or by force, the process counts as terminated.
TEST_P(TerminateTest, EndsTheProcess) {
    const TerminateCase& c = GetParam();
    const int pid = startSleep(c.ignoresTerm);
    const auto processes = pinned({pid});
    windows.close = c.close;
    if (c.stoppedFirst) {
        ::kill(pid, SIGSTOP);
        ASSERT_EQ(settledState(pid, 'T'), 'T');
    }
    EXPECT_TRUE(control.terminateProcesses(processes, c.timeoutSeconds, queues, error)) << error;
    EXPECT_EQ(endingSignal(pid), c.endedBy);
    EXPECT_EQ(windows.calls, std::vector<std::string>{"close " + std::to_string(pid)});
    EXPECT_TRUE(logged("Terminating process with pid: " + std::to_string(pid)));
    EXPECT_TRUE(logged("Terminated"));
}

using Close = FakeWindows::Close;

// The timeout, whether SIGTERM is ignored, a stop beforehand and the window's answer choose
// between SIGTERM, SIGKILL and SIGUSR1; a zero timeout still ends in a kill.
INSTANTIATE_TEST_SUITE_P(
    TimeOuts, TerminateTest,
    testing::Values(
        TerminateCase{"EndsOnTermWithinNoTimeOut", 0, false, false, Close::NoWindow, SIGTERM},
        TerminateCase{"NoTimeOutStillKills", 0, true, false, Close::NoWindow, SIGKILL},
        TerminateCase{"IgnoresTermKilledAfterTwoSeconds", 2, true, false, Close::NoWindow, SIGKILL},
        // A process asked through its window gets no SIGTERM besides.
        TerminateCase{"WindowIgnoresTheRequest", 1, false, false, Close::WindowIgnores, SIGKILL},
        TerminateCase{"WindowCloses", 1, true, false, Close::WindowEndsWithUsr1, SIGUSR1},
        TerminateCase{"StoppedProcessGetsToAct", 1, false, true, Close::NoWindow, SIGTERM}),
    [](const auto& info) { return info.param.name; });

// A gone process counts as nothing terminated; in a mixed list the live one still ends by SIGTERM.
TEST_F(SystemProcessControlTest, TerminateOfAProcessGoneBeforeCountsNothing) {
    const int gone = vanished();
    EXPECT_FALSE(control.terminateProcesses(entries({gone}), 1, queues, error));
    EXPECT_TRUE(logged("Process no longer running"));
    EXPECT_TRUE(windows.calls.empty());

    const int live = startSleep();
    EXPECT_TRUE(control.terminateProcesses(pinned({gone, live}), 1, queues, error));
    EXPECT_EQ(endingSignal(live), SIGTERM);
}

// A stopped queue ends the wait early: no kill follows, and the child, which ignores SIGTERM, goes
// on sleeping.
TEST_F(SystemProcessControlTest, ShutdownEndsTheTerminateWaitWithoutAKill) {
    const int pid = startSleep(true);
    const auto processes = pinned({pid});
    queues.stop();
    EXPECT_FALSE(control.terminateProcesses(processes, 30, queues, error));
    EXPECT_EQ(error, "Failed to terminate. Error: 4");
    EXPECT_EQ(settledState(pid, 'S'), 'S');
}

// The folder name has a blank to show the path survives, quoted arguments are split as a shell
// would, and the parent the script sees is not this test.
TEST_F(SystemProcessControlTest, RestartRunsDetachedWithBlanksKept) {
    // It writes its parent's id and its arguments, one a line, into "started" beside itself.
    const auto tool = folder.path() / "My Tools" / "tool";
    writeScript(tool, "dir=$(dirname \"$0\")\n"
                      "printf '%s\\n' \"$PPID\" \"$@\" > \"$dir/started.part\"\n"
                      "mv \"$dir/started.part\" \"$dir/started\"\n");
    const auto started = tool.parent_path() / "started";
    struct Case {
        bool program;
        std::string text;
        std::vector<std::string> arguments;
    };
    for (const auto& [program, text, arguments] :
         {Case{true, tool.string(), {}},
          Case{false, "\"" + tool.string() + "\" one 'two words'", {"one", "two words"}}}) {
        std::filesystem::remove(started);
        EXPECT_TRUE(program ? control.restartProgram(text, error)
                            : control.restartCommand(text, error))
            << error;
        // The test started no other children, so -1 shows the restarted program was not left as
        // one to reap.
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1); // nothing of it stays this test's child
        // The script writes under another name and renames, so "started" appears complete; it is
        // awaited up to about 20 s.
        for (int look = 0; look < 2000 && !std::filesystem::exists(started); ++look)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::istringstream lines(QuorixTest::readText(started));
        std::string parent;
        std::getline(lines, parent);
        EXPECT_NE(parent, std::to_string(::getpid())) << text;
        std::vector<std::string> seen;
        for (std::string line; std::getline(lines, line);)
            seen.push_back(line);
        EXPECT_EQ(seen, arguments) << text;
        EXPECT_TRUE(logged("Trying to restart: " + text));
    }
}

// A missing program, a folder given as the program and an empty command each fail with their own
// message.
TEST_F(SystemProcessControlTest, RestartOfAMissingProgramSaysSo) {
    EXPECT_FALSE(control.restartCommand("/nonexistent/tool -x", error));
    EXPECT_EQ(error, "Failed to restart. Error: 2");
    error.clear();
    std::filesystem::create_directory(folder.path() / "My Tools");
    EXPECT_FALSE(control.restartProgram(folder / "My Tools", error)); // a folder
    EXPECT_EQ(error, "Failed to restart. Error: 13");
    error.clear();
    EXPECT_FALSE(control.restartCommand("", error));
    EXPECT_EQ(error, "Failed to restart. Error: 2");
}

// ok exits 0 only for the argument 3; fails exits 3, reported with its exit code; hangs outlives
// the two second limit and is reported without one, like a program that does not exist.
TEST_F(SystemProcessControlTest, StandbyProgramMustEndWellWithinTwoSeconds) {
    const auto bin = folder.path() / "stand by";
    writeScript(bin / "ok", "[ \"$1\" = 3 ] || exit 9\n");
    writeScript(bin / "fails", "exit 3\n");
    writeScript(bin / "hangs", "exec sleep 5\n");
    struct Case {
        std::string program;
        bool works;
        std::string error;
    };
    for (const auto& [program, works, expected] :
         {Case{(bin / "ok").string(), true, ""},
          Case{(bin / "fails").string(), false,
               "Failed to run: '" + (bin / "fails").string() + " 3'. Exit code: 3"},
          Case{(bin / "hangs").string(), false,
               "Failed to run: '" + (bin / "hangs").string() + " 3'."},
          Case{"/nonexistent/standby", false, "Failed to run: '/nonexistent/standby 3'."}}) {
        error.clear();
        EXPECT_EQ(control.runStandbyProgram(program, "3", error), works) << program;
        EXPECT_EQ(error, expected);
        EXPECT_TRUE(logged("Trying to run: '" + program + " 3'"));
    }
}

} // namespace
