/*
 * Tests LoggerAgent's log file writing: each file's opening and closing lines, rotation by size
 * and by time, moving the log, whole-line interleaving between processes, forwarding through
 * LogMessengerIPC to the core mailslot, and loading of message catalogues. SetUp points the
 * registry and runtime folder into a temporary folder, fixes the time zone and resets the rotation
 * settings. These settings are set through static calls and would otherwise carry over from one
 * test to the next. The registry values TorvaneLogOpened and TorvaneLogCounter supply the parts of
 * a rotated file's name.
 */
#include "Logger/LoggerAgent.h"
#include "IPC/MailSlot.h"
#include "Logger/LogCommons.h"
#include "Logger/LogMessengerIPC.h"
#include "Logger/LoggerUnit.h"
#include "System/Registry.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

using namespace Quorix;

namespace {

// An ERROR of the monitor (program 21, module 25) with its parameter text.
LogRecord catalogueMessage(int code, const std::string& parameters) {
    LogRecord message;
    message.kind = LogRecord::CatalogueMessage;
    message.programId = 21;
    message.moduleId = 25;
    message.severity = 2;
    message.code = code;
    message.text = parameters;
    return message;
}

class LoggerAgentTest : public testing::Test {
protected:
    // The environment is set before any agent reads the registry, and the program name decides the
    // registry value names, e.g. TorvaneLogOpened.
    void SetUp() override {
        ::setenv("QUORIX_REGISTRY", (folder / "registry").c_str(), 1);
        ::setenv("QUORIX_RUNTIME_DIR", (folder / "run").c_str(), 1);
        ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        LoggerAgent::setProgramName("Torvane");
        LoggerAgent::setRotationScheme(0);
        LoggerAgent::setRotationSpan(TimeSpan(0));
    }
    // The rotation scheme is static, so it is reset to keep later tests from rotating.
    void TearDown() override {
        LoggerAgent::setRotationScheme(0);
        for (const char* name : {"QUORIX_REGISTRY", "QUORIX_RUNTIME_DIR", "TZ"})
            ::unsetenv(name);
    }

    // Reads in binary so every \r\n stays as written.
    std::string content(const std::string& path) {
        std::ifstream file(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(file)), {});
    }

    QuorixTest::TempDir folder;
    std::string logPath = folder / "mon.log";
};

TEST_F(LoggerAgentTest, NewFileStartsWithItsHeaderAndClosesWithItsReason) {
    {
        LoggerAgent agent;
        agent.setFile(logPath);
        EXPECT_TRUE(agent.write("first line"));
    }
    // The file holds the opening line with its time, each written line ended by \r\n, and a
    // closing line with the reason given when the agent is destroyed.
    const std::regex layout("\r\nOpened log file \"" + logPath +
                            "\"\\. Time: \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\r\n\r\n"
                            "first line\r\n"
                            "\r\nClosing log file \"" +
                            logPath +
                            "\"\\. Time: [-0-9T:]+\\. Reason: Quitting Logger Agent\\.\r\n\r\n");
    const std::string text = content(logPath);
    EXPECT_TRUE(std::regex_match(text, layout)) << text;
    std::string opened;
    EXPECT_EQ(readRegistryString("TorvaneLogOpened", opened), REGISTRY_OK);
    // The registry keeps when the file was opened, in a form DateTime can parse.
    EXPECT_NO_THROW(DateTime{opened});
}

TEST_F(LoggerAgentTest, SizeRotationMovesToANumberedFile) {
    // A 1 MiB file already in place, together with a size limit of 1 set below, makes the first
    // write rotate.
    std::ofstream(logPath) << std::string(1 << 20, 'x');
    ASSERT_EQ(writeRegistryString("TorvaneLogOpened", "20070308T125715Z"), REGISTRY_OK);
    ASSERT_EQ(writeRegistryString("TorvaneLogCounter", "4"), REGISTRY_OK);
    LoggerAgent::setRotationScheme(ROTATE_BY_SIZE);
    LoggerAgent::setRotationSize(1);
    {
        LoggerAgent agent;
        agent.setFile(logPath);
        LoggerAgent::setRotationSize(1);
        EXPECT_TRUE(agent.write("after the rotation"));
    }
    // The rotated name is the stem, the opening time from the registry in local time (12:57:15Z
    // becomes 13:57:15) and the counter 4; the counter is then raised to 5.
    const std::string rotated = folder / "mon_20070308T135715_4.log";
    const std::string old = content(rotated);
    EXPECT_NE(old.find("\nRotate condition: Size1 >= 1\r\n"), std::string::npos)
        << old.substr(old.size() - 400);
    EXPECT_NE(old.find("Renaming file from \"" + logPath + "\" to \"" + rotated + "\".\r\n"),
              std::string::npos);
    EXPECT_NE(old.find("Reason: Rotating log file."), std::string::npos);
    const std::string fresh = content(logPath);
    // The new file starts by naming the file it continues from, and the new line is written only
    // there.
    EXPECT_TRUE(fresh.starts_with("Log continued from \"mon_20070308T135715_4.log\".\r\n"))
        << fresh;
    EXPECT_NE(fresh.find("\r\nafter the rotation\r\n"), std::string::npos);
    EXPECT_EQ(old.find("after the rotation"), std::string::npos);
    std::string counter;
    EXPECT_EQ(readRegistryString("TorvaneLogCounter", counter), REGISTRY_OK);
    EXPECT_EQ(counter, "5");
}

TEST_F(LoggerAgentTest, FailedRotationRaisesTheThresholdByAQuarter) {
    std::ofstream(logPath) << std::string(1 << 20, 'x');
    ASSERT_EQ(writeRegistryString("TorvaneLogOpened", "20070308T125715Z"), REGISTRY_OK);
    ASSERT_EQ(writeRegistryString("TorvaneLogCounter", "7"), REGISTRY_OK);
    // A folder under the rotated name makes the rename fail.
    std::filesystem::create_directories(folder.path() / "mon_20070308T135715_7.log/inside");
    LoggerAgent::setRotationScheme(ROTATE_BY_SIZE);
    LoggerAgent agent;
    agent.setFile(logPath);
    LoggerAgent::setRotationSize(1);
    EXPECT_TRUE(agent.write("kept in the old file"));
    // After the failed rotation the agent keeps writing the old file, notes the error in it, and
    // raises its size factor from 1 to 1.25.
    EXPECT_DOUBLE_EQ(agent.sizeFactor(), 1.25);
    const std::string text = content(logPath);
    EXPECT_NE(text.find("Log file rotation error. ("), std::string::npos);
    EXPECT_NE(text.find("kept in the old file\r\n"), std::string::npos);
}

TEST_F(LoggerAgentTest, TimeRotationWaitsForTheNextLocalMidnight) {
    LoggerAgent::setRotationScheme(ROTATE_BY_TIME);
    LoggerAgent::setRotationSpan(TimeSpan(86400));
    LoggerAgent agent;
    agent.setFile(logPath);
    EXPECT_TRUE(agent.write("line"));
    // The expected time: now aligned down to local midnight, plus one day.
    DateTime midnight;
    midnight.alignDownLocal(TimeSpan(86400));
    midnight += TimeSpan(86400);
    EXPECT_EQ(agent.nextRotation(), midnight);
}

TEST_F(LoggerAgentTest, MovingTheLogLeavesATrailInBothFiles) {
    const std::string moved = folder / "moved.log";
    {
        LoggerAgent agent;
        agent.setFile(logPath);
        agent.write("before");
        agent.setFile(moved);
        agent.write("after");
    }
    // The old file's closing reason names the new path; the new file has its opening line before
    // the note of where it continues from.
    EXPECT_NE(content(logPath).find("Reason: Log file moved to \"" + moved + "\"."),
              std::string::npos);
    const std::string fresh = content(moved);
    EXPECT_LT(fresh.find("Opened log file"), fresh.find("Log continued from \"" + logPath + "\"."));
    EXPECT_NE(fresh.find("after\r\n"), std::string::npos);
}

TEST_F(LoggerAgentTest, TwoProcessesInterleaveWholeLines) {
    constexpr int linesEach = 300;
    std::vector<pid_t> writers;
    for (const char* who : {"alpha", "beta"}) {
        const pid_t child = ::fork();
        // Each forked child writes 300 lines of about 215 bytes through its own agent; _exit
        // leaves without running this process's exit handlers in the child.
        if (child == 0) {
            LoggerAgent agent;
            agent.setFile(logPath);
            for (int i = 0; i < linesEach; ++i)
                if (!agent.write(std::string(who) + " line " + std::to_string(i) + " " +
                                 std::string(200, '.')))
                    ::_exit(1);
            ::_exit(0);
        }
        writers.push_back(child);
    }
    for (const pid_t writer : writers) {
        int status = 0;
        ::waitpid(writer, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::ifstream file(logPath);
    int alpha = 0, beta = 0;
    // getline stops at '\n' and leaves the '\r' of each line end in place, hence the \r in the
    // pattern.
    const std::regex whole("(alpha|beta) line \\d+ \\.{200}\r");
    for (std::string line; std::getline(file, line);) {
        // Skips the opening and closing lines, which carry no " line ".
        if (line.find(" line ") == std::string::npos)
            continue;
        EXPECT_TRUE(std::regex_match(line, whole)) << line;
        (line.starts_with("alpha") ? alpha : beta)++;
    }
    EXPECT_EQ(alpha, linesEach);
    EXPECT_EQ(beta, linesEach);
}

TEST_F(LoggerAgentTest, CatalogueMessagesReachTheCoreAgent) {
    LogMessengerIPC messenger;
    messenger.agent().setFile(logPath);
    const LogRecord message = catalogueMessage(12, "sabc\x1A");
    const std::string wire = LogCommons::encodeRecord(message);
    LogRecord debugLine = message;
    debugLine.kind = LogRecord::DebugLine;

    // With no receiver the record is still written to the agent's file. Only the second write goes
    // out, since the core mailslot exists only from the next line on.
    EXPECT_TRUE(messenger.write(wire)); // nobody listens: still written here
    MailSlot core(IPC_RECEIVER, "Quorix_Core");
    EXPECT_TRUE(messenger.write(wire));
    EXPECT_TRUE(messenger.write(LogCommons::encodeRecord(debugLine)));
    std::vector<std::string> received;
    core.receive(received);
    // Only the catalogue message is forwarded, wrapped in Quorix\x1BLOGMSG\x1B\x1B ... \x1B; the
    // debug line is not.
    EXPECT_EQ(received, std::vector<std::string>{"Quorix\x1BLOGMSG\x1B\x1B" + wire + "\x1B"});
    const std::string text = content(logPath);
    EXPECT_NE(text.find("(21.25.12) (Message not found.) Parameters: abc  \r\n"), std::string::npos)
        << text;
}

TEST_F(LoggerAgentTest, ANameWithALineEndCannotForgeALine) {
    auto messenger = CountedHandle<LogMessenger>::make();
    messenger->agent().setFile(logPath);
    {
        LoggerUnit unit(CountedHandle<Logger>::make(21, messenger), 25);
        EXPECT_TRUE(
            unit.error(29, MessageParams().append("disable-1.reply\r\nFATAL    "
                                                  "2007-03-08T13:57:15 (21.25.02) forged")));
    }
    // Drops the test's own handle before the file is read.
    messenger.reset();
    const std::string text = content(logPath);
    EXPECT_EQ(text.find("\nFATAL"), std::string::npos) << text;
    EXPECT_NE(text.find("Parameters: disable-1.reply??FATAL    2007-03-08T13:57:15 (21.25.02) "
                        "forged  \r\n"),
              std::string::npos)
        << text;
}

// A code too long for an int would be narrowed onto another one: 4294967325 onto 29.
TEST_F(LoggerAgentTest, CataloguesTakeCodesOfOneToFiveDigitsOnly) {
    const auto messages = folder.path() / "conf/LogMessages";
    std::filesystem::create_directories(messages);
    std::ofstream(messages / "agent.mess") << "29: The file %s cannot be read.\n"
                                              "4294967325: forged\n"
                                              "123456: six digits\n"
                                              "-1: signed\n"
                                              "+5: signed\n"
                                              ": no code\n"
                                              "// comment\n"
                                              "x1: letters\n"
                                              "00030: five digits\n";
    const auto result = LogCommons::loadMessages((folder / "conf").c_str(), "agent");
    ASSERT_TRUE(result.success);
    EXPECT_EQ(result.counts, std::vector<int>{2});
    std::vector<int> skippedLines;
    for (const auto& skipped : result.skipped) {
        EXPECT_EQ(skipped.path, messages / "agent.mess");
        skippedLines.push_back(skipped.line);
    }
    EXPECT_EQ(skippedLines, (std::vector<int>{2, 3, 4, 5, 6, 8}));
    std::string text;
    EXPECT_TRUE(LogCommons::lookupMessage(21, 29, text));
    EXPECT_EQ(text, "The file %s cannot be read.");
    EXPECT_TRUE(LogCommons::lookupMessage(21, 30, text));
    EXPECT_EQ(text, "five digits");
    for (const int code : {-1, 5, 123456})
        EXPECT_FALSE(LogCommons::lookupMessage(21, code, text)) << code;
}

TEST_F(LoggerAgentTest, CatalogueTextsAreLoadedAndUsed) {
    const auto messages = folder.path() / "conf/LogMessages";
    std::filesystem::create_directories(messages);
    // Three entries count: 12, then 13 with no colon (empty text), then 12 again, whose later text
    // replaces the first.
    std::ofstream(messages / "torvane.mess")
        << "// comment\n\n12: Disabled %s.\n13\n12 : Disabled %s now.\n";
    std::ofstream(messages / "time.mess") << "1: x\n";
    std::ofstream(messages / "unknown.mess") << "1: x\n";
    // Only catalogues named in the list are loaded. time and unknown exist as files but are not
    // listed, so they are reported as not loaded; listed names without a file are not reported.
    const auto result =
        LogCommons::loadMessages((folder / "conf").c_str(), "torvane,configuration,agent");
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.loaded, std::vector<std::string>{"torvane"});
    EXPECT_EQ(result.counts, std::vector<int>{3});
    EXPECT_EQ(result.notLoaded, (std::vector<std::string>{"time", "unknown"}));
    std::string text;
    EXPECT_TRUE(LogCommons::lookupMessage(25, 12, text));
    EXPECT_EQ(text, "Disabled %s now.");
    EXPECT_TRUE(LogCommons::lookupMessage(25, 13, text));
    EXPECT_EQ(text, "");
    EXPECT_FALSE(LogCommons::lookupMessage(25, 14, text));

    LogMessenger messenger;
    messenger.agent().setFile(logPath);
    const LogRecord message = catalogueMessage(12, "snotepad\x1A");
    // A message of code 12 is written with the text of the later entry and its parameter filled
    // in.
    EXPECT_TRUE(messenger.write(LogCommons::encodeRecord(message)));
    EXPECT_NE(content(logPath).find("(21.25.12) Disabled notepad now.\r\n"), std::string::npos);
    // A missing configuration folder is not a failure.
    EXPECT_TRUE(LogCommons::loadMessages((folder / "nowhere").c_str(), "all").success);
}

} // namespace
