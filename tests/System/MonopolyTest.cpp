#include "System/Monopoly.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <future>
#include <sys/stat.h>

using Quorix::Monopoly;

namespace {

class NamedMonopoly : public testing::Test {
protected:
    QuorixTest::RuntimeDir runtime;
};

TEST_F(NamedMonopoly, OneHolderPerNameEvenInOneProcess) {
    Monopoly first("a/b");
    Monopoly second("a\\b");
    EXPECT_EQ(second.name(), "a_b");
    ASSERT_TRUE(first.lock());
    EXPECT_TRUE(first.lock()); // already held by this object
    EXPECT_FALSE(second.lock());
    EXPECT_FALSE(second.isLocked());
    EXPECT_TRUE(first.unlock());
    EXPECT_TRUE(second.lock());
}

TEST_F(NamedMonopoly, DestructionReleasesTheLock) {
    {
        Monopoly holder("Torvane");
        ASSERT_TRUE(holder.lock());
    }
    Monopoly next("Torvane");
    EXPECT_TRUE(next.lock());
}

TEST_F(NamedMonopoly, SharedFoldersAndLockFileAreOpenToEveryAccount) {
    Monopoly holder("shared");
    ASSERT_TRUE(holder.lock());
    struct stat folder {
    }, file{};
    ASSERT_EQ(::stat((runtime / "run/lock").c_str(), &folder), 0);
    ASSERT_EQ(::stat((runtime / "run/lock/shared").c_str(), &file), 0);
    EXPECT_EQ(folder.st_mode & 07777, 01777u);
    EXPECT_EQ(file.st_mode & 0777, 0666u);
}

TEST_F(NamedMonopoly, RefusesWhatOnlyTheUnnamedModeDoes) {
    Monopoly named("x");
    bool tornDown = true;
    EXPECT_FALSE(named.tryLock());
    EXPECT_FALSE(named.tryLockOnce(tornDown));
    EXPECT_FALSE(tornDown);
    EXPECT_TRUE(named.unlock()); // not locked: nothing to do

    ASSERT_TRUE(named.lock());
    EXPECT_FALSE(named.setName("y"));
    EXPECT_EQ(named.name(), "x");
    EXPECT_FALSE(Monopoly("").lock());
}

TEST_F(NamedMonopoly, PlantedLinkIsNotFollowed) {
    Monopoly prepare("other");
    ASSERT_TRUE(prepare.lock()); // creates the lock folder
    const std::string target = runtime / "victim";
    ASSERT_EQ(::symlink(target.c_str(), (runtime / "run/lock/planted").c_str()), 0);
    Monopoly planted("planted");
    EXPECT_FALSE(planted.lock());
    struct stat info {};
    EXPECT_NE(::stat(target.c_str(), &info), 0);
}

bool enterFromOtherThread(Monopoly& lock) {
    return std::async(std::launch::async,
                      [&] {
                          bool tornDown = false;
                          const bool entered = lock.tryLockOnce(tornDown);
                          if (entered)
                              lock.unlock();
                          return entered;
                      })
        .get();
}

TEST(UnnamedMonopoly, ReentrantUntilEveryLockIsMatched) {
    Monopoly section;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(section.lock());
    EXPECT_EQ(section.lockCount(), 3);
    EXPECT_EQ(section.ownerThread(), std::this_thread::get_id());
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(section.unlock());
        EXPECT_TRUE(section.isLocked());
        EXPECT_FALSE(enterFromOtherThread(section));
    }
    EXPECT_TRUE(section.unlock());
    EXPECT_FALSE(section.isLocked());
    EXPECT_EQ(section.ownerThread(), std::thread::id{});
    EXPECT_TRUE(enterFromOtherThread(section));
    EXPECT_TRUE(section.unlock());
}

TEST(UnnamedMonopoly, OnlyTheOwnerCanLeave) {
    Monopoly section;
    ASSERT_TRUE(section.lock());
    EXPECT_FALSE(std::async(std::launch::async, [&] { return section.unlock(); }).get());
    EXPECT_TRUE(section.isLocked());
    EXPECT_TRUE(section.unlock());
}

TEST(UnnamedMonopoly, ResetSendsWaitersAway) {
    Monopoly section;
    ASSERT_TRUE(section.lock());
    std::atomic<bool> started{false};
    auto waiter = std::async(std::launch::async, [&] {
        started = true;
        return section.tryLock();
    });
    while (!started)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    section.reset();
    const bool waiterGaveUp = waiter.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_FALSE(section.isTornDown());
    EXPECT_TRUE(section.unlock()); // lets a waiter that missed the reset finish
    EXPECT_TRUE(waiterGaveUp);
    if (waiterGaveUp) {
        EXPECT_FALSE(waiter.get());
    }
}

} // namespace
