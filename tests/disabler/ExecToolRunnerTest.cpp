#include "disabler/ExecToolRunner.h"
#include "System/Registry.h"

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
        ::setenv("QUORIX_REGISTRY", (install / "registry").c_str(), 1);
        fs::create_directories(install.path() / "bin");
        fs::create_symlink(EXEC_BINARY, install.path() / "bin/exec");
        ASSERT_EQ(writeRegistryString("InstallDir", install.path().string()), REGISTRY_OK);
        std::ofstream(tool) << "#!/bin/sh\necho \"lmstat $*\"\n";
        fs::permissions(tool, fs::perms::owner_all);
        fs::permissions(temporary.path(), fs::perms::all | fs::perms::sticky_bit);
        ::unsetenv("XDG_RUNTIME_DIR");
        ::setenv("TMPDIR", temporary.path().c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("QUORIX_REGISTRY");
        ::unsetenv("TMPDIR");
    }
    int run(std::string& output) {
        int exitCode = -1;
        const int result = runner.run(
            tool, "-c \"27000@lic 1\" -a", 30, [] { return false; }, output, exitCode);
        EXPECT_TRUE(result != RUN_FINISHED || exitCode == 0);
        return result;
    }
    std::string privateFolder() const {
        return temporary / ("quorix-" + std::to_string(::geteuid()));
    }

    QuorixTest::TempDir install;
    QuorixTest::TempDir temporary; // a shared folder like /tmp
    const std::string tool = install / "lmutil";
    DebugLog log;
    ExecToolRunner runner{"QuorixInterface", log};
};

TEST_F(ExecToolRunnerTest, OutputComesBackAndNoFileStays) {
    std::string output;
    EXPECT_EQ(run(output), RUN_FINISHED);
    EXPECT_EQ(output, "lmstat -c 27000@lic 1 -a\n");
    struct stat info {};
    ASSERT_EQ(::lstat(privateFolder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::is_empty(privateFolder()));
}

// Another account that makes the folder first gets nothing to read and nothing to swap.
TEST_F(ExecToolRunnerTest, AFolderOfAnotherAccountIsNotUsed) {
    const std::string folder = privateFolder();
    ASSERT_EQ(QuorixTest::runAsNobody([&] { return ::mkdir(folder.c_str(), 0777) == 0 ? 0 : 1; }),
              0);
    ::chmod(folder.c_str(), 0777);
    std::string output;
    EXPECT_EQ(run(output), RUN_NO_PIPE);
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(ExecToolRunnerTest, ARuntimeFolderOthersMayEnterIsNotUsed) {
    QuorixTest::TempDir runtime;
    fs::permissions(runtime.path(), fs::perms::all);
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    std::string output;
    EXPECT_EQ(run(output), RUN_FINISHED);
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_TRUE(fs::is_directory(privateFolder()));
}

} // namespace
