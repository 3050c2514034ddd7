/*
 * Drives CoreAgent directly with encoded log records and a recording sink. It checks the text the
 * agent writes and how severities map to syslog priorities. It also covers which senders it
 * refuses, how it cleans text, and how it limits each account's rate and later reports the drops
 * as summary entries. The first fixture gives the agent a clock that returns the member now, so
 * tests move time by adding to it rather than sleeping. Every message enters through handle with
 * the LOGMSG command and the encoded record as the third field. The second fixture runs the agent
 * behind an IPCServer on the Quorix_Core mailslot, so the sender it judges comes from the socket
 * rather than from the test.
 */
#include "CoreAgent.h"

#include "IPC/IPCClient.h"
#include "IPC/IPCServer.h"
#include "Logger/LogCommons.h"
#include "Logger/MessageParams.h"

#include "support/OtherAccount.h"
#include "support/RecordingLogSink.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <syslog.h>
#include <unistd.h>

using namespace Quorix;

namespace {

// Ids written into every record; with the catalogue loaded below, both the module and the program
// show as Torvane in the first test.
constexpr int programTorvane = 21;
constexpr int moduleTorvane = 25;
// The one account besides root allowed to log in the first fixture; serviceUid + 1 is refused in
// OnlyRootAndAllowedAccountsMayLog.
constexpr unsigned serviceUid = 4242;

// Uid, pid and whether the kernel named the sender, as the case {0, 0, false} below shows; pid
// 1234 reappears in the expected syslog line and journal fields.
const MailSlot::Sender root{0, 1234, true};

// The wire text the monitor's messenger forwards, made by the project's own encoder.
std::string wireRecord(int severity, int code, const MessageParams& parameters,
                       int moduleId = moduleTorvane) {
    // The time is fixed so only severity, code, parameters and module vary between records; the
    // parameters' text becomes the record text the agent fills into the catalogue message.
    LogRecord record;
    record.kind = LogRecord::CatalogueMessage;
    record.programId = programTorvane;
    record.moduleId = moduleId;
    record.time = DateTime(1700000000);
    record.severity = severity;
    record.code = code;
    record.text = parameters.text();
    return LogCommons::encodeRecord(record);
}

class CoreAgentTest : public testing::Test {
protected:
    // Loaded once for all tests in the suite; codes such as 35 take their text from it, and a
    // failed load stops the suite.
    static void SetUpTestSuite() {
        ASSERT_TRUE(LogCommons::loadMessages(SOURCE_ETC, "all").success);
    }

    // The second and fourth fields stay empty; only the command and the wire text in the third
    // field matter to the agent here.
    CoreAgent::Outcome send(const MailSlot::Sender& sender, const std::string& wire) {
        return agent.handle(sender, "LOGMSG", "", wire, "");
    }

    // A default time_point, the steady_clock epoch; it moves only when a test adds to it, so
    // rate-limit refills are exact.
    std::chrono::steady_clock::time_point now{};
    // Allowed uids, then two limits that the rate tests below show as a burst of three messages
    // and one more per second of now; hostA appears in every entry.
    CoreAgentOptions options{{serviceUid}, 1, 3, "hostA"};
    QuorixTest::RecordingLogSink sink;
    // Declared after options, sink and now because members are built in declaration order and the
    // agent takes all three.
    CoreAgent agent{options, sink, [this] { return now; }};
};

// Code 35 at severity 2 gets its catalogue text with the three parameters in order, and the entry
// carries the record's fields plus root's uid and pid.
TEST_F(CoreAgentTest, WritesTheCatalogueTextOfAnEncodedRecordUnderItsOwnFields) {
    const auto wire = wireRecord(
        2, 35, MessageParams().append("/opt/quorix/bin/disabler").append("-x 1").append("busy"));
    ASSERT_EQ(send(root, wire), CoreAgent::Outcome::Written);
    const auto entries = sink.entries();
    ASSERT_EQ(entries.size(), 1u);
    const auto& entry = entries[0];
    EXPECT_EQ(entry.message,
              "The Disabler \"/opt/quorix/bin/disabler\" could not be started with \"-x 1\": busy");
    EXPECT_EQ(entry.priority, LOG_ERR);
    EXPECT_EQ(entry.code, 35);
    EXPECT_EQ(entry.severity, "ERROR");
    EXPECT_EQ(entry.module, "Torvane");
    EXPECT_EQ(entry.program, "Torvane");
    EXPECT_EQ(entry.host, "hostA");
    EXPECT_EQ(entry.senderUid, 0u);
    EXPECT_EQ(entry.senderPid, 1234);
    // The syslog line puts severity, module/program, code, host and sender before the message.
    EXPECT_EQ(entry.syslogLine(),
              "ERROR Torvane/Torvane 35 on hostA (uid 0, pid 1234): " + entry.message);
    // Journal fields are NAME=value strings; PRIORITY=3 is the numeric value of LOG_ERR.
    const auto fields = entry.journalFields();
    EXPECT_NE(std::find(fields.begin(), fields.end(), "QUORIX_CODE=35"), fields.end());
    EXPECT_NE(std::find(fields.begin(), fields.end(), "PRIORITY=3"), fields.end());
    EXPECT_NE(std::find(fields.begin(), fields.end(), "QUORIX_SENDER_PID=1234"), fields.end());
}

// Severities 0 to 2 map one to one onto notice, warning and error, while 3 and 4 both become
// critical.
TEST_F(CoreAgentTest, SeveritiesMapToSyslogPriorities) {
    const std::pair<int, int> cases[] = {
        {0, LOG_NOTICE}, {1, LOG_WARNING}, {2, LOG_ERR}, {3, LOG_CRIT}, {4, LOG_CRIT}};
    for (const auto& [severity, priority] : cases) {
        // One second per send keeps five sends within the allowance of three plus one a second, so
        // none comes back TooMany.
        now += std::chrono::seconds(1);
        ASSERT_EQ(send(root, wireRecord(severity, 10, MessageParams().append("x"))),
                  CoreAgent::Outcome::Written)
            << severity;
        EXPECT_EQ(sink.entries().back().priority, priority) << severity;
        EXPECT_EQ(sink.entries().back().severity, LogCommons::severityName(severity));
    }
}

// Code 999 has no catalogue text, so the fallback lists each parameter followed by two spaces,
// with 17 shown as text.
TEST_F(CoreAgentTest, ACodeWithoutTextShowsItsParameters) {
    ASSERT_EQ(send(root, wireRecord(1, 999, MessageParams().append("abc").append(17))),
              CoreAgent::Outcome::Written);
    EXPECT_EQ(sink.entries().at(0).message, "(Message not found.) Parameters: abc  17  ");
}

// Records not of kind CatalogueMessage, severities outside 0 to 4, unparsable text and 9000
// characters of text are all Invalid; none is written, each is counted.
TEST_F(CoreAgentTest, WhatIsNoCatalogueMessageIsDroppedAndCounted) {
    // Only text is set, so the record keeps its default kind rather than CatalogueMessage.
    LogRecord debugLine;
    debugLine.text = "a debug line";
    const std::pair<const char*, std::string> cases[] = {
        {"debug line", LogCommons::encodeRecord(debugLine)},
        {"severity out of range", wireRecord(5, 10, MessageParams())},
        {"negative severity", wireRecord(-1, 10, MessageParams())},
        {"not a record", "Quorix\x1cINFO\x1c"},
        {"oversized", wireRecord(0, 10, MessageParams().append(std::string(9000, 'a')))},
    };
    for (const auto& [what, wire] : cases) {
        // Keeps the five sends inside the rate allowance, so each outcome reflects the record and
        // not the limit.
        now += std::chrono::seconds(1);
        EXPECT_EQ(send(root, wire), CoreAgent::Outcome::Invalid) << what;
    }
    EXPECT_TRUE(sink.entries().empty());
    // A command other than LOGMSG is Ignored and, as the single count of 5 below shows, is not
    // counted among the drops.
    EXPECT_EQ(agent.handle(root, "RUN_PROG", "disabler", "x", ""), CoreAgent::Outcome::Ignored);
    // The five Invalid drops become one summary entry, which has no code unlike catalogue
    // messages.
    agent.writeSummaries();
    ASSERT_EQ(sink.entries().size(), 1u);
    EXPECT_EQ(sink.entries()[0].message, "Dropped 5 message(s) that were no log record.");
    EXPECT_FALSE(sink.entries()[0].code.has_value());
}

// Root and allowed uids pass; any other uid is Refused, as is a sender the kernel did not name
// even though its uid field is 0.
TEST_F(CoreAgentTest, OnlyRootAndAllowedAccountsMayLog) {
    const std::pair<MailSlot::Sender, CoreAgent::Outcome> cases[] = {
        {{0, 1, true}, CoreAgent::Outcome::Written},
        {{serviceUid, 2, true}, CoreAgent::Outcome::Written},
        {{serviceUid + 1, 3, true}, CoreAgent::Outcome::Refused},
        {{QuorixTest::nobodyId, 4, true}, CoreAgent::Outcome::Refused},
        {{0, 0, false}, CoreAgent::Outcome::Refused}, // the kernel named no sender
    };
    for (const auto& [sender, outcome] : cases)
        EXPECT_EQ(send(sender, wireRecord(0, 10, MessageParams().append("x"))), outcome)
            << sender.uid << " " << sender.known;
    // Only the first two cases are written.
    EXPECT_EQ(sink.entries().size(), 2u);
}

// Line breaks, NAME=value pieces, escape and delete characters in the text must not add or repeat
// journal fields. No field may keep a byte below 0x20 or 0x7f, and messages are cut to
// maximumMessage.
TEST_F(CoreAgentTest, HostileTextNeitherNamesFieldsNorCarriesControlCharacters) {
    const std::string hostile = "x\nPRIORITY=0\nQUORIX_CODE=1\r\x1b[31m\x7f\tMESSAGE=owned";
    ASSERT_EQ(send(root, wireRecord(0, 10, MessageParams().append(hostile).append(hostile))),
              CoreAgent::Outcome::Written);
    // A 5000-character parameter through the code-999 fallback text checks the cut at
    // maximumMessage.
    ASSERT_EQ(send(root, wireRecord(0, 999, MessageParams().append(std::string(5000, 'y')))),
              CoreAgent::Outcome::Written);
    const std::set<std::string> fixedNames{
        "MESSAGE",           "PRIORITY",         "SYSLOG_IDENTIFIER", "QUORIX_CODE",
        "QUORIX_SEVERITY",   "QUORIX_MODULE",    "QUORIX_PROGRAM",    "QUORIX_HOST",
        "QUORIX_SENDER_UID", "QUORIX_SENDER_PID"};
    for (const auto& entry : sink.entries()) {
        std::set<std::string> seen;
        for (const auto& field : entry.journalFields()) {
            // The name is what precedes the first '=', so an '=' inside a value does not change
            // it.
            const std::string name = field.substr(0, field.find('='));
            EXPECT_TRUE(fixedNames.contains(name)) << name;
            EXPECT_TRUE(seen.insert(name).second) << "twice: " << name;
            for (const char c : field)
                EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << field;
        }
        EXPECT_LE(entry.message.size(), CoreAgent::maximumMessage);
        EXPECT_EQ(entry.syslogLine().find('\n'), std::string::npos);
    }
    // The PRIORITY=0 and QUORIX_CODE=1 inside the text did not replace the record's own severity 0
    // and code 10.
    EXPECT_EQ(sink.entries()[0].priority, LOG_NOTICE);
    EXPECT_EQ(sink.entries()[0].code, 10);
}

// The limit is in bytes and a UTF-8 sequence is never split: two-byte \xc3\xa9 does not fit after
// ab in 3 bytes, so only ab is kept, while 4 holds it all.
TEST_F(CoreAgentTest, SanitisingCutsAtACharacterBoundary) {
    EXPECT_EQ(CoreAgent::sanitised("ab\xc3\xa9", 3), "ab");
    EXPECT_EQ(CoreAgent::sanitised("ab\xc3\xa9", 4), "ab\xc3\xa9");
    // Each control byte and 0x7f becomes one space, so the three give three spaces.
    EXPECT_EQ(CoreAgent::sanitised("a\x01\x1f\x7f"
                                   "b",
                                   10),
              "a   b");
}

// Root's fourth and fifth sends are TooMany while the service account still has its own burst; one
// second later root gets exactly one more.
TEST_F(CoreAgentTest, EachAccountHasItsOwnRateAndExcessIsSummedUpOnce) {
    const auto wire = wireRecord(0, 10, MessageParams().append("x"));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(send(root, wire), CoreAgent::Outcome::Written) << i;
    EXPECT_EQ(send(root, wire), CoreAgent::Outcome::TooMany);
    EXPECT_EQ(send(root, wire), CoreAgent::Outcome::TooMany);
    EXPECT_EQ(send({serviceUid, 9, true}, wire), CoreAgent::Outcome::Written);
    now += std::chrono::seconds(1); // one more message's worth
    EXPECT_EQ(send(root, wire), CoreAgent::Outcome::Written);
    EXPECT_EQ(send(root, wire), CoreAgent::Outcome::TooMany);
    // Three plus one from root and one from the service account.
    EXPECT_EQ(sink.entries().size(), 5u);

    // Root's three TooMany sends so far, the fourth, fifth and seventh, are summed in one warning
    // naming the uid.
    agent.writeSummaries();
    ASSERT_EQ(sink.entries().size(), 6u);
    EXPECT_EQ(sink.entries().back().message,
              "Dropped 3 message(s) from uid 0 over the rate limit.");
    EXPECT_EQ(sink.entries().back().priority, LOG_WARNING);

    // More excess within the interval waits for it; a quiet spell refills the whole burst.
    EXPECT_EQ(send(root, wire), CoreAgent::Outcome::TooMany);
    // A further summary for the same uid within summaryInterval of the last is held back, so
    // nothing is added yet.
    agent.writeSummaries();
    EXPECT_EQ(sink.entries().size(), 6u);
    // Once the interval passes, the held count of one is written, and the long quiet spell has
    // refilled all three of root's burst.
    now += CoreAgent::summaryInterval;
    agent.writeSummaries();
    ASSERT_EQ(sink.entries().size(), 7u);
    EXPECT_EQ(sink.entries().back().message,
              "Dropped 1 message(s) from uid 0 over the rate limit.");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(send(root, wire), CoreAgent::Outcome::Written) << i;
    EXPECT_EQ(send(root, wire), CoreAgent::Outcome::TooMany);
}

// The agent as the service runs it: on the mailslot Quorix_Core, which any local account can
// reach.
class CoreAgentOnMailSlot : public testing::Test {
protected:
    CoreAgentOnMailSlot() {
        // Open to others like /run/quorix, so the hostile account reaches the socket.
        std::filesystem::permissions(runtime.path(), std::filesystem::perms(0755));
    }

    QuorixTest::RuntimeDir runtime;
    QuorixTest::RecordingLogSink sink;
    // No extra accounts are allowed, so only root may log; the limits 5 and 20 are far above the
    // two messages sent.
    CoreAgent agent{CoreAgentOptions{{}, 5, 20, "hostA"}, sink};
    // Each received message goes with the sender the server reports to agent.handle; the outcome
    // is discarded, so the tests judge by the sink.
    IPCServer server{
        "Quorix_Core", CountedHandle<Logger>(),
        IPCServer::CheckedHandler([this](const MailSlot::Sender& sender, const std::string& command,
                                         const std::string& field2, const std::string& field3,
                                         const std::string& field4) {
            agent.handle(sender, command, field2, field3, field4);
        })};
};

// A message sent as the nobody account is refused by its uid, while root's, sent after it, is
// written with this process's pid.
TEST_F(CoreAgentOnMailSlot, AMessageFromNobodyIsRefusedAndNothingWritten) {
    const std::string hostile = wireRecord(4, 10, MessageParams().append("forged by nobody"));
    // The lambda gives 0 when the client could send; that says nothing about whether the agent
    // accepted the message.
    EXPECT_EQ(QuorixTest::runAsNobody(
                  [&] { return IPCClient("Quorix_Core").send("LOGMSG", "", hostile, "") ? 0 : 1; }),
              0);
    // Root's message comes after nobody's on the same socket: once it is written, nobody's has
    // been handled.
    ASSERT_TRUE(IPCClient("Quorix_Core")
                    .send("LOGMSG", "", wireRecord(0, 10, MessageParams().append("root's")), ""));
    // Waits for root's code-10 entry; by the ordering above, nobody's message has then already
    // been handled.
    ASSERT_TRUE(sink.waitFor([](const CoreLogEntry& entry) { return entry.code == 10; }));
    auto entries = sink.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].senderUid, 0u);
    EXPECT_EQ(entries[0].senderPid, ::getpid());
    EXPECT_EQ(entries[0].message.find("nobody"), std::string::npos);

    // The refusal summary counts one message and names the uid of the last refused sender.
    agent.writeSummaries();
    entries = sink.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].message,
              "Refused 1 message(s) from accounts not allowed to log, the last from uid 65534.");
}

} // namespace
