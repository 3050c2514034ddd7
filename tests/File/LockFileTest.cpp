/*
 * Checks LockFile, which guards a target path with a target + ".lock" file. That file holds a
 * start time, an expiry time, the holder's id and whether the target existed. The constructor
 * reads any lock file already present, so a malformed time throws there. The tests cover the
 * written format, removal of a live lock only by its holder, takeover of an expired or empty lock,
 * and two objects racing for the same lock.
 */
#include "File/LockFile.h"
#include "Time/TimeException.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

using namespace Quorix;

namespace {

class LockFileTest : public testing::Test {
protected:
    std::string lockText() {
        std::ifstream file(target + ".lock", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(file)), {});
    }
    QuorixTest::TempDir folder;
    std::string target = folder / "cold.status";
};

TEST_F(LockFileTest, WritesFourLines) {
    std::ofstream(target) << "old";
    LockFile lock(target);
    EXPECT_FALSE(lock.isLocked());
    EXPECT_TRUE(lock.targetExisted());
    ASSERT_TRUE(lock.lockFor(TimeSpan(30), true));
    // Two compact UTC timestamps, then an id of six digits, "Z" and ten characters from space to
    // '}', then the word "original" because the target existed.
    const std::regex format("(\\d{8}T\\d{6}Z)\n(\\d{8}T\\d{6}Z)\n(\\d{6}Z[ -}]{10})\noriginal\n");
    std::smatch lines;
    const std::string text = lockText();
    ASSERT_TRUE(std::regex_match(text, lines, format)) << text;
    // The expiry minus the start equals the 30 seconds requested.
    EXPECT_EQ(DateTime(lines[2].str()) - DateTime(lines[1].str()), TimeSpan(30));
    EXPECT_EQ(lines[3].str(), lock.ownId());
    // A second lockFor while the lock is held returns false and leaves the file byte for byte as
    // it was.
    EXPECT_FALSE(lock.lockFor(TimeSpan(60), true)); // already held
    EXPECT_EQ(lockText(), text);
    EXPECT_TRUE(lock.unlock());
    EXPECT_FALSE(std::filesystem::exists(target + ".lock"));

    LockFile without(folder / "new.file");
    EXPECT_FALSE(without.targetExisted());
    // Passing false records "missing" on the last line, and taking the lock does not create the
    // target.
    ASSERT_TRUE(without.lockFor(TimeSpan(30), false));
    std::string last;
    std::ifstream lines4(folder / "new.file.lock");
    for (std::string line; std::getline(lines4, line);)
        last = line;
    EXPECT_EQ(last, "missing");
    EXPECT_FALSE(std::filesystem::exists(folder / "new.file")); // a missing target stays missing
    EXPECT_TRUE(without.unlock());
}

TEST_F(LockFileTest, OnlyTheOwnerRemovesALiveLock) {
    LockFile owner(target);
    ASSERT_TRUE(owner.lockFor(TimeSpan(30), false));
    LockFile other(target);
    EXPECT_TRUE(other.isLocked());
    // A non-owner reads the holder's id and expiry from the file, but can neither unlock nor take
    // the lock.
    EXPECT_EQ(other.holderId(), owner.ownId());
    EXPECT_EQ(other.expiry(), owner.expiry());
    EXPECT_FALSE(other.unlock());
    EXPECT_FALSE(other.lockFor(TimeSpan(30), false));
    EXPECT_TRUE(owner.unlock());
}

TEST_F(LockFileTest, AnExpiredLockGoesToAnyone) {
    LockFile owner(target);
    // An expiry five seconds in the past gives a lock that has already expired, so another object
    // may remove it and take its own.
    ASSERT_TRUE(owner.lockUntil(DateTime(DateTime().seconds() - 5), false));
    LockFile other(target);
    ASSERT_TRUE(other.isLocked());
    EXPECT_TRUE(other.unlock());
    EXPECT_TRUE(other.lockFor(TimeSpan(30), false));
    EXPECT_TRUE(owner.unlock()); // its own lock file went already; nothing to undo
    EXPECT_TRUE(std::filesystem::exists(target + ".lock"));
    EXPECT_TRUE(other.unlock());
}

TEST_F(LockFileTest, EmptyLockFileCountsAsExpired) {
    // An empty lock file reports as locked, yet any object may remove it.
    std::ofstream(target + ".lock");
    LockFile lock(target);
    EXPECT_TRUE(lock.isLocked());
    EXPECT_TRUE(lock.unlock());
    EXPECT_FALSE(std::filesystem::exists(target + ".lock"));
}

TEST_F(LockFileTest, TwoWritersThatFoundNoLockCannotBothTakeIt) {
    LockFile first(target);
    LockFile second(target);
    EXPECT_TRUE(first.lockFor(TimeSpan(30), false));
    // The second object found no lock when it was constructed, yet its lockFor still fails once
    // the first has taken the lock.
    EXPECT_FALSE(second.lockFor(TimeSpan(30), false));
    EXPECT_NE(first.ownId(), second.ownId());
    EXPECT_TRUE(std::filesystem::exists(target + ".lock"));
    EXPECT_TRUE(first.unlock());
}

TEST_F(LockFileTest, MalformedTimeRaises) {
    // The constructor parses the existing lock file, and "yesterday" is not a time it accepts.
    std::ofstream(target + ".lock") << "yesterday\n";
    EXPECT_THROW(LockFile lock(target), TimeException);
}

} // namespace
