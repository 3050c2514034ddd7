/*
 * Starts a CoreAgent behind an IPCServer named Quorix_Core, whose handler passes each command and
 * its sender straight to the agent. It then runs the monitor with a configuration that lacks its
 * primetime setting. The monitor exits with 2 and forwards its fatal catalogue message. The test
 * waits for the entry with code 2 in the RecordingLogSink and checks its text, syslog priority,
 * severity, names and sender. The catalogue is loaded first because the agent writes its catalogue
 * text.
 */
#include "CoreAgent.h"
#include "ProgramRunner.h"

#include "IPC/IPCServer.h"
#include "Logger/LogCommons.h"
#include "support/Installation.h"
#include "support/RecordingLogSink.h"

#include <gtest/gtest.h>

#include <syslog.h>

using namespace Quorix;

namespace {

// The real monitor forwards its catalogue message to the core agent, which writes it with its
// catalogue text and the monitor as sender. The agent writes to a recorder here: the test
// machine runs no journal.
TEST(CoreAgentE2E, AMessageOfTheMonitorReachesTheAgent) {
    QuorixTest::Installation install;
    ASSERT_TRUE(LogCommons::loadMessages(install / "etc", "all").success);
    QuorixTest::RecordingLogSink sink;
    CoreAgent agent(CoreAgentOptions{{}, 5, 20, "hostA"}, sink);
    IPCServer server(
        "Quorix_Core", CountedHandle<Logger>(),
        IPCServer::CheckedHandler([&agent](const MailSlot::Sender& sender,
                                           const std::string& command, const std::string& field2,
                                           const std::string& field3, const std::string& field4) {
            agent.handle(sender, command, field2, field3, field4);
        }));

    install.removeLine("primetime (FileName)");
    const int pid = QuorixTest::startProgram(TORVANE_BINARY, {"-c", install / "etc/torvane.conf"},
                                             install / "output.txt");
    const auto result = QuorixTest::waitForProgram(pid, install / "output.txt");
    EXPECT_EQ(result.exitCode, 2) << result.output;

    // The assertion stops the test if no entry with code 2 arrives. After that, every entry with
    // that code is checked, not only the first.
    ASSERT_TRUE(sink.waitFor([](const CoreLogEntry& entry) { return entry.code == 2; }));
    for (const auto& entry : sink.entries()) {
        if (entry.code != 2)
            continue;
        EXPECT_EQ(entry.message,
                  "The configuration setting \"torvane.primetime\" is missing from \"" +
                      (install / "etc/torvane.conf") + "\" or unusable; the monitor cannot start.");
        EXPECT_EQ(entry.priority, LOG_CRIT);
        EXPECT_EQ(entry.severity, "FATAL");
        EXPECT_EQ(entry.module, "Torvane");
        EXPECT_EQ(entry.program, "Torvane");
        // The sender must be the started monitor itself: uid 0 and the pid that startProgram
        // returned.
        EXPECT_EQ(entry.senderUid, 0u);
        EXPECT_EQ(entry.senderPid, pid);
    }
}

} // namespace
