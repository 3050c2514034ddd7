#include "System/Monopoly.h"
#include "System/RuntimeFolders.h"

#include "support/FileEntry.h"
#include "support/OtherAccount.h"
#include "support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <future>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/file.h>
#include <sys/stat.h>

using Quorix::Monopoly;
using QuorixTest::describeEntry;

namespace {

class NamedMonopoly : public testing::Test {
protected:
    // Another account, one without a name.
    static constexpr unsigned user = 4242;

    // Other accounts reach the runtime folders, as they reach /run.
    NamedMonopoly() { ::chmod(runtime.path().c_str(), 0755); }

    std::string lockFile(const std::string& name) const { return runtime / ("run/lock/" + name); }
    std::string usersFolder() const { return runtime / ("user/" + std::to_string(user)); }
    // As the login manager makes /run/user/<uid>.
    bool makeUsersRuntimeFolder() const {
        return ::mkdir(usersFolder().c_str(), 0700) == 0 &&
               ::chown(usersFolder().c_str(), user, user) == 0;
    }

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

// As another account: the monitor's lock can be neither taken nor opened (flock would need no
// more than a read descriptor), and nothing can be added beside it.
TEST_F(NamedMonopoly, TheMonitorsLockIsClosedToOtherAccounts) {
    {
        Monopoly monitor("Torvane");
        ASSERT_TRUE(monitor.lock());
    }
    EXPECT_EQ(describeEntry(runtime / "run"), "folder 0755 0");
    EXPECT_EQ(describeEntry(runtime / "run/lock"), "folder 0755 0");
    EXPECT_EQ(describeEntry(lockFile("Torvane")), "file 0600 0");
    EXPECT_EQ(QuorixTest::runAsNobody([&] {
                  if (Monopoly("Torvane").lock())
                      return 1;
                  if (::open(lockFile("Torvane").c_str(), O_RDONLY) >= 0 || errno != EACCES)
                      return 2;
                  if (::open(lockFile("other").c_str(), O_RDWR | O_CREAT, 0600) >= 0)
                      return 3;
                  return 0;
              }),
              0);
    Monopoly monitor("Torvane");
    EXPECT_TRUE(monitor.lock());
}

// An older installation left the runtime and lock folders open to everyone (mode 1777), and
// another account put something where the monitor's lock goes, and keeps holding what it can.
TEST(NamedMonopolyAfterAnOldInstallation, FoldersAreClosedAndWhatOthersPlantedIsReplaced) {
    using Plant = std::function<int(const std::string& path, const std::string& victim)>;
    const auto holdOpen = [](int fd) { return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0; };
    const struct {
        const char* what;
        bool rootsOldFile;
        Plant byNobody;
    } cases[] = {
        {"a file of nobody's, held", false,
         [&](const std::string& path, const std::string&) {
             const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
             return holdOpen(fd) && ::fchmod(fd, 0666) == 0 ? 0 : 1;
         }},
        {"the old installation's file of mode 0666, opened and held by nobody", true,
         [&](const std::string& path, const std::string&) {
             return holdOpen(::open(path.c_str(), O_RDONLY)) ? 0 : 1;
         }},
        {"a link", false,
         [](const std::string& path, const std::string& victim) {
             return ::symlink(victim.c_str(), path.c_str());
         }},
        {"a FIFO", false,
         [](const std::string& path, const std::string&) { return ::mkfifo(path.c_str(), 0666); }},
        {"an empty folder", false,
         [](const std::string& path, const std::string&) { return ::mkdir(path.c_str(), 0777); }},
    };
    for (const auto& plant : cases) {
        SCOPED_TRACE(plant.what);
        QuorixTest::RuntimeDir runtime;
        ASSERT_EQ(::chmod(runtime.path().c_str(), 0755), 0);
        const std::string root = runtime / "run";
        const std::string folder = root + "/lock";
        const std::string path = folder + "/Torvane";
        const std::string victim = runtime / "victim";
        for (const std::string& open : {root, folder})
            ASSERT_TRUE(::mkdir(open.c_str(), 0) == 0 && ::chmod(open.c_str(), 01777) == 0);
        if (plant.rootsOldFile) {
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
            ASSERT_TRUE(fd >= 0 && ::fchmod(fd, 0666) == 0);
            ::close(fd);
        }
        QuorixTest::AccountAtWork nobody(QuorixTest::nobodyId,
                                         [&] { return plant.byNobody(path, victim); });
        ASSERT_EQ(nobody.result(), 0);

        Monopoly monitor("Torvane");
        EXPECT_TRUE(monitor.lock());
        EXPECT_EQ(describeEntry(path), "file 0600 0");
        EXPECT_EQ(describeEntry(victim), "missing");
        for (const std::string& closed : {root, folder}) {
            EXPECT_EQ(describeEntry(closed), "folder 0755 0");
            EXPECT_THAT(Quorix::RuntimeFolders::closedFolders(), testing::Contains(closed));
        }
    }
}

// A name shared with one account's agents lies in that account's runtime folder: the account
// and root share the lock, no other account can take it or reach its file.
TEST_F(NamedMonopoly, AUsersLockIsSharedByThatUserAndRootOnly) {
    ASSERT_TRUE(makeUsersRuntimeFolder());
    const auto takes = [](unsigned account, const std::string& name) {
        return QuorixTest::runAs(account, [&] { return Monopoly(name, user).lock() ? 0 : 1; }) == 0;
    };
    EXPECT_TRUE(takes(user, "agent")); // the user's agent makes the folders
    EXPECT_EQ(describeEntry(usersFolder() + "/quorix"), "folder 0700 4242");
    EXPECT_EQ(describeEntry(usersFolder() + "/quorix/lock"), "folder 0700 4242");

    Monopoly monitor("recorder-data", user);
    ASSERT_TRUE(monitor.lock());
    // Made by root, the file is the user's, or the user's agents could not open it.
    EXPECT_EQ(describeEntry(usersFolder() + "/quorix/lock/recorder-data"), "file 0600 4242");
    EXPECT_FALSE(takes(user, "recorder-data"));
    ASSERT_TRUE(monitor.unlock());
    EXPECT_TRUE(takes(user, "recorder-data"));
    EXPECT_FALSE(takes(QuorixTest::nobodyId, "recorder-data"));
    EXPECT_FALSE(takes(QuorixTest::nobodyId, "agent"));
}

// The user owns the folders root works in for that user's names: root checked them once, and
// then the user swaps a link to another folder in.
TEST_F(NamedMonopoly, RootFollowsNoFolderTheUserSwapsIn) {
    ASSERT_TRUE(makeUsersRuntimeFolder());
    ASSERT_EQ(QuorixTest::runAs(user, [] { return Monopoly("agent", user).lock() ? 0 : 1; }), 0);
    {
        Monopoly first("first", user);
        ASSERT_TRUE(first.lock());
    }
    const std::string elsewhere = runtime / "elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
    const std::string lockFolder = usersFolder() + "/quorix/lock";
    ASSERT_EQ(QuorixTest::runAs(user,
                                [&] {
                                    return ::rename(lockFolder.c_str(),
                                                    (lockFolder + ".old").c_str()) != 0 ||
                                           ::symlink(elsewhere.c_str(), lockFolder.c_str()) != 0;
                                }),
              0);
    Monopoly second("second", user);
    EXPECT_FALSE(second.lock());
    EXPECT_EQ(describeEntry(elsewhere + "/second"), "missing");
}

TEST_F(NamedMonopoly, UnlockAndRemoveLeavesNoFileOfItsOwn) {
    Monopoly data("data");
    EXPECT_FALSE(data.unlockAndRemove()); // nothing held
    ASSERT_TRUE(data.lock());
    EXPECT_TRUE(data.unlockAndRemove());
    EXPECT_FALSE(data.isLocked());
    EXPECT_EQ(describeEntry(lockFile("data")), "missing");
    EXPECT_TRUE(data.lock());

    // A file that took the name's place since is another holder's and stays.
    ASSERT_EQ(::unlink(lockFile("data").c_str()), 0);
    Monopoly next("data");
    ASSERT_TRUE(next.lock());
    EXPECT_TRUE(data.unlockAndRemove());
    EXPECT_EQ(describeEntry(lockFile("data")), "file 0600 0");
    EXPECT_FALSE(Monopoly("data").lock());
}

// A waiter opens the lock file, the holder removes it and leaves, and only then does the waiter
// lock what it opened. Permission events of fanotify hold the waiter between its open and its
// lock.
TEST_F(NamedMonopoly, AWaiterThatLockedARemovedFileTriesAgain) {
    Monopoly holder("data");
    ASSERT_TRUE(holder.lock());
    const int gate = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
    if (gate < 0)
        GTEST_SKIP() << "no fanotify permission events here: " << std::strerror(errno);
    ASSERT_EQ(
        ::fanotify_mark(gate, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, lockFile("data").c_str()), 0);
    Monopoly waiter("data");
    auto waited = std::async(std::launch::async, [&] { return waiter.lock(); });
    pollfd opening{gate, POLLIN, 0};
    alignas(fanotify_event_metadata) char events[4096];
    const ssize_t size = ::poll(&opening, 1, 5000) == 1 ? ::read(gate, events, sizeof events) : -1;
    EXPECT_TRUE(holder.unlockAndRemove());
    auto* event = reinterpret_cast<fanotify_event_metadata*>(events);
    for (ssize_t left = size; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        const fanotify_response allow{event->fd, FAN_ALLOW};
        EXPECT_EQ(::write(gate, &allow, sizeof allow), static_cast<ssize_t>(sizeof allow));
        ::close(event->fd);
    }
    ::close(gate); // lets any open still held go on
    ASSERT_GT(size, 0) << "the waiter never opened the lock file";
    EXPECT_TRUE(waited.get());
    EXPECT_EQ(describeEntry(lockFile("data")), "file 0600 0");
    EXPECT_FALSE(Monopoly("data").lock()); // the waiter holds the file at the name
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

TEST_F(NamedMonopoly, PlantedLinkIsReplacedNotFollowed) {
    Monopoly prepare("other");
    ASSERT_TRUE(prepare.lock()); // creates the lock folder
    const std::string target = runtime / "victim";
    ASSERT_EQ(::symlink(target.c_str(), lockFile("planted").c_str()), 0);
    Monopoly planted("planted");
    EXPECT_TRUE(planted.lock());
    EXPECT_EQ(describeEntry(lockFile("planted")), "file 0600 0");
    EXPECT_EQ(describeEntry(target), "missing");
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
