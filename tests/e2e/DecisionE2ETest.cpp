/*
 * Runs the monitor against sleeping processes started from apps/cad, apps/solver and apps/view.
 * Each is recorded in state/cold.status as idle since 7200 s ago, so a single run finds all of
 * them past their 3600 s timeout. The fixture writes the rules, starts PERFCTRD_BINARY and keeps a
 * StandInRecorder for the current user. The tests read the .request files a run leaves in tmp, the
 * messages a StandInHostAgent receives and the states saved back to cold.status. Some tests also
 * feed a reply, show the status, or import the freeze logs into a report database.
 */
#include "ProgramRunner.h"
#include "System/InventoryOps.h"
#include "Time/DateTime.h"
#include "support/ChildProcesses.h"
#include "support/Installation.h"
#include "support/OtherAccount.h"
#include "support/StandInHostAgent.h"
#include "support/StandInRecorder.h"
#include "support/TestAccount.h"
#include "support/TextLines.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sys/stat.h>

namespace {

using QuorixTest::lines;

class DecisionE2E : public testing::Test {
protected:
    // All three applications share a timeout of 3600 s and the same keyboard and mouse entries.
    // Only view adds irq=600, and each rule applies at any hour.
    void SetUp() override {
        apps = install / "apps";
        std::ofstream(install / "etc/torvane.rules")
            << "BEGINglobal\ndisable-threshold: 50\nEND\nBEGINapplications\n"
            << "handle=cad\nexe=" << apps
            << "/cad\ntimeout=3600\nmethod=suspend\nkeyboard=0 40\nmouse=0 40\n-\n"
            << "handle=solver\nexe=" << apps
            << "/solver\ntimeout=3600\nmethod=terminate\nkeyboard=0 40\nmouse=0 40\n-\n"
            << "handle=view\nexe=" << apps
            << "/view\ntimeout=3600\nmethod=suspend\nirq=600\nkeyboard=0 40\nmouse=0 40\n-\n"
            << "END\nBEGINrules\n1, cad, hour>=0\n2, solver, hour>=0\n3, view, hour>=0\nEND\n";
        children.start(PERFCTRD_BINARY, {});
        // Each copy runs from apps/<name>, the path its exe= line names.
        for (const char* name : {"cad", "solver", "view"})
            pids[name] = children.startCopyOfSleep(apps + "/" + name);
        // Idle for two hours already, as the states of earlier runs would say.
        std::ofstream status(install / "state/cold.status");
        // One line per process: the pid, state 0, and a since time 7200 s ago, which is twice the
        // 3600 s timeout.
        for (const auto& [name, pid] : pids)
            status << pid << "\t0\t" << Quorix::DateTime().seconds() - 7200 << "\n";
    }

    // The options come first, then -c with the configuration. The output goes to status.txt, apart
    // from the runs' output.txt.
    QuorixTest::ProgramResult status(std::vector<std::string> options) {
        options.insert(options.end(), {"-c", install / "etc/torvane.conf"});
        return QuorixTest::runProgram(TORVANE_BINARY, options, install / "status.txt");
    }

    // Only the exit code is returned; callers read the debug log when they need the reason.
    int torvane() {
        return QuorixTest::runProgram(TORVANE_BINARY, {"-c", install / "etc/torvane.conf"},
                                      install / "output.txt")
            .exitCode;
    }

    // The state and since columns of a process in the saved status.
    std::pair<int, int> savedState(int pid) {
        std::ifstream file(install / "state/cold.status");
        int filePid = 0, state = -1, since = 0;
        // Reads pid, state and since triples until the stream fails. {-1, 0} means the pid is not
        // in the file.
        while (file >> filePid >> state >> since)
            if (filePid == pid)
                return {state, since};
        return {-1, 0};
    }

    std::string request(const std::string& handle) {
        // Every file in tmp is read, but only a .request file whose ref= line names exactly this
        // handle counts. The newlines around ref= keep "cad" from matching a longer handle. The
        // result is the path, a newline, then the text, or an empty string if nothing matches.
        for (const auto& entry : std::filesystem::directory_iterator(install.path() / "tmp")) {
            const std::string text = install.read("tmp/" + entry.path().filename().string());
            if (entry.path().extension() == ".request" &&
                text.find("\nref=" + handle + "\n") != std::string::npos)
                return entry.path().string() + "\n" + text;
        }
        return {};
    }

    QuorixTest::Installation install;
    QuorixTest::ChildProcesses children;
    std::string apps;
    std::map<std::string, int> pids;
    // The account the test runs under; the recorder, the host agent and the expected request lines
    // all use it.
    const std::string user = Quorix::InventoryOps::getUserName();
    // For any pid, the recorder answers with the current time in seconds followed by ",0,0".
    QuorixTest::StandInRecorder recorder{
        user, [](int) { return std::to_string(Quorix::DateTime().seconds()) + ",0,0"; }};
};

TEST_F(DecisionE2E, IdleApplicationsAreHandedToTheDisabler) {
    QuorixTest::StandInHostAgent agent(user);
    // On failure the debug log is printed to show why the run did not end with 0.
    ASSERT_EQ(torvane(), 0) << install.read("log/TorvaneDebugLog.log");
    const std::string cad = std::to_string(pids["cad"]);
    // The log folder with a trailing slash, as the debug line of a request carries it.
    const std::string product = install / "log/";
    const std::string cadRequest = request("cad");
    // The first line of request()'s result is the file's path; what follows it is the file's text.
    const std::string cadPath = cadRequest.substr(0, cadRequest.find('\n'));
    // cad's request must consist of exactly these lines: suspend is written as susp, and proc
    // carries the pid alone.
    EXPECT_EQ(cadRequest.substr(cadPath.size() + 1),
              lines({"debug=1\t" + product + "\t" + user + "\t" + cad, "method=susp", "ref=cad",
                     "proc=" + cad, "server=lic1:1700"}));
    const std::string solver = std::to_string(pids["solver"]);
    // For terminate, the request adds timeout=30, and proc carries the pid, a colon and the
    // executable's path.
    EXPECT_NE(request("solver").find("\nmethod=term\ntimeout=30\nref=solver\nproc=" + solver + ":" +
                                     install / "apps/solver" + "\n"),
              std::string::npos);
    EXPECT_TRUE(request("view").ends_with("\nirq=600\n"));

    const auto messages = agent.messages();
    // One RUN_PROG message per application. One of them must launch the disabler with cad's
    // request path quoted after a '|'.
    ASSERT_EQ(messages.size(), 3u);
    bool cadLaunched = false;
    for (const auto& message : messages) {
        EXPECT_EQ(message[0], "RUN_PROG");
        EXPECT_EQ(message[1], "disabler");
        cadLaunched =
            cadLaunched || message[2] == install / "opt/bin/disabler" + "|\"" + cadPath + "\"";
    }
    EXPECT_TRUE(cadLaunched);
    // cad and solver are saved with state 1; view, the only application with irq, is saved with
    // state 2.
    EXPECT_EQ(savedState(pids["cad"]).first, 1);
    EXPECT_EQ(savedState(pids["solver"]).first, 1);
    EXPECT_EQ(savedState(pids["view"]).first, 2);

    // The Disabler's reply brings cad back.
    std::ofstream(install / "tmp/disable-reply-1.reply") << "cad;proc(" << cad << ")=running\n";
    ASSERT_EQ(torvane(), 0);
    EXPECT_EQ(savedState(pids["cad"]).first, 0);
    EXPECT_FALSE(std::filesystem::exists(install.path() / "tmp/disable-reply-1.reply"));
    // The report reads what the two runs logged: three disables, then cad evaluated anew and
    // the other two found disabled; a second import adds nothing.
    const std::vector<std::string> import = {"import", "--include-open", "--db",
                                             install / "freeze.sqlite", install / "log/freeze"};
    const auto first = QuorixTest::runProgram(REPORT_BINARY, import, install / "import.txt");
    EXPECT_EQ(first.exitCode, 0) << first.output;
    EXPECT_NE(first.output.find("imported 2 runs, 6 instances, 6 rows, 3 disables"),
              std::string::npos)
        << first.output;
    // Importing the same folder again adds nothing, so runs already in the database are not
    // imported twice.
    const auto second = QuorixTest::runProgram(REPORT_BINARY, import, install / "import.txt");
    EXPECT_NE(second.output.find("imported 0 runs, 0 instances, 0 rows, 0 disables"),
              std::string::npos)
        << second.output;
}

// What the last run saved and asked for, as the status shows it while nothing runs.
TEST_F(DecisionE2E, StatusShowsTheDisabledInstanceAndItsRequest) {
    QuorixTest::StandInHostAgent agent(user);
    ASSERT_EQ(torvane(), 0) << install.read("log/TorvaneDebugLog.log");
    const std::string cad = std::to_string(pids["cad"]);
    const std::string cadRequest = request("cad");
    // The status shows only the file name of the request, not its full path.
    const std::string requestName =
        std::filesystem::path(cadRequest.substr(0, cadRequest.find('\n'))).filename();
    ASSERT_FALSE(requestName.empty());

    const auto table = status({"--status"});
    ASSERT_EQ(table.exitCode, 0) << table.output;
    // The user as the run qualified it, with the host in front.
    const std::regex processLine("\n" + cad + " +cad +[^ ]*" + user + " +disabled +");
    EXPECT_TRUE(std::regex_search(table.output, processLine)) << table.output;
    EXPECT_NE(table.output.find("\n" + requestName + "  "), std::string::npos) << table.output;
    EXPECT_NE(table.output.find("application cad, processes " + cad + ", user " + user),
              std::string::npos)
        << table.output;
    // No reply file was written in this test, so the replies section reads "none".
    EXPECT_NE(table.output.find("\nReplies\nnone\n"), std::string::npos) << table.output;

    ASSERT_TRUE(std::filesystem::exists("/usr/bin/jq"))
        << "jq is missing: install the Debian package jq (scripts/setup.sh lists it)";
    ASSERT_EQ(status({"--status", "--json"}).exitCode, 0);
    // jq picks cad's process from the JSON status and joins five fields with spaces; disable is
    // expected to be 1 and type "norm".
    const auto values = QuorixTest::runProgram(
        "/usr/bin/jq",
        {"-r",
         ".processes[] | select(.pid == " + cad +
             ") | [.application, .user, .state, .disable, .type] | join(\" \")",
         install / "status.txt"},
        install / "jq.txt");
    ASSERT_EQ(values.exitCode, 0) << values.output;
    EXPECT_TRUE(
        std::regex_match(values.output, std::regex("cad [^ ]*" + user + " disabled 1 norm\n")))
        << values.output;
    // One output line per request, with its processes joined by commas. cad's request lists only
    // its own pid.
    const auto requests = QuorixTest::runProgram(
        "/usr/bin/jq",
        {"-r",
         ".requests[] | [.name, .application, .user, (.processes | join(\",\"))] | join(\" \")",
         install / "status.txt"},
        install / "jq.txt");
    EXPECT_NE(requests.output.find(requestName + " cad " + user + " " + cad + "\n"),
              std::string::npos)
        << requests.output;
}

TEST_F(DecisionE2E, StatusTellsWhatKeepsItFromShowing) {
    // A first run writes the status file that the later cases damage.
    ASSERT_EQ(torvane(), 0);
    const std::string statusFile = install / "state/cold.status";
    const std::string configuration = install.configuration;
    // The cases run in order. The configuration is restored after each one, but damage to the
    // status file stays for the next case.
    const struct {
        const char* name;
        std::function<void()> breakIt;
        int exitCode;
        std::string message;
    } cases[] = {
        {"a configuration that cannot be used", [&] { install.removeLine("torvane.rules"); }, 2,
         "run torvane --check"},
        {"a status file that is a link",
         [&] {
             std::filesystem::remove(statusFile);
             // The status file becomes a link to /etc/passwd; the status refuses to follow it and
             // exits with 1.
             std::filesystem::create_symlink("/etc/passwd", statusFile);
         },
         1, "\"" + statusFile + "\" cannot be read: a link, not followed"},
        {"a status file another account wrote where the state folder was left open",
         [&] {
             std::filesystem::remove(statusFile);
             // Makes the installation searchable by others and the state folder sticky and
             // writable by all, so the account nobody can create the file there.
             ASSERT_EQ(::chmod(install.path().c_str(), 0755), 0);
             ASSERT_EQ(::chmod((install / "state").c_str(), 01777), 0);
             // 0 means that access() found the file after nobody wrote it.
             ASSERT_EQ(QuorixTest::runAsNobody([&] {
                           std::ofstream(statusFile)
                               << "1\t1\t" << Quorix::DateTime().seconds() << "\n";
                           return ::access(statusFile.c_str(), F_OK);
                       }),
                       0);
         },
         1, "\"" + statusFile + "\" cannot be read: owned by nobody, so a run sets it aside"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        test.breakIt();
        const auto shown = status({"--status"});
        EXPECT_EQ(shown.exitCode, test.exitCode) << shown.output;
        EXPECT_NE(shown.output.find(test.message), std::string::npos) << shown.output;
        // The configuration is rewritten so the first case's removed line does not affect the
        // cases after it.
        install.configuration = configuration;
        install.writeConfiguration();
    }
}

// The request goes to the account as the system spells it: the lower-cased name matches the
// rules but names no account on Linux.
TEST_F(DecisionE2E, AccountWithCapitalsGetsItsRequest) {
    // The pid makes the account name unique to this test process.
    const std::string account = "QuorixCaps" + std::to_string(::getpid());
    const QuorixTest::TestAccount owner(account);
    if (!owner.made())
        GTEST_SKIP() << "a test account cannot be added here (needs root and useradd)";
    ASSERT_EQ(::chmod(install.path().c_str(), 0755), 0); // the account runs a program in it
    // The fixture's cad is stopped and replaced by a copy owned by the new account, started with
    // the argument 300.
    children.stop(pids["cad"]);
    const int cad = children.startAs(owner.uid(), owner.gid(), apps + "/cad", {"300"});
    // Overwrites the status file with only this process, idle for 7200 s.
    std::ofstream(install / "state/cold.status")
        << cad << "\t0\t" << Quorix::DateTime().seconds() - 7200 << "\n";
    QuorixTest::StandInRecorder ownersRecorder{
        account, [](int) { return std::to_string(Quorix::DateTime().seconds()) + ",0,0"; }};
    QuorixTest::StandInHostAgent agent(account);

    ASSERT_EQ(torvane(), 0) << install.read("log/TorvaneDebugLog.log");
    const std::string cadRequest = request("cad");
    const std::string cadPath = cadRequest.substr(0, cadRequest.find('\n'));
    ASSERT_FALSE(cadPath.empty()) << install.read("log/TorvaneDebugLog.log");
    struct stat file {};
    ASSERT_EQ(::stat(cadPath.c_str(), &file), 0);
    // The request file must belong to the account that owns the process, not to the user running
    // the test.
    EXPECT_EQ(file.st_uid, owner.uid());
    const auto messages = agent.messages();
    // Exactly one launch, and it carries cad's request path.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0][2], install / "opt/bin/disabler" + "|\"" + cadPath + "\"");
    EXPECT_EQ(savedState(cad).first, 1);
}

// No StandInHostAgent is started here, so the Disabler cannot be launched. The run still exits 0
// and logs the failure.
TEST_F(DecisionE2E, MissingHostAgentLeavesTheStatesForTheNextRun) {
    const auto before = savedState(pids["cad"]);
    ASSERT_EQ(torvane(), 0);
    const std::string log = install.read("log/TorvaneDebugLog.log");
    EXPECT_NE(log.find("(21.25.35) The Disabler \"" + install / "opt/bin/disabler" +
                       "\" could not be started"),
              std::string::npos)
        << log;
    // cad's state and since time are saved unchanged, so the next run takes it up again.
    EXPECT_EQ(savedState(pids["cad"]), before);
}

} // namespace

namespace {

TEST_F(DecisionE2E, LicenceUseTriggersAndTheRequestCarriesTheLicence) {
    QuorixTest::StandInHostAgent agent(user);
    std::string host;
    std::string domain, architecture, system;
    // The host name filled in here is the one the report line below carries.
    Quorix::InventoryOps::getSystemInfo(domain, host, architecture, system);
    const std::string report = install / "etc/cad-report.txt";
    // The report says 3 of 4 licences are in use, for this user, host and terminal.
    std::ofstream(report)
        << "Users of CAD_BASE:  (Total of 4 licenses issued;  Total of 3 licenses in use)\n"
        << "  \"CAD_BASE\" v10.500, vendor: cadd\n"
        << "    " << user << " " << host
        << " /dev/pts/1 (v10.5) (lic1/27000 101), start Mon 3/8 9:00\n";
    // The stand-in status tool prints the report that the licence source names.
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"'/opt/flexlm/bin/lmutil' {\n                arguments (String) = 'lmstat -a -c "
              "$license'",
              "'/bin/cat' {\n                arguments (String) = '$license'"}}) {
        // The lmutil command is replaced by /bin/cat, so the run reads the report file unchanged.
        // The assertion fails if the sample lacks that command.
        const auto at = install.configuration.find(from);
        ASSERT_NE(at, std::string::npos);
        install.configuration.replace(at, from.size(), to);
    }
    install.writeConfiguration();
    std::ofstream(install / "etc/torvane.rules")
        << "BEGINglobal\ndisable-threshold: 50\nEND\nBEGINapplications\n"
        << "handle=cad\nexe=" << apps
        << "/cad\ntimeout=3600\nmethod=suspend\nkeyboard=0 40\nmouse=0 40\n"
        << "lm=flex\nfeature=CAD_BASE\\10.5\nlicense=" << report << "\n-\nEND\n"
        << "BEGINrules\n1, cad, license-use>=50\nEND\n";
    ASSERT_EQ(torvane(), 0) << install.read("log/TorvaneDebugLog.log");
    const std::string request = this->request("cad");
    // The licence line carries the feature with its type, the tool, the report, and then an
    // lmremove command built from the user, host and terminal of the report line.
    EXPECT_NE(request.find("\nlicense=CAD_BASE\\10.5#flex\t/bin/cat\t" + report +
                           "\tCAD_BASE\\10.5#\"/opt/flexlm/bin/lmutil\" "
                           "lmremove -c \"" +
                           report + "\" CAD_BASE " + user + " " + host + " /dev/pts/1\n"),
              std::string::npos)
        << request;
    std::string freezeLog;
    // The freeze log files are concatenated so the search does not depend on their names.
    for (const auto& entry : std::filesystem::directory_iterator(install.path() / "log/freeze"))
        freezeLog += install.read("log/freeze/" + entry.path().filename().string());
    // 3 in use out of 4 issued gives 75, which is at least the rule's 50.
    EXPECT_NE(freezeLog.find("# TRIGGERED: license-use(75) >= 50\r\n"), std::string::npos)
        << freezeLog;
}

} // namespace
