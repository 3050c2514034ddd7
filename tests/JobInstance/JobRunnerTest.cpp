/*
 * Tests job running, using this test binary itself as the child: "--child MODE" and "--echo"
 * select what it does, and expectedPrintOutput rebuilds what the print mode writes. It covers
 * argument splitting, the results of runAndCapture and runAndWait (finished, stopped, cancelled,
 * cannot start), and ProcessInstance's states and canExecute. It also covers runThroughExecWrapper
 * with its output file, startDetached's isolation of the new program, and ThreadInstance's exit
 * codes. Time limits are checked against Clock::tickMilliseconds.
 */
#include "JobInstance/JobRunner.h"
#include "JobInstance/ArgumentSplit.h"
#include "JobInstance/JobException.h"
#include "JobInstance/ProcessInstance.h"
#include "JobInstance/ThreadInstance.h"
#include "System/Registry.h"
#include "Time/Clock.h"

#include "support/ExecInstallation.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>

using namespace Quorix;

namespace {

// Path of the running test binary, so started children run this same program's child modes.
const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();

std::string expectedPrintOutput() {
    std::string text;
    // 64 bytes is room enough for one 32-byte line and its terminator.
    char line[64];
    for (int i = 0; i < 2000; ++i) {
        std::snprintf(line, sizeof line, "line %04d of the child's output\n", i);
        text += line;
    }
    return text;
}

struct SplitCase {
    const char* line;
    std::vector<std::string> arguments;
};

// Gives gtest the command line to show for a failing case instead of the struct's bytes.
void PrintTo(const SplitCase& c, std::ostream* os) {
    *os << c.line;
}

class SplitTest : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, Splits) {
    EXPECT_EQ(splitArguments(GetParam().line), GetParam().arguments);
}

// A double-quoted path keeps its blank and adjacent quoted pieces join (d"e f"g gives "de fg").
// Empty quotes give an empty argument, shell characters stay plain text, and a line of blanks
// gives no arguments.
INSTANTIATE_TEST_SUITE_P(
    Lines, SplitTest,
    testing::Values(SplitCase{"lmutil lmstat -a -c 1700@lic1",
                              {"lmutil", "lmstat", "-a", "-c", "1700@lic1"}},
                    SplitCase{"\"/opt/my apps/lmutil\"  lmstat", {"/opt/my apps/lmutil", "lmstat"}},
                    SplitCase{"a 'b c' \"\" d\"e f\"g", {"a", "b c", "", "de fg"}},
                    SplitCase{"x $HOME * ; rm", {"x", "$HOME", "*", ";", "rm"}},
                    SplitCase{"   ", {}}));

TEST(RunAndCapture, CollectsAllOutputAndTheExitCode) {
    std::string output;
    int exitCode = -1;
    // The print child exits with 7; the captured output holds only its standard output.
    EXPECT_EQ(runAndCapture(self, "--child print", TimeSpan(30), output, exitCode), RUN_FINISHED);
    // EXPECT_TRUE instead of EXPECT_EQ, so a failure prints the size and not 64000 bytes.
    EXPECT_TRUE(output == expectedPrintOutput()) << output.size() << " bytes";
    EXPECT_EQ(exitCode, 7);
}

TEST(RunAndCapture, ProgramPathWithABlankAndQuotedArguments) {
    QuorixTest::TempDir folder;
    const auto dir = folder.path() / "my apps";
    std::filesystem::create_directory(dir);
    // A link to this binary in a folder whose name has a blank. --echo brackets each argument, so
    // "two words" must stay one, 'x;y' is not run as two commands and $HOME is not expanded.
    std::filesystem::create_symlink(self, dir / "child");
    std::string output;
    int exitCode = -1;
    EXPECT_EQ(runAndCapture((dir / "child").string(), "--echo \"two words\" 'x;y' $HOME",
                            TimeSpan(30), output, exitCode),
              RUN_FINISHED);
    EXPECT_EQ(output, "[two words][x;y][$HOME]");
    EXPECT_EQ(exitCode, 0);
}

TEST(RunAndCapture, MissingProgramCannotStart) {
    std::string output;
    int exitCode = -1;
    EXPECT_EQ(runAndCapture("/nonexistent/lmutil", "lmstat", TimeSpan(5), output, exitCode),
              RUN_CANNOT_START);
}

// The child closes its output but sleeps 30 s. Ending well under the limit of 20 shows a closed
// output stops the run instead of waiting out the limit.
TEST(RunAndCapture, ProgramThatClosesItsOutputButStaysIsStopped) {
    std::string output;
    int exitCode = -1;
    const auto started = Clock::tickMilliseconds();
    EXPECT_EQ(runAndCapture(self, "--child close-and-stay", TimeSpan(20), output, exitCode),
              RUN_STOPPED);
    EXPECT_LT(Clock::tickMilliseconds() - started, 5000);
    // The stubborn child also ignores SIGTERM, yet the run still ends as stopped with exit code
    // -1.
    EXPECT_EQ(runAndCapture(self, "--child stubborn", TimeSpan(20), output, exitCode), RUN_STOPPED);
    EXPECT_EQ(exitCode, -1); // killed with the exit code of the close request
}

TEST(RunAndCapture, SilentProgramCannotHoldTheCallerPastTheLimit) {
    std::string output;
    int exitCode = -1;
    const auto started = Clock::tickMilliseconds();
    // The silent child sleeps 30 s against a limit of 1; the call must return within 5000 ms with
    // nothing captured.
    EXPECT_EQ(runAndCapture(self, "--child silent", TimeSpan(1), output, exitCode), RUN_STOPPED);
    EXPECT_LT(Clock::tickMilliseconds() - started, 5000);
    EXPECT_EQ(output, "");
}

TEST(RunAndWait, WaitsOrStops) {
    int exitCode = -1;
    EXPECT_EQ(runAndWait(self, "--child print", TimeSpan(30), exitCode), RUN_FINISHED);
    EXPECT_EQ(exitCode, 7);
    // The same limit rule for runAndWait, and a missing program cannot start.
    EXPECT_EQ(runAndWait(self, "--child silent", TimeSpan(1), exitCode), RUN_STOPPED);
    EXPECT_EQ(runAndWait("/nonexistent/standby", "", TimeSpan(1), exitCode), RUN_CANNOT_START);
}

TEST(RunAndWait, CancelStopsTheProgram) {
    int exitCode = -1;
    const auto started = Clock::tickMilliseconds();
    // The cancel turns true after 300 ms, long before both the child's 30 s sleep and the limit of
    // 60.
    const auto cancelled = [&] { return Clock::tickMilliseconds() - started > 300; };
    // The child sleeps 30 s: only the cancel ends its run as cancelled.
    EXPECT_EQ(runAndWait(self, "--child silent", TimeSpan(60), exitCode, cancelled), RUN_CANCELLED);
}

// Gone, or a zombie that only waits for its new parent.
bool processEnded(int pid) {
    // The state letter follows the last ')' and one blank, since the command name in parentheses
    // may itself contain ')'. An empty line means the file could not be read, so the process is
    // gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    return text.empty() || text.substr(text.rfind(')') + 2, 1) == "Z";
}

// canExecute accepts this binary and a name found on PATH. It rejects missing names and paths, a
// file without execute permission, a folder and the empty string.
TEST(ProcessInstance, CanExecuteOnlyWhatAStartWouldRun) {
    QuorixTest::TempDir folder;
    const std::string plain = folder / "plain";
    std::ofstream(plain) << "#!/bin/sh\n";
    EXPECT_TRUE(ProcessInstance::canExecute(self));
    EXPECT_TRUE(ProcessInstance::canExecute("sh")); // found on PATH
    EXPECT_FALSE(ProcessInstance::canExecute("no-such-standby-program"));
    EXPECT_FALSE(ProcessInstance::canExecute("/nonexistent/standby"));
    EXPECT_FALSE(ProcessInstance::canExecute(plain)); // not executable
    EXPECT_FALSE(ProcessInstance::canExecute(folder.path().string()));
    EXPECT_FALSE(ProcessInstance::canExecute(""));
}

// What the pre-check accepts must be what a start runs.
TEST(ProcessInstance, CanExecuteAgreesWithAStart) {
    QuorixTest::TempDir folder;
    // The apostrophe in the name checks that both the pre-check and the start handle it alike; the
    // expectation follows whatever the start actually does.
    const std::string program = folder / "it's-standby";
    std::ofstream(program) << "#!/bin/sh\nexit 0\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    int exitCode = -1;
    const bool runs = runAndWait(program, "mem", TimeSpan(10), exitCode) == RUN_FINISHED;
    EXPECT_EQ(ProcessInstance::canExecute(program), runs);
}

// Fixture for runThroughExecWrapper inside a test installation. The helper cancels a run as soon
// as the tool has written pidFile, then checks the tool itself ended.
class ExecWrapperTest : public testing::Test {
protected:
    // Runs the tool, cancelled once it has written its pid to pidFile; the tool must be gone
    // soon after.
    void expectCancelEndsTheTool(const std::string& tool, const std::string& arguments) {
        std::string output;
        int exitCode = -1;
        // The cancel fires once the pid file exists, so the tool is surely running when the run is
        // cancelled.
        const auto cancelled = [&] { return std::filesystem::exists(pidFile); };
        EXPECT_EQ(runThroughExecWrapper(install / "x.out", tool, arguments, exitCode, output,
                                        TimeSpan(60), cancelled),
                  RUN_CANCELLED);
        int toolId = 0;
        std::ifstream(pidFile) >> toolId;
        ASSERT_GT(toolId, 0);
        // Polls every 50 ms for up to 5 s, since the tool may take a moment to be gone after the
        // cancel; the final SIGKILL clears any leftover.
        const auto deadline = Clock::tickMilliseconds() + 5000;
        while (!processEnded(toolId) && Clock::tickMilliseconds() < deadline)
            ::usleep(50000);
        EXPECT_TRUE(processEnded(toolId));
        ::kill(toolId, SIGKILL);
    }

    // The installation the wrapper runs from; pidFile lies inside it.
    QuorixTest::ExecInstallation install;
    const std::string pidFile = install / "tool.pid";
};

TEST_F(ExecWrapperTest, OutputFileIsReadAndDeleted) {
    const std::string outputFile = install / "lmstat.out";
    std::string output;
    int exitCode = -1;
    EXPECT_EQ(
        runThroughExecWrapper(outputFile, self, "--child print", exitCode, output, TimeSpan(30)),
        RUN_FINISHED);
    EXPECT_EQ(exitCode, 7);
    // Standard error is unbuffered, so its line may come before the end of standard output.
    const auto warning = output.find("a warning\n");
    ASSERT_NE(warning, std::string::npos);
    // 10 is the length of "a warning\n".
    output.erase(warning, 10);
    EXPECT_TRUE(output == expectedPrintOutput()) << output.size() << " bytes";
    // The wrapper deletes the output file after reading it.
    EXPECT_FALSE(std::filesystem::exists(outputFile));

    // A missing tool still ends as finished: the helper ran and reports exit code 127 with a
    // message in the output.
    EXPECT_EQ(runThroughExecWrapper(outputFile, "/nonexistent/lmutil", "lmremove", exitCode, output,
                                    TimeSpan(30)),
              RUN_FINISHED);
    EXPECT_EQ(exitCode, 127);
    EXPECT_NE(output.find("cannot start /nonexistent/lmutil"), std::string::npos) << output;
}

TEST_F(ExecWrapperTest, CancelEndsTheToolTheHelperStarted) {
    // The stay mode writes its pid to the given file and then sleeps 30 s.
    expectCancelEndsTheTool(self, "--child stay " + pidFile);
}

// A tool that ignores the polite request must still be gone after a cancel.
TEST_F(ExecWrapperTest, CancelEndsAToolThatIgnoresTerminate) {
    const std::string tool = install / "stubborn-tool";
    // The script ignores TERM and writes its pid to .part, then moves it into place so the pid
    // file appears whole. exec sleep keeps the same pid, so the pid recorded is the one that must
    // end.
    std::ofstream(tool) << "#!/bin/sh\ntrap '' TERM\necho $$ > " << pidFile << ".part\nmv "
                        << pidFile << ".part " << pidFile << "\nexec sleep 30\n";
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    expectCancelEndsTheTool(tool, "");
}

TEST_F(ExecWrapperTest, OutputIsNeverReadThroughALink) {
    const auto secret = install / "secret";
    std::ofstream(secret) << "not the tool's output";
    const auto outputFile = install / "x.out";
    // The output file is a link to another file; the run must report no output file and read
    // nothing from the link's target.
    std::filesystem::create_symlink(secret, outputFile);
    std::string output;
    int exitCode = -1;
    EXPECT_EQ(
        runThroughExecWrapper(outputFile, self, "--child print", exitCode, output, TimeSpan(30)),
        RUN_NO_OUTPUT_FILE);
    EXPECT_EQ(output, "");
}

TEST_F(ExecWrapperTest, WithoutInstallDirNothingRuns) {
    ::setenv("QUORIX_REGISTRY", (install / "empty-registry").c_str(), 1);
    std::string output;
    int exitCode = -1;
    // With the registry pointed at a missing file no installation folder is found, so nothing can
    // start.
    EXPECT_EQ(runThroughExecWrapper(install / "x.out", self, "--child print", exitCode, output,
                                    TimeSpan(5)),
              RUN_CANNOT_START);
}

// Before execute, the status is not started and terminate returns false. A second execute throws.
// Terminating with code 3 gives JOB_KILLED and exit code 3. commandLine quotes a program path with
// a blank.
TEST(ProcessInstance, StatusThroughItsLife) {
    ProcessInstance process(self, "--child silent");
    EXPECT_EQ(process.getStatus(), JOB_NOT_STARTED);
    int exitCode = 0;
    EXPECT_EQ(process.getExitCode(exitCode), JOB_NOT_STARTED);
    EXPECT_FALSE(process.terminateProcess(true, 3, 0));
    process.execute();
    EXPECT_EQ(process.getStatus(), JOB_RUNNING);
    EXPECT_THROW(process.execute(), JobException);
    EXPECT_EQ(process.getExitCode(exitCode), JOB_RUNNING);
    EXPECT_TRUE(process.terminateProcess(true, 3, 0));
    EXPECT_EQ(process.getStatus(), JOB_KILLED);
    EXPECT_EQ(process.getExitCode(exitCode), JOB_EXIT_CODE);
    EXPECT_EQ(exitCode, 3);
    EXPECT_EQ(ProcessInstance("/opt/my app/x", "-a").commandLine(), "\"/opt/my app/x\" -a");
}

// True when this process has no child left, running or ended.
bool noChildLeft() {
    // A zombie still counts as a child, so this is true only when every child has also been waited
    // for.
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST(StartDetached, ProgramRunsOnItsOwn) {
    QuorixTest::TempDir folder;
    const std::string report = folder / "report";
    // What the caller has and the program must not get: a descriptor that is not close-on-exec,
    // a blocked signal and an ignored one.
    const int planted = ::open("/dev/null", O_RDONLY);
    // SIGUSR1 is blocked and SIGTERM ignored only around the start, and both are restored right
    // after it.
    sigset_t blocked;
    sigset_t previousMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask);
    const auto previousHandler = std::signal(SIGTERM, SIG_IGN);
    int error = -1;
    // The started program writes its own description to the report file.
    const bool started =
        ProcessInstance::startDetached({self, "--child", "describe", report}, error);
    std::signal(SIGTERM, previousHandler);
    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    ::close(planted);
    ASSERT_TRUE(started) << error;
    // The start leaves no child of this process behind, not even an ended one.
    EXPECT_TRUE(noChildLeft());

    // Waits up to 2000 × 10 ms = 20 s; the child renames a finished .part file into place, so once
    // the report exists it is complete.
    for (int look = 0; look < 2000 && !std::filesystem::exists(report); ++look)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream file(report);
    int parent = 0;
    int session = 0;
    int extraDescriptors = -1;
    std::string blockedMask;
    std::string ignoredMask;
    ASSERT_TRUE(file >> parent >> session >> extraDescriptors >> blockedMask >> ignoredMask);
    // A different parent, a new session, no inherited descriptor, and empty blocked and ignored
    // masks (16 hex digits each in /proc status).
    EXPECT_NE(parent, ::getpid());
    EXPECT_NE(session, ::getsid(0));
    EXPECT_EQ(extraDescriptors, 0);
    EXPECT_EQ(blockedMask, "0000000000000000");
    EXPECT_EQ(ignoredMask, "0000000000000000");
}

TEST(StartDetached, SaysWhyAProgramCannotStart) {
    QuorixTest::TempDir folder;
    const std::string notExecutable = folder / "data";
    std::ofstream(notExecutable) << "data";
    struct Case {
        std::vector<std::string> arguments;
        int error;
    };
    // A missing path, a name not on PATH and an empty argument list give ENOENT; a file without
    // execute permission gives EACCES.
    for (const auto& [arguments, expected] :
         {Case{{"/nonexistent/program", "-x"}, ENOENT}, Case{{"quorix-no-such-program"}, ENOENT},
          Case{{}, ENOENT}, Case{{notExecutable}, EACCES}}) {
        int error = 0;
        EXPECT_FALSE(ProcessInstance::startDetached(arguments, error));
        EXPECT_EQ(error, expected) << (arguments.empty() ? "(none)" : arguments.front());
    }
    EXPECT_TRUE(noChildLeft());
}

TEST(ThreadInstance, RunsAndGivesItsExitCode) {
    // terminate is called before reading the exit code. The exit code is the function's return
    // value, or -1 when it throws.
    ThreadInstance thread([] { return 42; });
    EXPECT_EQ(thread.getStatus(), JOB_NOT_STARTED);
    thread.execute();
    thread.terminate();
    int exitCode = 0;
    EXPECT_EQ(thread.getExitCode(exitCode), JOB_EXIT_CODE);
    EXPECT_EQ(exitCode, 42);
    ThreadInstance throwing([]() -> int { throw std::runtime_error("x"); });
    throwing.execute();
    throwing.terminate();
    EXPECT_EQ(throwing.getExitCode(exitCode), JOB_EXIT_CODE);
    EXPECT_EQ(exitCode, -1);
}

} // namespace
