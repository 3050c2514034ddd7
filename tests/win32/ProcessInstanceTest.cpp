// Tests of the Windows half of the external commands; the child is this program itself.
#include "JobInstance/ProcessInstance.h"
#include "JobInstance/JobRunner.h"
#include "System/NamedMutex.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace Quorix;

namespace {

// Returns the running test executable's own path, which every test passes as the program to start,
// so each child is a copy of this binary.
std::string self() {
    char path[MAX_PATH] = {};
    ::GetModuleFileNameA(nullptr, path, sizeof path);
    return path;
}

// The child's parts: what it does is chosen by its arguments.
int runChild(int argc, char** argv) {
    // argv[2] selects the mode; main only checks that argc is at least 3, so the modes reading
    // argv[3] or argv[4] rely on the test supplying those arguments.
    const std::string mode = argv[2];
    if (mode == "print") {
        std::fputs(argv[3], stdout);
        // The exit code is taken from the last argument, e.g. "--child print bye 3" writes "bye"
        // and exits with 3, which the first test compares.
        return std::atoi(argv[4]);
    }
    if (mode == "lengths") {
        // Each argument's length is printed followed by a space, so the quoted "two words" counts
        // as one argument of 9 characters and the long one as 5000, giving "9 5000 ".
        for (int i = 3; i < argc; ++i)
            std::printf("%zu ", std::strlen(argv[i]));
        return 0;
    }
    // Exits 0 when tryAcquire took the lock and 1 when it returned none; no release follows, so
    // the lock is left abandoned when the child ends.
    if (mode == "hold-lock")
        return NamedMutex::tryAcquire(argv[3], std::nullopt) == NamedMutex::none ? 1 : 0;
    // Sixty seconds is far above the one-second limit of the stopping test, so this child only
    // ends when stopped.
    if (mode == "sleep") {
        ::Sleep(60000);
        return 0;
    }
    if (mode == "sleep-with-grandchild") {
        // A second copy in sleep mode becomes the grandchild; handles are not inherited, so it
        // shares nothing with the child's output pipe.
        const std::string command = "\"" + self() + "\" --child sleep";
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION grandchild{};
        std::string line = command;
        if (!::CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                              nullptr, nullptr, &startup, &grandchild))
            return 2;
        // The id is flushed at once so the parent can read it while the child is still sleeping.
        std::printf("%lu\n", grandchild.dwProcessId);
        std::fflush(stdout);
        ::Sleep(60000);
        return 0;
    }
    return 99;
}

TEST(ProcessInstanceWindows, OutputAndExitCodeOfAFinishedProgram) {
    struct Case {
        std::string text;
        int code;
    };
    // 600 bytes pass the 256-byte pipe more than once.
    const Case cases[] = {{"hello", 0}, {"bye", 3}, {std::string(600, 'x'), 255}};
    for (const auto& each : cases) {
        std::string output;
        // The start value -7 shows whether runAndCapture actually wrote the exit code.
        int exitCode = -7;
        EXPECT_EQ(runAndCapture(self(),
                                "--child print " + each.text + " " + std::to_string(each.code),
                                TimeSpan(30), output, exitCode),
                  RUN_FINISHED);
        EXPECT_EQ(output, each.text);
        EXPECT_EQ(exitCode, each.code);
    }
}

TEST(ProcessInstanceWindows, CommandLineIsNeverCut) {
    const std::string longArgument(5000, 'a');
    std::string output;
    int exitCode = -1;
    ASSERT_EQ(runAndCapture(self(), "--child lengths \"two words\" " + longArgument, TimeSpan(30),
                            output, exitCode),
              RUN_FINISHED);
    EXPECT_EQ(output, "9 5000 ");
}

TEST(ProcessInstanceWindows, MissingProgramCannotStart) {
    std::string output;
    int exitCode = 0;
    EXPECT_EQ(runAndCapture("C:\\no\\such\\program.exe", "", TimeSpan(5), output, exitCode),
              RUN_CANNOT_START);
    EXPECT_EQ(runAndWait("C:\\no\\such\\program.exe", "", TimeSpan(5), exitCode), RUN_CANNOT_START);
    EXPECT_FALSE(ProcessInstance::canExecute("C:\\no\\such\\program.exe"));
    EXPECT_TRUE(ProcessInstance::canExecute(self()));
}

TEST(ProcessInstanceWindows, StoppedProgramTakesWhatItStartedAlong) {
    ProcessInstance process(self(), "--child sleep-with-grandchild");
    ASSERT_TRUE(process.redirectOutput());
    process.execute();
    process.restoreOutput();
    std::string line;
    // Output blocks are appended until the id's line ends with a newline, giving up after 100
    // reads.
    for (int reads = 0; reads < 100 && line.find('\n') == std::string::npos; ++reads) {
        std::string block;
        const auto read = process.readOutput(block, 30000);
        ASSERT_EQ(read, ProcessInstance::ReadResult::Data);
        line += block;
    }
    const DWORD grandchildId = std::strtoul(line.c_str(), nullptr, 10);
    // The grandchild is opened before the stop, so its end can still be waited on afterwards.
    const HANDLE grandchild = ::OpenProcess(SYNCHRONIZE, FALSE, grandchildId);
    ASSERT_NE(grandchild, nullptr);
    // Stopping with exit code 7 must mark the job killed, report 7, and end the grandchild within
    // 30 seconds.
    EXPECT_TRUE(process.terminateProcess(false, 7, 300));
    EXPECT_EQ(process.getStatus(), JOB_KILLED);
    int exitCode = 0;
    EXPECT_EQ(process.getExitCode(exitCode), JOB_EXIT_CODE);
    EXPECT_EQ(exitCode, 7);
    EXPECT_EQ(::WaitForSingleObject(grandchild, 30000), WAIT_OBJECT_0);
    ::CloseHandle(grandchild);
}

TEST(ProcessInstanceWindows, SilentProgramIsStoppedAtTheLimit) {
    std::string output;
    int exitCode = 0;
    // Both runs give the child one second while it sleeps sixty, so each must report RUN_STOPPED.
    EXPECT_EQ(runAndCapture(self(), "--child sleep", TimeSpan(1), output, exitCode), RUN_STOPPED);
    EXPECT_EQ(runAndWait(self(), "--child sleep", TimeSpan(1), exitCode), RUN_STOPPED);
}

TEST(NamedMutexWindows, LockOfAProcessThatDiedGoesToTheNextTaker) {
    // An open handle keeps the mutex alive after its holder ends, as a waiting process would.
    const HANDLE keeper = ::CreateMutexA(nullptr, FALSE, "Global\\Quorix_quorix-test-abandoned");
    ASSERT_NE(keeper, nullptr);
    int exitCode = -1;
    ASSERT_EQ(runAndWait(self(), "--child hold-lock quorix-test-abandoned", TimeSpan(30), exitCode),
              RUN_FINISHED);
    ASSERT_EQ(exitCode, 0) << "the child took the lock";
    // The child ended while holding the lock, so the parent's tryAcquire must still succeed and
    // its release must report success.
    const auto taken = NamedMutex::tryAcquire("quorix-test-abandoned", std::nullopt);
    EXPECT_NE(taken, NamedMutex::none);
    EXPECT_TRUE(NamedMutex::release(taken));
    ::CloseHandle(keeper);
}

} // namespace

int main(int argc, char** argv) {
    // A "--child" first argument makes this process act as the child and return runChild's result
    // before Google Test sees the arguments.
    if (argc >= 3 && std::strcmp(argv[1], "--child") == 0)
        return runChild(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
