#include "ProgramRunner.h"
#include "System/InventoryOps.h"
#include "Time/DateTime.h"
#include "disabler/Disabler.h"
#include "disabler/ReplyFile.h"
#include "support/ChildProcesses.h"
#include "support/DisablerFakes.h"
#include "support/DisplayVariable.h"
#include "support/Installation.h"
#include "support/StandInHostAgent.h"
#include "support/StandInRecorder.h"
#include "support/TempDir.h"
#include "support/XServer.h"

#include <gtest/gtest.h>

// After gtest, whose names Xlib's macros (None, Bool) would replace.
#include "support/XFocus.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sys/wait.h>

using QuorixTest::processState;
using QuorixTest::readText;

namespace {

// Polls up to 30 seconds: the programs start a window and a worker on a loaded machine.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The real disabler on Qt's offscreen platform, without an X display (its window steps are
// skipped), on a copy of sleep(1) that stands in for the application.
class DisablerE2E : public testing::Test {
protected:
    void SetUp() override {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::unsetenv("DISPLAY");
        application = children.startCopyOfSleep(runtime / "apps/cad");
        ASSERT_GT(application, 0);
        key = "cad;proc(" + std::to_string(application) + ")";
    }
    void TearDown() override {
        if (disabler > 0) {
            ::kill(disabler, SIGKILL);
            QuorixTest::waitForProgram(disabler, output);
        }
    }

    // The request is written after the application started, as the monitor's always is.
    void start(const std::string& request, const std::string& argument = "",
               bool ownGroup = false) {
        QuorixTest::writeText(requestPath, request);
        disabler = QuorixTest::startProgram(
            DISABLER_BINARY, {argument.empty() ? requestPath : argument}, output, ownGroup);
        ASSERT_GT(disabler, 0);
    }

    int end(int signal) {
        ::kill(disabler, signal);
        const int code = QuorixTest::waitForProgram(disabler, output).exitCode;
        disabler = 0;
        return code;
    }

    std::string reply(int pid, int counter) {
        const std::string path = Quorix::ReplyFile::finalPath(requestPath, pid, counter);
        return std::filesystem::exists(path) ? readText(path) : std::string();
    }

    QuorixTest::RuntimeDir runtime;
    QuorixTest::ChildProcesses children;
    std::string requestPath = runtime / "disable-77.request";
    std::string output = runtime / "output.txt";
    int application = 0;
    int disabler = 0;
    std::string key;
};

TEST_F(DisablerE2E, RejectedRequestExitsWithTwoAndSaysTheProcessesRun) {
    start("method=term\nref=cad\nproc=" + std::to_string(application) + "\nproc=x\n");
    const int pid = disabler;
    const auto result = QuorixTest::waitForProgram(disabler, output);
    disabler = 0;
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.output.find("cannot be carried out"), std::string::npos) << result.output;
    EXPECT_EQ(reply(pid, 1), key + "=running:rejected\n");
    EXPECT_NE(processState(application), 'T');
}

// Without a window nobody could resume the application, and Qt would end the program before
// any reply: the request is answered and removed, the application untouched.
TEST_F(DisablerE2E, NoDisplayAnswersRejectedAndTouchesNothing) {
    ::unsetenv("QT_QPA_PLATFORM");
    const std::string logs = runtime / "logs";
    ASSERT_TRUE(std::filesystem::create_directory(logs));
    const std::string pid = std::to_string(application);
    for (const std::optional<std::string>& display :
         {std::optional<std::string>(), std::optional<std::string>(":4977")}) {
        SCOPED_TRACE(display.value_or("unset"));
        QuorixTest::DisplayVariable variable(display);
        start("method=susp\nref=cad\nproc=" + pid + "\ndebug=1\t" + logs + "\tbob\t" + pid + "\n");
        const int disablerPid = disabler;
        const auto result = QuorixTest::waitForProgram(disabler, output);
        disabler = 0;
        EXPECT_EQ(result.exitCode, 3) << result.output;
        EXPECT_NE(result.output.find("is not carried out: "), std::string::npos) << result.output;
        EXPECT_EQ(reply(disablerPid, 1), key + "=running:rejected\n");
        EXPECT_FALSE(std::filesystem::exists(requestPath))
            << "the request stays to be launched again";
        EXPECT_EQ(processState(application), 'S');
        std::string logged;
        for (const auto& entry : std::filesystem::directory_iterator(logs))
            logged += readText(entry.path());
        EXPECT_NE(logged.find("Request not carried out: "), std::string::npos) << logged;
        std::filesystem::remove_all(logs);
        std::filesystem::create_directory(logs);
    }
}

// A second request for a process that a running Disabler handles is answered as rejected, and
// the monitor asks again later; once the first has ended, the next one is carried out.
TEST_F(DisablerE2E, SecondDisablerForAHandledProcessIsRejected) {
    const std::string request = "method=susp\nref=cad\nproc=" + std::to_string(application) + "\n";
    start(request);
    ASSERT_TRUE(eventually([&] { return processState(application) == 'T'; })) << readText(output);
    ASSERT_TRUE(eventually([&] { return !reply(disabler, 1).empty(); }));

    const std::string secondPath = runtime / "disable-78.request";
    const std::string secondOutput = runtime / "second.txt";
    QuorixTest::writeText(secondPath, request);
    const int second = QuorixTest::startProgram(DISABLER_BINARY, {secondPath}, secondOutput);
    ASSERT_GT(second, 0);
    const auto result = QuorixTest::waitForProgram(second, secondOutput);
    EXPECT_EQ(result.exitCode, 4) << result.output;
    EXPECT_NE(result.output.find("another Disabler handles process " + std::to_string(application)),
              std::string::npos)
        << result.output;
    EXPECT_EQ(readText(Quorix::ReplyFile::finalPath(secondPath, second, 1)),
              key + "=running:rejected\n");
    EXPECT_FALSE(std::filesystem::exists(secondPath));
    EXPECT_EQ(processState(application), 'T') << "the first Disabler's page still holds";
    EXPECT_EQ(::waitpid(disabler, nullptr, WNOHANG), 0);

    EXPECT_EQ(end(SIGTERM), 0);
    ASSERT_NE(processState(application), 'T');
    start(request);
    EXPECT_TRUE(eventually([&] { return processState(application) == 'T'; })) << readText(output);
}

TEST_F(DisablerE2E, CountdownRunsOutThenTheEndLetsTheApplicationRun) {
    start("method=susp\nref=cad\nproc=" + std::to_string(application) + "\nirq=1\n",
          "\"" + requestPath + "\"");
    ASSERT_TRUE(eventually([&] { return processState(application) == 'T'; })) << readText(output);
    ASSERT_TRUE(eventually([&] { return !reply(disabler, 1).empty(); }));
    EXPECT_EQ(reply(disabler, 1), key + "=disabled:susp\n");
    const int pid = disabler;
    EXPECT_EQ(end(SIGTERM), 0);
    EXPECT_NE(processState(application), 'T');
    EXPECT_EQ(reply(pid, 2), key + "=running\n");
}

TEST_F(DisablerE2E, KilledDisablerLeavesNothingStopped) {
    start("method=susp\nref=cad\nproc=" + std::to_string(application) + "\n");
    ASSERT_TRUE(eventually([&] { return processState(application) == 'T'; })) << readText(output);
    ASSERT_TRUE(eventually([&] { return !reply(disabler, 1).empty(); }));
    const int pid = disabler;
    end(SIGKILL);
    EXPECT_TRUE(eventually([&] { return processState(application) != 'T'; }));
    EXPECT_TRUE(eventually([&] { return reply(pid, 2) == key + "=running\n"; }))
        << "the guard answers under the Disabler's next name";
}

// A process group is ended as a whole by job control, by the library's own end of a program it
// started, and by time-out wrappers: the guard must outlive such an end of the Disabler.
TEST_F(DisablerE2E, KilledProcessGroupLeavesNothingStopped) {
    start("method=susp\nref=cad\nproc=" + std::to_string(application) + "\n", "", true);
    ASSERT_TRUE(eventually([&] { return processState(application) == 'T'; })) << readText(output);
    ASSERT_TRUE(eventually([&] { return !reply(disabler, 1).empty(); }));
    const int pid = disabler;
    ASSERT_EQ(::kill(-pid, SIGKILL), 0);
    QuorixTest::waitForProgram(pid, output);
    disabler = 0;
    EXPECT_TRUE(eventually([&] { return processState(application) != 'T'; }));
    EXPECT_TRUE(eventually([&] { return reply(pid, 2) == key + "=running\n"; }));
}

// Without a guard nothing lets the application run once the Disabler is killed, so it must not
// stop it in the first place.
TEST_F(DisablerE2E, NoApplicationIsStoppedWhileNoGuardWatches) {
    start("method=susp\nref=cad\nproc=" + std::to_string(application) + "\nirq=2\n");
    const std::string children =
        "/proc/" + std::to_string(disabler) + "/task/" + std::to_string(disabler) + "/children";
    int guard = 0;
    ASSERT_TRUE(eventually([&] { return (guard = std::atoi(readText(children).c_str())) > 0; }));
    ASSERT_EQ(::kill(guard, SIGKILL), 0);
    ASSERT_TRUE(
        eventually([&] { return processState(guard) == 'Z' || processState(guard) == '?'; }));
    if (processState(application) == 'T')
        GTEST_SKIP() << "the countdown ran out before the guard could be ended";
    const bool stopped = eventually([&] { return processState(application) == 'T'; });
    end(SIGKILL);
    if (stopped) {
        EXPECT_TRUE(eventually([&] { return processState(application) != 'T'; }))
            << "stopped with no guard, and left stopped by the Disabler's end";
    }
}

TEST_F(DisablerE2E, TerminateEndsTheApplication) {
    start("method=term\nref=cad\nproc=" + std::to_string(application) + ":" +
          (runtime / "apps/cad") + "\n");
    EXPECT_TRUE(
        eventually([&] { return ::waitpid(application, nullptr, WNOHANG) == application; }));
    EXPECT_TRUE(eventually([&] { return reply(disabler, 1) == key + "=disabled:term\n"; }));
    EXPECT_EQ(end(SIGTERM), 0);
}

// A display whose server stops answering (hung, grabbed by another client, a remote display on
// a broken link) must not keep the Disabler from ending: while it runs, its guard waits too.
TEST_F(DisablerE2E, ADisplayThatStopsAnsweringDoesNotKeepTheDisablerFromEnding) {
    QuorixTest::XServer server;
    const auto display = server.start();
    if (!display)
        GTEST_SKIP() << "no X server could be had";
    ::setenv("DISPLAY", display->c_str(), 1);
    start("method=susp\nref=cad\nproc=" + std::to_string(application) + "\n");
    ::unsetenv("DISPLAY");
    ASSERT_TRUE(eventually([&] { return processState(application) == 'T'; })) << readText(output);
    ASSERT_TRUE(eventually([&] { return !reply(disabler, 1).empty(); }));
    ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
    const int pid = disabler;
    ::kill(pid, SIGTERM);
    const bool ended = eventually([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; });
    if (ended)
        disabler = 0;
    EXPECT_TRUE(ended) << "the Disabler still runs";
    EXPECT_NE(processState(application), 'T');
    EXPECT_TRUE(eventually([&] { return reply(pid, 2) == key + "=running\n"; }));
}

// The monitor with its stand-in agents, the counter service and an idle application "cad"
// whose idle clock began two hours ago; the test writes the rules.
class DisablerLoopE2E : public testing::Test {
protected:
    void startApplication(const std::string& applicationLines, const std::string& rule) {
        std::ofstream(install / "etc/torvane.rules")
            << "BEGINglobal\ndisable-threshold: 50\nEND\nBEGINapplications\nhandle=cad\nexe="
            << install / "apps/cad"
            << "\ntimeout=3600\nmethod=suspend\nkeyboard=0 40\nmouse=0 40\n"
            << applicationLines << "-\nEND\nBEGINrules\n1, cad, " << rule << "\nEND\n";
        children.start(PERFCTRD_BINARY, {});
        cad = children.startCopyOfSleep(install / "apps/cad");
        std::ofstream(install / "state/cold.status")
            << cad << "\t0\t" << Quorix::DateTime().seconds() - 7200 << "\n";
    }
    int torvane() {
        return QuorixTest::runProgram(TORVANE_BINARY, {"-c", install / "etc/torvane.conf"},
                                      install / "torvane.txt")
            .exitCode;
    }
    int savedState() {
        std::ifstream file(install / "state/cold.status");
        int pid = 0, state = -1, since = 0;
        while (file >> pid >> state >> since)
            if (pid == cad)
                return state;
        return -1;
    }
    // The Disabler's argument of the one launch the host agent was asked for; empty if none.
    std::string launchArgument() {
        const auto messages = agent.messages();
        if (messages.size() != 1)
            return {};
        const std::string command = messages[0][2];
        return command.substr(command.find('|') + 1);
    }

    QuorixTest::Installation install;
    QuorixTest::ChildProcesses children;
    const std::string user = Quorix::InventoryOps::getUserName();
    QuorixTest::StandInRecorder recorder{
        user, [](int) { return std::to_string(Quorix::DateTime().seconds()) + ",0,0"; }};
    QuorixTest::StandInHostAgent agent{user};
    int cad = 0;
};

// The monitor decides, the Disabler it asked for acts, and the monitor's next runs read what
// it did: disabled, then running again.
TEST_F(DisablerLoopE2E, MonitorAndDisablerAgreeOnTheState) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::unsetenv("DISPLAY");
    startApplication("", "hour>=0");
    ASSERT_EQ(torvane(), 0);
    const std::string argument = launchArgument();
    ASSERT_FALSE(argument.empty());
    const int disabler =
        QuorixTest::startProgram(DISABLER_BINARY, {argument}, install / "disabler.txt");
    ASSERT_TRUE(eventually([&] { return processState(cad) == 'T'; }))
        << install.read("disabler.txt");
    const std::string firstReply =
        Quorix::ReplyFile::finalPath(Quorix::Disabler::parameterPathOf(argument), disabler, 1);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(firstReply); }));

    ASSERT_EQ(torvane(), 0);
    EXPECT_EQ(savedState(), 1);
    ::kill(disabler, SIGTERM);
    EXPECT_EQ(QuorixTest::waitForProgram(disabler, install / "disabler.txt").exitCode, 0);
    EXPECT_NE(processState(cad), 'T');
    ASSERT_EQ(torvane(), 0);
    EXPECT_EQ(savedState(), 0);
}

} // namespace

namespace {

std::string licenceReport(const std::string& user, const std::string& host, int inUse) {
    std::string report = "Users of CAD_BASE:  (Total of 4 licenses issued;  Total of " +
                         std::to_string(inUse) + " licenses in use)\n\n" +
                         "  \"CAD_BASE\" v10.500, vendor: cadd\n  floating license\n\n" +
                         "    alice ws14 /dev/pts/2 (v10.5) (lic1/27000 102), start Mon 3/8 9:10\n";
    if (!user.empty())
        report += "    " + user + " " + host +
                  " /dev/pts/1 (v10.5) (lic1/27000 101), start Mon 3/8 9:00\n";
    return report + "\n";
}

// Replaced in one step, so that a reader never sees half a report.
void replaceReport(const std::string& path, const std::string& text) {
    QuorixTest::writeText(path + ".new", text);
    std::filesystem::rename(path + ".new", path);
}

int countLines(const std::string& text, const std::string& part) {
    int count = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        count += line.find(part) != std::string::npos ? 1 : 0;
    return count;
}

// The monitor asks for a licence-use rule, the Disabler releases the user's licence through the
// exec helper and the licence tool, refuses a resume while the report has no free licence, and
// lets the application run once one is free again; the monitor's runs follow each state.
TEST_F(DisablerLoopE2E, LicenceIsReleasedAndCheckedBeforeTheResume) {
    QuorixTest::XServer server;
    const auto display = server.start();
    if (!display)
        GTEST_SKIP() << "no X server could be had";
    ::unsetenv("QT_QPA_PLATFORM");
    std::string domain, host, architecture, system;
    Quorix::InventoryOps::getSystemInfo(domain, host, architecture, system);
    std::filesystem::create_symlink(EXEC_BINARY, install / "opt/bin/exec");
    install.setRegistry("InstallDir", "REG_SZ", install / "opt");
    for (std::size_t at;
         (at = install.configuration.find("'/opt/flexlm/bin/lmutil'")) != std::string::npos;)
        install.configuration.replace(at, 24, std::string("'") + STANDIN_LMUTIL + "'");
    install.writeConfiguration();
    const std::string report = install / "etc/cad-report.txt";
    replaceReport(report, licenceReport(user, host, 3));
    startApplication("lm=flex\nfeature=CAD_BASE\\10.5\nlicense=" + report + "\n",
                     "license-use>=50");
    // The user turns to the window (it never takes the keyboard itself), then presses Return
    // (OK) again and again until the condition holds: a press while a step runs is ignored.
    int disabler = 0;
    Display* connection = nullptr;
    const auto pressReturnUntil = [&](const std::function<bool()>& condition) {
        // The user turns to the window; its keys count after a calm second there.
        for (int press = 0; press < 30 && !condition(); ++press) {
            QuorixTest::focusWindowOf(connection, {disabler});
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            QuorixTest::runProgram("/usr/bin/xdotool", {"key", "Return"}, install / "xdotool.txt");
            const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
            while (!condition() && std::chrono::steady_clock::now() < next)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return condition();
    };
    const auto statusQueries = [&] { return countLines(readText(report + ".queries"), " -f "); };

    ASSERT_EQ(torvane(), 0) << install.read("log/TorvaneDebugLog.log");
    const std::string argument = launchArgument();
    ASSERT_FALSE(argument.empty());
    ::setenv("DISPLAY", display->c_str(), 1);
    connection = XOpenDisplay(display->c_str());
    ASSERT_TRUE(connection);
    disabler = QuorixTest::startProgram(DISABLER_BINARY, {argument}, install / "disabler.txt");
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(report + ".removed"); }))
        << install.read("disabler.txt");
    EXPECT_EQ(processState(cad), 'T');
    EXPECT_EQ(readText(report + ".removed"),
              "-c " + report + " CAD_BASE " + user + " " + host + " /dev/pts/1\n");
    ASSERT_EQ(torvane(), 0);
    EXPECT_EQ(savedState(), 1);

    // Every licence in use by others: the resume is refused, and asked for again it is
    // checked again, which only a window still waiting for an answer does.
    replaceReport(report, licenceReport("", "", 4));
    ASSERT_TRUE(pressReturnUntil([&] { return statusQueries() >= 2; }))
        << install.read("disabler.txt");
    EXPECT_EQ(processState(cad), 'T');
    replaceReport(report, licenceReport("", "", 3));
    bool ended = false;
    EXPECT_TRUE(pressReturnUntil([&] {
        return ended || (ended = ::waitpid(disabler, nullptr, WNOHANG) == disabler);
    })) << install.read("disabler.txt");
    ::unsetenv("DISPLAY");
    XCloseDisplay(connection);
    EXPECT_GE(statusQueries(), 3);
    EXPECT_NE(processState(cad), 'T');
    ASSERT_EQ(torvane(), 0);
    EXPECT_EQ(savedState(), 0);
}

} // namespace
