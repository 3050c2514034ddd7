#include "ProgramRunner.h"
#include "support/Installation.h"
#include "support/LockHolder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using QuorixTest::runProgram;

namespace {

class TorvaneExit : public testing::Test {
protected:
    QuorixTest::ProgramResult torvane(std::vector<std::string> arguments,
                                      bool withConfiguration = true) {
        if (withConfiguration)
            arguments.insert(arguments.begin(), {"-c", install / "etc/torvane.conf"});
        return runProgram(TORVANE_BINARY, arguments, install / "output.txt");
    }

    std::string debugLog() const { return install.read("log/TorvaneDebugLog.log"); }
    std::string startupLog() const { return install.read("startup/TorvaneDebugLog.log"); }

    QuorixTest::Installation install;
};

TEST_F(TorvaneExit, SampleSetupRunsAndLogs) {
    const auto result = torvane({});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    const std::string log = debugLog();
    EXPECT_TRUE(log.starts_with("\r\nOpened log file \"" + (install / "log/TorvaneDebugLog.log") +
                                "\". Time: "))
        << log;
    EXPECT_TRUE(std::regex_search(
        log,
        std::regex("debug-1  \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d \\(21\\.25\\)    "
                   "Torvane: run 1 with an interval of 300 seconds examined 0 processes\\.\r\n")))
        << log;
    EXPECT_NE(log.find("Application Torvane has finished."), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(install.path() /
                                        "state/cold.status")); // saved at the end of the run
    // The start-up log ends where the configured folder takes over.
    EXPECT_NE(
        startupLog().find("Log file moved to \"" + (install / "log/TorvaneDebugLog.log") + "\""),
        std::string::npos);
}

TEST_F(TorvaneExit, IntervalComesFromOptionThenKeyThenDefault) {
    EXPECT_EQ(torvane({"-i", "45"}).exitCode, 0);
    EXPECT_NE(debugLog().find("interval of 45 seconds"), std::string::npos);
    install.removeLine("interval (Integer)");
    EXPECT_EQ(torvane({}).exitCode, 0);
    EXPECT_NE(debugLog().find("interval of 60 seconds"), std::string::npos);
}

TEST_F(TorvaneExit, ConfigurationFolderComesFromOptionElseRegistry) {
    const auto noFolder = torvane({}, false);
    EXPECT_EQ(noFolder.exitCode, 2);
    EXPECT_NE(startupLog().find("Could not get configuration dir from system."), std::string::npos);

    std::filesystem::create_directories(install.path() / "other");
    std::ofstream(install / "other/torvane.conf") << "nothing () = \"\" { }\n";
    install.setRegistry("ConfigurationDir", "REG_SZ", install / "other");
    EXPECT_EQ(torvane({}, false).exitCode, 2);
    EXPECT_EQ(torvane({}).exitCode, 0); // -c wins
}

TEST_F(TorvaneExit, MissingRequiredKeyIsFatal) {
    install.removeLine("primetime (FileName)");
    const auto result = torvane({});
    EXPECT_EQ(result.exitCode, 2);
    // Standard error names the debug log that says why.
    EXPECT_NE(result.output.find("the debug log \"" + (install / "log/TorvaneDebugLog.log") +
                                 "\" says why"),
              std::string::npos)
        << result.output;
    EXPECT_TRUE(std::regex_search(
        debugLog(), std::regex("FATAL    [-0-9T:]+ \\(21\\.25\\.02\\) The configuration setting "
                               "\"torvane\\.primetime\" is missing")))
        << debugLog();
}

TEST_F(TorvaneExit, MissingServerKeyIsAnError) {
    install.removeLine("server-port");
    EXPECT_EQ(torvane({}).exitCode, 2);
    EXPECT_NE(
        debugLog().find("(21.25.02) The configuration setting \"protocol.network.server-port\""),
        std::string::npos);
}

TEST_F(TorvaneExit, OptionalKeysMayBeMissing) {
    install.removeLine("mapfile (FileName)");
    install.removeLine("suscom");
    EXPECT_EQ(torvane({}).exitCode, 0) << debugLog();
}

TEST_F(TorvaneExit, MissingDisablerStopsTheStart) {
    std::filesystem::remove(install.path() / "opt/bin/disabler");
    EXPECT_EQ(torvane({}).exitCode, 2);
    EXPECT_NE(debugLog().find("(21.25.09)"), std::string::npos);
    EXPECT_NE(debugLog().find("(21.25.03)"), std::string::npos);
}

TEST_F(TorvaneExit, BrokenRulesFileStopsTheStart) {
    std::ofstream(install / "etc/torvane.rules")
        << "BEGINapplications\nhandle=cad\nmethod=sleep\n-\nEND\n";
    EXPECT_EQ(torvane({}).exitCode, 2);
    EXPECT_NE(debugLog().find("(21.25.14) Line 3 of"), std::string::npos) << debugLog();
    EXPECT_NE(debugLog().find("(21.25.03)"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(install.path() / "state/cold.status"));
}

TEST_F(TorvaneExit, SecondInstanceEndsWith21UntilTheHolderDies) {
    {
        const QuorixTest::LockHolder holder;
        const auto refused = torvane({});
        EXPECT_EQ(refused.exitCode, 21);
        EXPECT_EQ(refused.output, "");
        EXPECT_EQ(debugLog(), "");
    }
    EXPECT_EQ(torvane({}).exitCode, 0);
}

TEST_F(TorvaneExit, UnusableRuntimeFolderIsNoOtherInstance) {
    std::ofstream(install / "not-a-folder") << "";
    ::setenv("QUORIX_RUNTIME_DIR", (install / "not-a-folder").c_str(), 1);
    const auto result = torvane({});
    ::setenv("QUORIX_RUNTIME_DIR", (install / "run").c_str(), 1);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.output.find("cannot make the lock folder"), std::string::npos);
}

// A state that cannot be saved would have the next run act on the same processes again.
TEST_F(TorvaneExit, UnsavedStatusFailsTheRun) {
    std::filesystem::create_directories(install.path() / "state/cold.status.tmp");
    EXPECT_EQ(torvane({}).exitCode, 20);
    EXPECT_NE(debugLog().find("ERROR"), std::string::npos);
    EXPECT_NE(debugLog().find("(21.25.27)"), std::string::npos) << debugLog();
}

// An older installation left the runtime folders open to every account: they are closed, and
// the monitor says so.
TEST_F(TorvaneExit, OpenRuntimeFoldersAreClosedWithAWarning) {
    for (const char* folder : {"run", "run/lock"}) {
        std::filesystem::create_directories(install.path() / folder);
        ASSERT_EQ(::chmod((install / folder).c_str(), 01777), 0);
    }
    EXPECT_EQ(torvane({}).exitCode, 0);
    for (const char* folder : {"run", "run/lock"}) {
        struct stat info {};
        ASSERT_EQ(::stat((install / folder).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0755u) << folder;
        EXPECT_NE(debugLog().find("(21.25.75) The folder \"" + install / folder + "\""),
                  std::string::npos)
            << debugLog();
    }
}

TEST_F(TorvaneExit, StateFolderOfAnotherAccountStopsTheStart) {
    std::filesystem::create_directories(install.path() / "state");
    ASSERT_EQ(::chown((install / "state").c_str(), 65534, 65534), 0);
    EXPECT_EQ(torvane({}).exitCode, 2);
    EXPECT_NE(debugLog().find("(21.25.74)"), std::string::npos) << debugLog();
}

TEST_F(TorvaneExit, BadIntervalEndsWith2AndStillSaysGoodbye) {
    EXPECT_EQ(torvane({"-i", "soon"}).exitCode, 2);
    EXPECT_NE(debugLog().find("Option -i needs a number of seconds"), std::string::npos);
    EXPECT_NE(debugLog().find("Application Torvane has finished."), std::string::npos);
}

TEST_F(TorvaneExit, HelpNamesTheOptionsAndExitCodes) {
    const auto result = torvane({"--help"}, false);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.output.find("-c FILE"), std::string::npos);
    EXPECT_NE(result.output.find("ConfigurationDir"), std::string::npos);
    EXPECT_NE(result.output.find("21 another torvane is running"), std::string::npos);
}

} // namespace
