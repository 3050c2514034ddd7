/*
 * Tests DebugLog, which opens one log file per process in a given folder or, failing that, in the
 * account's state folder, and then appends level-filtered lines to it. The static fileName and
 * line helpers fix the name and line formats. The fixture points XDG_STATE_HOME into a fresh
 * runtime folder, so the fallback never touches the real account. Each test opens a log, writes,
 * closes and reads the file back, then matches name and text with regexes whose times must lie
 * between Clock readings taken around the calls. After close, wants is false and writes leave the
 * file as it was.
 */
#include "disabler/DebugLog.h"
#include "System/InventoryOps.h"
#include "System/RuntimeFolders.h"
#include "System/ThisProcess.h"
#include "Time/Clock.h"

#include "support/DisablerFakes.h"
#include "support/FileEntry.h"
#include "support/OtherAccount.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sys/stat.h>
#include <thread>

using namespace Quorix;
using QuorixTest::describeEntry;
using QuorixTest::namesIn;
using QuorixTest::readText;
using QuorixTest::writeText;

namespace {

TEST(DebugLogText, FileNameAndLine) {
    // The name is disabler-<name>-<pid>-<seconds>.log, so bob, 42 and 1700000000 give
    // disabler-bob-42-1700000000.log.
    EXPECT_EQ(DebugLog::fileName("bob", 42, 1700000000), "disabler-bob-42-1700000000.log");
    // Slash and backslash both become underscores while the dots stay, so '../up/x\y' yields
    // '.._up_x_y' and the name holds no separator.
    EXPECT_EQ(DebugLog::fileName("../up/x\\y", 7, 1), "disabler-.._up_x_y-7-1.log");
    // An empty account name is accepted and leaves two dashes in a row.
    EXPECT_EQ(DebugLog::fileName("", 7, 1), "disabler--7-1.log");
    // A line is debug-<level> [<thread>] <seconds>: <message>, and a newline inside the message is
    // kept as it is.
    EXPECT_EQ(DebugLog::line(3, 77, 1700000000, "Writing line:\nk=running"),
              "debug-3 [77] 1700000000: Writing line:\nk=running");
}

// The fallback folder, the account's state folder, lies in the folder made for the test.
class DebugLogTest : public testing::Test {
protected:
    void SetUp() override {
        // create_directory returns false if logs already exists, so each test starts from an empty
        // log folder that it made itself.
        ASSERT_TRUE(std::filesystem::create_directory(folder));
        ::setenv("XDG_STATE_HOME", (runtime / "state").c_str(), 1);
    }
    // Unset again so the value pointing into this test's folder does not reach later tests.
    void TearDown() override { ::unsetenv("XDG_STATE_HOME"); }

    // Where the fallback puts logs: the quorix folder under the XDG_STATE_HOME set in SetUp.
    std::string ownFolder() const { return runtime / "state/quorix"; }
    // Regex for the full path, with the time as capture group 1 for expectTimesWithin. The name
    // must already be regex-escaped by the caller.
    static std::string namePattern(const std::string& directory, const std::string& name) {
        return directory + "/disabler-" + name + "-" + std::to_string(ThisProcess::processId()) +
               "-([0-9]+)\\.log";
    }

    QuorixTest::RuntimeDir runtime;
    const std::string folder = runtime / "logs";
    // The fixture's own log; tests that need several logs construct their own DebugLog.
    DebugLog log;
};

// Every number in the match is a time between the two given.
void expectTimesWithin(const std::smatch& match, std::int64_t from, std::int64_t to) {
    // Group 0 is the whole match and is skipped, and each group from 1 on must hold decimal
    // seconds.
    for (std::size_t i = 1; i < match.size(); ++i) {
        const std::int64_t seconds = std::stoll(match[i].str());
        EXPECT_TRUE(seconds >= from && seconds <= to)
            << seconds << " not in " << from << ".." << to;
    }
}

TEST_F(DebugLogTest, WritesWholeLinesFromOpenToClose) {
    // Read before open, so the time in the file name cannot be earlier than this.
    const std::int64_t start = Clock::nowSeconds();
    ASSERT_TRUE(log.open(1, folder, "bob"));
    std::smatch name;
    const std::string path = log.path();
    ASSERT_TRUE(std::regex_match(path, name, std::regex(namePattern(folder, "bob")))) << path;
    expectTimesWithin(name, start, Clock::nowSeconds());
    // The new log is a plain file with mode 0600.
    EXPECT_EQ(describeEntry(path), "file 0600 0");
    // A second open on an open log fails and keeps the first path, and the other folder is never
    // used.
    EXPECT_FALSE(log.open(2, runtime / "other", "ann"));
    EXPECT_EQ(log.path(), path);

    log.write(1, "Writing line:\nk=running");
    log.close();
    const std::int64_t end = Clock::nowSeconds();
    // Once closed, no level is wanted, and the write below must not reach the file, as the exact
    // regex further down shows.
    EXPECT_FALSE(log.wants(1));
    log.write(1, "after the end");

    const std::string text = readText(path);
    std::smatch lines;
    // The whole text must be exactly the open line, the one message with its embedded newline, and
    // the close line. The thread id is the test thread's, since that thread did the write.
    ASSERT_TRUE(std::regex_match(text, lines,
                                 std::regex("Log file opened: ([0-9]+)\ndebug-1 \\[" +
                                            std::to_string(ThisProcess::threadId()) +
                                            "\\] ([0-9]+): Writing line:\nk=running\n"
                                            "Log file closed: ([0-9]+)\n")))
        << text;
    // All three captured times (opened, written, closed) fall between start and end.
    expectTimesWithin(lines, start, end);
}

TEST_F(DebugLogTest, DropsMessagesAboveItsLevel) {
    // A message of level m is kept only when m does not exceed the log's level, so level 3 keeps 1
    // to 3 and drops 4 and 5.
    for (const int level : {1, 3, 5}) {
        SCOPED_TRACE(level);
        DebugLog levelled;
        ASSERT_TRUE(levelled.open(level, folder, "level" + std::to_string(level)));
        for (int message = 1; message <= 5; ++message) {
            EXPECT_EQ(levelled.wants(message), message <= level);
            levelled.write(message, "m" + std::to_string(message));
        }
        levelled.close();
        const std::string text = readText(levelled.path());
        for (int message = 1; message <= 5; ++message)
            EXPECT_EQ(text.find("debug-" + std::to_string(message) + " ") != std::string::npos,
                      message <= level)
                << message;
    }
    // Level 0 opens no file, so only the three logs from the loop are in the folder.
    EXPECT_FALSE(log.open(0, folder, "none"));
    EXPECT_EQ(namesIn(folder).size(), 3u);
}

TEST_F(DebugLogTest, ANameWithSeparatorsStaysInTheFolder) {
    // Listing of the runtime folder before open, to prove that no file appears beside logs.
    const std::vector<std::string> around = namesIn(runtime.path());
    ASSERT_TRUE(log.open(1, folder, "../up/x\\y"));
    EXPECT_TRUE(std::regex_match(log.path(), std::regex(namePattern(folder, "\\.\\._up_x_y"))))
        << log.path();
    EXPECT_EQ(namesIn(folder).size(), 1u);
    // The runtime folder's listing is unchanged, so '..' in the name placed nothing one level up.
    EXPECT_EQ(namesIn(runtime.path()), around);
}

// The folder belongs to another account, which foresees the log's name (the time is all it
// must guess) and links it to a file of root's.
TEST_F(DebugLogTest, ALinkAtTheNameIsNotFollowed) {
    // logs now belongs to the nobody account, and the runtime folder gets mode 0755 so that
    // account can reach it.
    ASSERT_EQ(::chown(folder.c_str(), QuorixTest::nobodyId, QuorixTest::nobodyId), 0);
    ASSERT_EQ(::chmod(runtime.path().c_str(), 0755), 0);
    const std::string victim = runtime / "victim";
    std::ofstream(victim) << "root's\n";
    // Links are laid for the ten seconds from start. Since the check after open keeps the clock
    // below start+10, they cover any name open could choose.
    constexpr int guessedSeconds = 10;
    const std::int64_t start = Clock::nowSeconds();
    std::vector<std::string> links;
    for (int second = 0; second < guessedSeconds; ++second)
        links.push_back(folder + "/" +
                        DebugLog::fileName("bob", ThisProcess::processId(), start + second));
    // Runs as nobody; a result other than 0 means one of the links could not be made.
    ASSERT_EQ(QuorixTest::runAsNobody([&] {
                  for (const std::string& link : links)
                      if (::symlink(victim.c_str(), link.c_str()) != 0)
                          return 1;
                  return 0;
              }),
              0);

    // open still succeeds, but the checks below show it went through none of the links.
    ASSERT_TRUE(log.open(1, folder, "bob"));
    ASSERT_LT(Clock::nowSeconds(), start + guessedSeconds) << "the machine stalled for seconds";
    log.write(1, "text");
    log.close();

    // The log landed in the state folder instead of the folder another account owns.
    EXPECT_TRUE(log.path().starts_with(ownFolder() + "/")) << log.path();
    // The linked-to file still holds only its own line, so no log text went through a link.
    EXPECT_EQ(readText(victim), "root's\n");
    for (const std::string& link : links)
        EXPECT_EQ(describeEntry(link), "link 0777 65534");
}

// The log must outlive the logout, which removes the runtime folder.
TEST_F(DebugLogTest, FallsBackToTheAccountsStateFolder) {
    const std::string plain = runtime / "plain";
    std::ofstream(plain) << "a file\n";
    // A path under a plain file cannot be a folder, and an empty string names none, so both cases
    // must fall back.
    for (const std::string& directory : {plain + "/logs", std::string()}) {
        SCOPED_TRACE(directory);
        DebugLog fallback;
        ASSERT_TRUE(fallback.open(1, directory, "bob"));
        EXPECT_TRUE(std::regex_match(fallback.path(), std::regex(namePattern(ownFolder(), "bob"))))
            << fallback.path();
        fallback.write(1, "text");
        fallback.close();
        // The message reached the fallback file.
        EXPECT_NE(readText(fallback.path()).find(": text\n"), std::string::npos);
        // The next log of this process in the same second would find the name taken.
        std::filesystem::remove(fallback.path());
    }
    // The state folder is created owner-only.
    EXPECT_EQ(describeEntry(ownFolder()), "folder 0700 0");
    // The fallback did not create the account's runtime folder.
    EXPECT_FALSE(std::filesystem::exists(RuntimeFolders::userRoot(InventoryOps::getUserId())));
}

TEST_F(DebugLogTest, StateFolderDefaultsToTheHomesLocalState) {
    ::unsetenv("XDG_STATE_HOME");
    // With no XDG_STATE_HOME the fallback is under HOME, which points into the test folder only
    // for the open.
    const char* savedHome = std::getenv("HOME");
    const std::string home = runtime / "home";
    std::filesystem::create_directory(home);
    ::setenv("HOME", home.c_str(), 1);
    DebugLog fallback;
    const bool opened = fallback.open(1, "", "bob");
    // HOME is restored before any assertion can end the test early.
    savedHome ? ::setenv("HOME", savedHome, 1) : ::unsetenv("HOME");
    ASSERT_TRUE(opened);
    EXPECT_TRUE(std::regex_match(fallback.path(),
                                 std::regex(namePattern(home + "/.local/state/quorix", "bob"))))
        << fallback.path();
    // .local/state is created owner-only as well.
    EXPECT_EQ(describeEntry(home + "/.local/state"), "folder 0700 0");
}

TEST_F(DebugLogTest, NoFolderToWriteMeansNoLog) {
    const std::string plain = runtime / "plain";
    std::ofstream(plain) << "a file\n";
    ::setenv("XDG_STATE_HOME", plain.c_str(), 1);
    EXPECT_FALSE(log.open(1, plain + "/logs", "bob"));
    EXPECT_FALSE(log.wants(1));
    log.write(1, "text");
    log.close();
    // Nothing was written into or over the plain file.
    EXPECT_EQ(readText(plain), "a file\n");
}

TEST_F(DebugLogTest, ThreadsWriteWholeLines) {
    ASSERT_TRUE(log.open(1, folder, "bob"));
    constexpr int linesEach = 300;
    const std::string text(200, 'x');
    // Two threads each write 300 lines of 202 characters, tagged a or b at both ends.
    auto writer = [&](char tag) {
        for (int i = 0; i < linesEach; ++i)
            log.write(1, tag + text + tag);
    };
    std::thread first(writer, 'a');
    std::thread second(writer, 'b');
    first.join();
    second.join();
    log.close();

    std::ifstream file(log.path());
    std::string line;
    int whole = 0;
    const std::regex pattern("debug-1 \\[[0-9]+\\] [0-9]+: (a" + text + "a|b" + text + "b)");
    while (std::getline(file, line))
        whole += std::regex_match(line, pattern) ? 1 : 0;
    // All 600 lines must match; a line torn or mixed by the other thread matches neither
    // alternative.
    EXPECT_EQ(whole, 2 * linesEach);
}

} // namespace
