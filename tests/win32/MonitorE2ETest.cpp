// The monitor as a whole on Windows: torvane.exe with the counter service, a stand-in host agent
// and a stand-in recorder, on applications that are copies of a small program.
#include "win32/MonitorSetup.h"

#include "System/InventoryOps.h"
#include "System/Monopoly.h"
#include "Time/DateTime.h"
#include "support/StandInHostAgent.h"
#include "support/StandInRecorder.h"
#include "support/TextLines.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

using QuorixTest::windowsPath;

namespace {

using QuorixTest::lines;

class MonitorE2E : public testing::Test {
protected:
    void SetUp() override {
        if (!QuorixTest::mailslotsTellTheirOwner())
            GTEST_SKIP() << "Wine gives a mailslot's writer handle no owner (GetSecurityInfo "
                            "returns none), so the monitor refuses to send to an account's "
                            "mailslot: no registration with the recorder, no Disabler request";
        // Skipped as a failure rather than a skip: without this registry key the installation is
        // unusable.
        ASSERT_TRUE(install.registryWritten())
            << "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorix\\Resources cannot be written here";
        apps = install.at("apps");
        // Each application gets timeout=3600. cad and view are suspended, solver is terminated,
        // and view also carries irq=600. The rules section lists them as 1 to 3, each with the
        // condition hour>=0.
        std::ofstream(install.at("etc\\torvane.rules"))
            << "BEGINglobal\ndisable-threshold: 50\nEND\nBEGINapplications\n"
            << "handle=cad\nexe=" << apps
            << "\\cad.exe\ntimeout=3600\nmethod=suspend\nkeyboard=0 40\nmouse=0 40\n-\n"
            << "handle=solver\nexe=" << apps
            << "\\solver.exe\ntimeout=3600\nmethod=terminate\nkeyboard=0 40\nmouse=0 40\n-\n"
            << "handle=view\nexe=" << apps
            << "\\view.exe\ntimeout=3600\nmethod=suspend\nirq=600\nkeyboard=0 40\nmouse=0 40\n-\n"
            << "END\nBEGINrules\n1, cad, hour>=0\n2, solver, hour>=0\n3, view, hour>=0\nEND\n";
        ASSERT_NE(children.start(windowsPath(PERFCTRD_BINARY), {}), 0);
        // Waits up to 30 s for perfctrd's "perfctr" pipe to accept connections before any
        // application starts.
        ASSERT_TRUE(QuorixTest::pipeIsListening("perfctr", 30000)) << "perfctrd.exe did not start";
        for (const char* name : {"cad", "solver", "view"}) {
            // The program is copied under the application's name, so each process's executable
            // path is apps\<name>.exe, which is the exe= path written in the rules. Each copy gets
            // "300" as its argument.
            pids[name] =
                children.startCopy(windowsPath(SLEEP_BINARY), apps + "\\" + name + ".exe", {"300"});
            ASSERT_NE(pids[name], 0) << name;
        }
        // Idle for two hours already, as the states of earlier runs would say.
        std::ofstream status(install.at("state\\cold.status"));
        // Writes one row per process: pid, state 0, and a start time of now - 7200. Two hours
        // exceed each application's 3600 s timeout.
        for (const auto& [name, pid] : pids)
            status << pid << "\t0\t" << Quorix::DateTime().seconds() - 7200 << "\n";
    }

    // Runs torvane.exe with the installation's configuration and runProgram's default 60 s bound.
    // It uses EXPECT rather than ASSERT, so the caller still gets the exit code to check.
    int torvane() {
        const auto run = QuorixTest::runProgram(windowsPath(TORVANE_BINARY),
                                                {"-c", install.at("etc\\torvane.conf")});
        EXPECT_EQ(run.runResult, Quorix::RUN_FINISHED) << "torvane.exe did not end within 60 s";
        return run.exitCode;
    }

    std::string debugLog() const { return install.read("log\\TorvaneDebugLog.log"); }

    // The state of a process in the saved status, -1 when it has none.
    int savedState(int pid) const {
        // Reads rows as whitespace-separated pid, state and time, so tab-separated lines parse. It
        // returns the state of the first row with this pid and stops at the first row that does
        // not parse.
        std::istringstream file(install.read("state\\cold.status"));
        int filePid = 0, state = -1, since = 0;
        while (file >> filePid >> state >> since)
            if (filePid == pid)
                return state;
        return -1;
    }

    // The path of the application's request file, a line end, then its content.
    std::string request(const std::string& handle) const {
        for (const auto& entry : std::filesystem::directory_iterator(install.at("tmp"))) {
            const std::string text = install.read("tmp\\" + entry.path().filename().string());
            if (entry.path().extension() == ".request" &&
                text.find("\nref=" + handle + "\n") != std::string::npos)
                return entry.path().string() + "\n" + text;
        }
        return {};
    }

    // Concatenates every file in log\freeze in the order the directory iterator yields them.
    std::string freezeLog() const {
        std::string all;
        for (const auto& entry : std::filesystem::directory_iterator(install.at("log\\freeze")))
            all += install.read("log\\freeze\\" + entry.path().filename().string());
        return all;
    }

    QuorixTest::WindowsInstallation install;
    QuorixTest::WindowsChildren children;
    std::string apps;
    std::map<std::string, int> pids;
    // Declared before `recorder`, and members are initialised in declaration order, so `user`
    // already holds the account name when `recorder` is built from it.
    const std::string user = Quorix::InventoryOps::getUserName();
    // Answers every request, whatever its int argument, with the current seconds followed by
    // ",0,0".
    QuorixTest::StandInRecorder recorder{
        user, [](int) { return std::to_string(Quorix::DateTime().seconds()) + ",0,0"; }};
};

// The first run must write a request file for each application and ask the agent three times to
// run the disabler. It must also save the new states and write the freeze log. A second run after
// a reply file must set cad back to state 0 and consume the reply.
TEST_F(MonitorE2E, IdleApplicationsAreHandedToTheDisablerAndComeBack) {
    QuorixTest::StandInHostAgent agent(user);
    ASSERT_EQ(torvane(), 0) << debugLog();
    const std::string cad = std::to_string(pids["cad"]);
    const std::string cadRequest = request("cad");
    // request() returns the path, a newline, then the content, so the path ends at the first '\n'.
    const std::string cadPath = cadRequest.substr(0, cadRequest.find('\n'));
    ASSERT_FALSE(cadPath.empty()) << debugLog();
    EXPECT_EQ(cadRequest.substr(cadPath.size() + 1),
              lines({"debug=1\t" + install.at("log") + "\\\t" + user + "\t" + cad, "method=susp",
                     "ref=cad", "proc=" + cad, "server=lic1:1700"}));
    const std::string solver = std::to_string(pids["solver"]);
    // The solver's request must carry method=term, timeout=30, ref=solver and proc=<pid>:<exe
    // path> as consecutive lines.
    EXPECT_NE(request("solver").find("\nmethod=term\ntimeout=30\nref=solver\nproc=" + solver + ":" +
                                     apps + "\\solver.exe\n"),
              std::string::npos)
        << request("solver");
    EXPECT_TRUE(request("view").ends_with("\nirq=600\n")) << request("view");

    // There must be three messages, each RUN_PROG for "disabler". Its third field is the disabler
    // path, '|', then a quoted request path. At least one of them must name cad's request file.
    const auto messages = agent.messages();
    ASSERT_EQ(messages.size(), 3u);
    bool cadLaunched = false;
    for (const auto& message : messages) {
        EXPECT_EQ(message[0], "RUN_PROG");
        EXPECT_EQ(message[1], "disabler");
        cadLaunched =
            cadLaunched || message[2] == install.at("opt\\bin\\disabler") + "|\"" + cadPath + "\"";
    }
    EXPECT_TRUE(cadLaunched) << messages[0][2];
    EXPECT_EQ(recorder.requests().size(), 3u);
    // After the first run, the saved states must be 1 for cad and solver and 2 for view.
    const std::pair<const char*, int> states[] = {{"cad", 1}, {"solver", 1}, {"view", 2}};
    for (const auto& [name, state] : states)
        EXPECT_EQ(savedState(pids[name]), state) << name;

    const std::string log = freezeLog();
    // The freeze log must start with its title line ended by CRLF. Each application must have a
    // line beginning "<name>:<name>:" that also contains ":<pid>:".
    EXPECT_TRUE(log.starts_with("Quorix Freeze Log\r\n")) << log;
    for (const auto& [name, state] : states) {
        const std::string row = std::string(name) + ":" + name + ":";
        const auto at = log.find("\r\n" + row);
        ASSERT_NE(at, std::string::npos) << log;
        // at + 2 skips the "\r\n" found before the row. The length runs to the next CRLF, so
        // `line` is the row without its line end.
        const std::string line = log.substr(at + 2, log.find("\r\n", at + 2) - at - 2);
        EXPECT_NE(line.find(":" + std::to_string(pids[name]) + ":"), std::string::npos) << line;
    }

    // The Disabler's reply brings cad back.
    std::ofstream(install.at("tmp\\disable-reply-1.reply")) << "cad;proc(" << cad << ")=running\n";
    ASSERT_EQ(torvane(), 0) << debugLog();
    EXPECT_EQ(savedState(pids["cad"]), 0) << install.read("state\\cold.status");
    // The second run must delete the reply file it acted on.
    EXPECT_FALSE(std::filesystem::exists(install.at("tmp\\disable-reply-1.reply")));
}

// While this test holds the "Torvane" Monopoly lock, torvane.exe must exit with 21 and write
// nothing to its output or debug log. Once the lock is released, a run must exit 0.
TEST(MonitorInstance, SecondInstanceEndsWith21WhileTheMutexIsHeld) {
    QuorixTest::WindowsInstallation install;
    ASSERT_TRUE(install.registryWritten());
    const auto torvane = [&] {
        return QuorixTest::runProgram(windowsPath(TORVANE_BINARY),
                                      {"-c", install.at("etc\\torvane.conf")});
    };
    {
        Quorix::Monopoly holder("Torvane");
        ASSERT_TRUE(holder.lock());
        const auto refused = torvane();
        ASSERT_EQ(refused.runResult, Quorix::RUN_FINISHED);
        EXPECT_EQ(refused.exitCode, 21);
        EXPECT_EQ(refused.output, "");
        EXPECT_EQ(install.read("log\\TorvaneDebugLog.log"), "");
    }
    // `holder` was destroyed at the end of the block above, so the lock is no longer held for this
    // run.
    const auto ran = torvane();
    EXPECT_EQ(ran.exitCode, 0) << install.read("log\\TorvaneDebugLog.log");
}

} // namespace
