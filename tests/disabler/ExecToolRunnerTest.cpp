/*
 * Checks that ExecToolRunner runs a tool through the exec helper of a throw-away installation,
 * returns what the tool printed, and leaves nothing behind in the folder it worked in. The fixture
 * writes a shell script that echoes its arguments. It makes the shared folder world-writable with
 * the sticky bit, clears XDG_RUNTIME_DIR and points TMPDIR at that folder, so each test controls
 * which folders the runner can pick. The tests then vary that choice: a private runtime folder, a
 * name another account already took, and a runtime folder anyone may enter.
 */
#include "disabler/ExecToolRunner.h"

#include "support/ExecInstallation.h"
#include "support/OtherAccount.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

using namespace Quorix;

namespace {

namespace fs = std::filesystem;

// The real exec helper in a throw-away installation, and a tool that prints its arguments.
class ExecToolRunnerTest : public testing::Test {
protected:
    void SetUp() override {
        // The script prints "lmstat" followed by the arguments the shell passed it, so the output
        // shows how the argument string was split; the quotes around "27000@lic 1" do not survive
        // into the output.
        std::ofstream(tool) << "#!/bin/sh\necho \"lmstat $*\"\n";
        fs::permissions(tool, fs::perms::owner_all);
        // Sticky and open to all, like /tmp, so another account can create names in it, as the
        // second test does.
        fs::permissions(temporary.path(), fs::perms::all | fs::perms::sticky_bit);
        ::unsetenv("XDG_RUNTIME_DIR");
        ::setenv("TMPDIR", temporary.path().c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("TMPDIR");
        ::unsetenv("XDG_RUNTIME_DIR");
    }
    int run(std::string& output) {
        int exitCode = -1;
        const int result = runner.run(
            tool, "-c \"27000@lic 1\" -a", 30, [] { return false; }, output, exitCode);
        // The exit code is only meaningful when the run finished, so it is checked only for
        // RUN_FINISHED.
        EXPECT_TRUE(result != RUN_FINISHED || exitCode == 0);
        return result;
    }
    QuorixTest::ExecInstallation install;
    QuorixTest::TempDir temporary; // a shared folder like /tmp
    const std::string tool = install / "lmutil";
    DebugLog log;
    ExecToolRunner runner{"QuorixInterface", log};
};

TEST_F(ExecToolRunnerTest, OutputComesBackAndNoFileStays) {
    std::string output;
    EXPECT_EQ(run(output), RUN_FINISHED);
    EXPECT_EQ(output, "lmstat -c 27000@lic 1 -a\n");
    EXPECT_TRUE(fs::is_empty(temporary.path()));

    // Second half: the owner-only runtime folder is offered, and TMPDIR points at a folder that
    // does not exist.
    QuorixTest::TempDir runtime;
    fs::permissions(runtime.path(), fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    ::setenv("TMPDIR", (temporary / "missing").c_str(), 1); // only the runtime folder can serve
    EXPECT_EQ(run(output), RUN_FINISHED);
    EXPECT_EQ(output, "lmstat -c 27000@lic 1 -a\n");
    EXPECT_TRUE(fs::is_empty(runtime.path()));
}

// Names another account took first in the shared folder are neither used nor in the way.
TEST_F(ExecToolRunnerTest, NamesTakenByAnotherAccountAreNotUsed) {
    // Uses the same "quorix-" plus effective-uid pattern as this account, for example
    // "quorix-1000" for uid 1000, but the folder is created by another account.
    const std::string taken = temporary / ("quorix-" + std::to_string(::geteuid()));
    ASSERT_EQ(QuorixTest::runAsNobody([&] {
                  // The chmod repeats the 0777 because mkdir's mode is reduced by the umask.
                  return ::mkdir(taken.c_str(), 0777) == 0 && ::chmod(taken.c_str(), 0777) == 0 ? 0
                                                                                                : 1;
              }),
              0);
    std::string output;
    EXPECT_EQ(run(output), RUN_FINISHED);
    EXPECT_EQ(output, "lmstat -c 27000@lic 1 -a\n");
    EXPECT_TRUE(fs::is_empty(taken));
}

TEST_F(ExecToolRunnerTest, ARuntimeFolderOthersMayEnterIsNotUsed) {
    QuorixTest::TempDir runtime;
    // A runtime folder open to everyone is passed over; the run still finishes through TMPDIR and
    // writes nothing here.
    fs::permissions(runtime.path(), fs::perms::all);
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    std::string output;
    EXPECT_EQ(run(output), RUN_FINISHED);
    EXPECT_TRUE(fs::is_empty(runtime.path()));
}

} // namespace
