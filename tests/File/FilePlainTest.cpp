/*
 * Checks FilePlain, which opens a target path for reading or writing under a target + ".lock" side
 * file. Writes go to a target + ".tmp" copy that replaces the target on close, and abort drops the
 * copy and keeps the old content. The fixture gives each test a fresh temporary folder holding a
 * target named cold.status, plus helpers that put and read raw bytes. failureCode runs an action
 * and returns the FileException code it threw, keeping that exception's message in lastMessage.
 */
#include "File/FilePlain.h"
#include "File/FileException.h"

#include "support/FeedingFifo.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace Quorix;

namespace {

class FilePlainTest : public testing::Test {
protected:
    // FilePlain::setDefaultLockDuration is set through the class, so it is shared by all tests.
    // WriterKilledHalfWayLeavesTheOldContent raises it to two seconds, and this reset keeps that
    // from reaching later tests.
    void TearDown() override { FilePlain::setDefaultLockDuration(TimeSpan(0)); }

    void put(const std::string& path, const std::string& content) {
        // Binary mode keeps the bytes exactly as given, so the "\r\n" used by
        // ReadsLinesWithoutLineEnds reaches the file unchanged.
        std::ofstream(path, std::ios::binary) << content;
    }
    std::string content(const std::string& path) {
        std::ifstream file(path, std::ios::binary);
        // Reads the whole file. A missing file yields an empty string, because the stream fails at
        // once.
        return std::string((std::istreambuf_iterator<char>(file)), {});
    }

    // Returns -1 when the action throws nothing. Other exception types pass through. lastMessage
    // changes only on a FileException, so it always holds the message of the most recent failing
    // call.
    template <class Action> int failureCode(Action action) {
        try {
            action();
        } catch (const FileException& failure) {
            lastMessage = failure.message();
            return failure.code();
        }
        return -1;
    }

    QuorixTest::TempDir folder;
    std::string target = folder / "cold.status";
    std::string lastMessage;
};

TEST_F(FilePlainTest, OpenRefusesWhatCannotWork) {
    FilePlain file(target);
    // The failure message is the path, then "-->", then the reason text.
    EXPECT_EQ(failureCode([&] { file.open(FilePlain::READ); }), FileException::FL_EXISTS_NOT);
    EXPECT_EQ(lastMessage, target + "-->File does not exist.");
    // The target does not exist yet, but every combination gets FL_ACCESS_COMB rather than
    // FL_EXISTS_NOT, so flags are checked before existence. The rejected combinations are: both
    // EMPTY and APPEND, no flags at all, READ with EMPTY or APPEND, and READ with RESERVED.
    for (const int flags : {FilePlain::WRITE | FilePlain::EMPTY | FilePlain::APPEND, 0,
                            FilePlain::READ | FilePlain::EMPTY, FilePlain::READ | FilePlain::APPEND,
                            FilePlain::READ | FilePlain::RESERVED})
        EXPECT_EQ(failureCode([&] { file.open(flags); }), FileException::FL_ACCESS_COMB) << flags;

    put(target, "x");
    file.open(FilePlain::READ);
    // A second open on an open object, a write on a read-only open and a read after close each
    // fail with their own code.
    EXPECT_EQ(failureCode([&] { file.open(FilePlain::READ); }), FileException::FL_IS_OPEN);
    EXPECT_EQ(failureCode([&] { file.writeLine("y"); }), FileException::FL_CANNOT_WRITE);
    file.close();
    EXPECT_EQ(failureCode([&] { file.readLine(); }), FileException::FL_IS_CLOSED);
}

TEST_F(FilePlainTest, NewFileWhoseCopyCannotBeMadeCannotBeOpened) {
    // A folder sitting at target.tmp makes the copy impossible. The open must then fail with the
    // bare path as its message, and it must leave neither a target nor a lock file behind.
    std::filesystem::create_directory(target + ".tmp");
    FilePlain file(target);
    EXPECT_EQ(failureCode([&] { file.open(FilePlain::WRITE); }), FileException::FL_CANNOT_OPEN);
    EXPECT_EQ(lastMessage, target);
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_FALSE(std::filesystem::exists(target + ".lock"));
}

TEST_F(FilePlainTest, OnlyRegularFilesAreRead) {
    const std::string fifo = folder / "fifo";
    const QuorixTest::FeedingFifo fed(fifo, "read after a wait\n");
    ASSERT_TRUE(fed.made());
    const std::string directory = folder / "directory";
    std::filesystem::create_directory(directory);
    // A FIFO and a folder both fail with FL_CANNOT_OPEN, with the bare path as the message.
    for (const std::string& path : {fifo, directory}) {
        FilePlain file(path);
        EXPECT_EQ(failureCode([&] { file.open(FilePlain::READ); }), FileException::FL_CANNOT_OPEN)
            << path;
        EXPECT_EQ(lastMessage, path);
    }
}

TEST_F(FilePlainTest, WritingReplacesTheTargetOnClose) {
    put(target, "old\n");
    FilePlain file(target);
    file.open(FilePlain::WRITE | FilePlain::EMPTY);
    file.writeLine("new");
    EXPECT_EQ(content(target), "old\n"); // readers see the old content until close
    // The lock file exists for as long as the writer is open, and close removes it together with
    // the .tmp copy.
    EXPECT_TRUE(std::filesystem::exists(target + ".lock"));
    file.close();
    EXPECT_EQ(content(target), "new\n");
    EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));
    EXPECT_FALSE(std::filesystem::exists(target + ".lock"));

    // APPEND starts from the current content. "new\n" is 4 bytes and writeExact adds "more\n" (5
    // bytes) with no line end of its own, so the position is 9.
    file.open(FilePlain::WRITE | FilePlain::APPEND);
    file.writeExact("more\n");
    EXPECT_EQ(file.position(), 9);
    file.close();
    EXPECT_EQ(content(target), "new\nmore\n");
}

TEST_F(FilePlainTest, AbortKeepsTheOldContent) {
    put(target, "old\n");
    FilePlain file(target);
    file.open(FilePlain::WRITE | FilePlain::EMPTY);
    file.writeLine("never");
    file.abort();
    EXPECT_EQ(content(target), "old\n");
    EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));
    EXPECT_FALSE(std::filesystem::exists(target + ".lock"));

    const std::string fresh = folder / "fresh";
    FilePlain direct(fresh);
    // With DIRECT, aborting a file that did not exist before leaves no file at the path.
    direct.open(FilePlain::WRITE | FilePlain::DIRECT);
    direct.writeLine("half");
    direct.abort();
    EXPECT_FALSE(std::filesystem::exists(fresh));
}

TEST_F(FilePlainTest, ReadsLinesWithoutLineEnds) {
    // Both "\r\n" and "\n" are stripped, and the last line is read even without a line end.
    put(target, "one\r\ntwo\nthree");
    FilePlain file(target);
    file.open(FilePlain::READ);
    std::vector<std::string> lines;
    while (!file.atEnd())
        lines.push_back(file.readLine());
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(failureCode([&] { file.readLine(); }), FileException::FL_EOF);
    // Offset 5 lies just past "one\r\n", so the next three bytes are "two".
    file.seek(5, 0);
    std::string data;
    EXPECT_TRUE(file.readExact(data, 3));
    EXPECT_EQ(data, "two");
    // Asking for 100 bytes when 6 remain returns false, but data still receives those 6 bytes and
    // its earlier content is replaced.
    EXPECT_FALSE(file.readExact(data, 100));
    EXPECT_EQ(data, "\nthree");
    file.close();
}

TEST_F(FilePlainTest, SecondWriterIsKeptOut) {
    FilePlain first(target);
    first.open(FilePlain::WRITE);
    FilePlain second(target);
    // The second writer fails with FL_IS_LOCKED while the first holds the lock. Once the first
    // closes, the second can open and append.
    EXPECT_EQ(failureCode([&] { second.open(FilePlain::WRITE); }), FileException::FL_IS_LOCKED);
    first.writeLine("first");
    first.close();
    second.open(FilePlain::WRITE | FilePlain::APPEND);
    second.writeLine("second");
    second.close();
    EXPECT_EQ(content(target), "first\nsecond\n");
}

TEST_F(FilePlainTest, PlantedLinksAreNeverWrittenThrough) {
    const std::string victim = folder / "victim";
    put(victim, "precious");
    // A link placed at the .tmp path pointing to victim must not be written through: the new
    // content still ends up in the target and victim keeps its bytes.
    ASSERT_EQ(::symlink(victim.c_str(), (target + ".tmp").c_str()), 0);
    FilePlain file(target);
    file.open(FilePlain::WRITE);
    file.writeLine("status");
    file.close();
    EXPECT_EQ(content(victim), "precious");
    EXPECT_EQ(content(target), "status\n");

    const std::string linked = folder / "linked";
    ASSERT_EQ(::symlink(victim.c_str(), linked.c_str()), 0);
    FilePlain direct(linked);
    // A DIRECT, NO_LOCK write to a path that is itself a link is refused with FL_CANNOT_OPEN.
    EXPECT_EQ(failureCode(
                  [&] { direct.open(FilePlain::WRITE | FilePlain::DIRECT | FilePlain::NO_LOCK); }),
              FileException::FL_CANNOT_OPEN);
    EXPECT_EQ(content(victim), "precious");
}

TEST_F(FilePlainTest, WriterKilledHalfWayLeavesTheOldContent) {
    put(target, "old\n");
    // A two-second lock lets the dead writer's lock expire inside the retry loop below.
    FilePlain::setDefaultLockDuration(TimeSpan(2));
    int ready[2];
    // The pipe makes the parent wait until the child has written and flushed, so the kill always
    // lands while the file is still open.
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t writer = ::fork();
    // The child never returns into the test framework; it pauses until SIGKILL ends it.
    if (writer == 0) {
        FilePlain file(target);
        file.open(FilePlain::WRITE | FilePlain::EMPTY);
        file.writeExact("new content, not yet complete");
        file.flush();
        (void)!::write(ready[1], "w", 1);
        for (;;)
            ::pause();
    }
    char signal = 0;
    ASSERT_EQ(::read(ready[0], &signal, 1), 1);
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    // After the kill, the target still holds the old content and the dead writer's lock file
    // remains.
    EXPECT_EQ(content(target), "old\n");
    EXPECT_TRUE(std::filesystem::exists(target + ".lock"));

    FilePlain next(target);
    EXPECT_EQ(failureCode([&] { next.open(FilePlain::WRITE); }), FileException::FL_IS_LOCKED);
    // The dead writer's lock expires after its two seconds.
    bool opened = false;
    // 50 attempts 100 ms apart allow about five seconds, well past the two-second expiry.
    for (int attempt = 0; attempt < 50 && !opened; ++attempt) {
        try {
            next.open(FilePlain::WRITE | FilePlain::APPEND);
            opened = true;
        } catch (const FileException&) {
            ::usleep(100000);
        }
    }
    ASSERT_TRUE(opened);
    next.writeLine("appended");
    next.close();
    // The append continues from the old content, and no .tmp copy is left afterwards.
    EXPECT_EQ(content(target), "old\nappended\n");
    EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));
}

} // namespace
