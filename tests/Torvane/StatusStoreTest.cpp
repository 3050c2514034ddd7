/*
 * Tests StatusStore, which keeps a table from pid to state and since-time, saves it to
 * cold.status, loads it back and applies reply files. The fixture points the work and state
 * directories at one temporary folder. It answers owner lookups from the owners map, so any pid
 * missing from that map counts as ended. The tests cover saving, loading fresh, stale, foreign and
 * malformed files, and setting aside whatever unusable thing stands at the status path. Reply
 * files are checked for order, ownership checks, and deletion or renaming to .error.
 */
#include "Torvane/StatusStore.h"
#include "Logger/LogSettings.h"
#include "Time/DateTime.h"

#include "support/RecordingLogger.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

using namespace Quorix;

namespace {

class StatusStoreTest : public testing::Test {
protected:
    void SetUp() override {
        setDebugLevel(5);
        // Both paths end in "/"; status and reply files are expected directly inside the folder.
        store.setWorkDirectory(folder.path().string() + "/");
        store.setStateDirectory(folder.path().string() + "/");
    }

    void put(const std::string& name, const std::string& text) {
        std::ofstream(folder / name) << text;
    }
    std::string content(const std::string& name) {
        std::ifstream file(folder / name, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(file)), {});
    }
    // Sets access and modification times to now minus the given seconds.
    void age(const std::string& name, int seconds) {
        const time_t when = DateTime().seconds() - seconds;
        const utimbuf times{when, when};
        ASSERT_EQ(::utime((folder / name).c_str(), &times), 0);
    }

    QuorixTest::TempDir folder;
    QuorixTest::RecordingLogger recording;
    std::map<int, unsigned> owners; // pid to owning account, as the process table would tell
    // A pid not in owners yields nullopt, which the store treats as an ended process.
    StatusStore store{CountedHandle<LoggerUnit>::make(recording.logger, 25),
                      [this](int pid) -> std::optional<unsigned> {
                          const auto owner = owners.find(pid);
                          return owner == owners.end() ? std::nullopt
                                                       : std::optional<unsigned>(owner->second);
                      }};
};

TEST_F(StatusStoreTest, SavesOneLinePerProcessInOrder) {
    store.table()[4120] = {STATE_DISABLED, 1173358635};
    store.table()[88] = {STATE_ACTIVE, 1173358000};
    store.table()[5000] = {STATE_DISABLED, 1173358000}; // has ended: not kept for ever
    owners = {{4120, 1000}, {88, 0}};
    ASSERT_TRUE(store.save());
    // Lines are sorted by pid, with active written as 0 and disabled as 1. Pid 5000 has no owner,
    // so it is dropped, and the write goes through cold.status.tmp, which is gone afterwards.
    EXPECT_EQ(content("cold.status"), "88\t0\t1173358000\n4120\t1\t1173358635\n");
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "cold.status.tmp"));
    store.table().clear();
    ASSERT_TRUE(store.save());
    // An empty table still leaves the file, with no lines.
    EXPECT_EQ(content("cold.status"), "");
}

TEST_F(StatusStoreTest, LoadsAFreshFileKeepingTheFirstLineOfAProcess) {
    put("cold.status", "88\t0\t1173358000\n4120\t1\t1173358635\n88\t2\t5\n");
    store.table()[7] = {};
    // The loaded lines replace the table, so entry 7 is gone. For the repeated pid 88 the first
    // line, state 0, is kept.
    ASSERT_TRUE(store.load());
    EXPECT_EQ(store.table().size(), 2u);
    EXPECT_EQ(store.table().at(88).state, STATE_ACTIVE);
    EXPECT_EQ(store.table().at(4120).since, 1173358635);
    EXPECT_TRUE(recording.messenger->contains("   None found"));
}

TEST_F(StatusStoreTest, StaleOrMissingFileLeavesTheTableAndTheReplies) {
    store.table()[7] = {STATE_DISABLED, 1};
    // With no file, load still succeeds.
    ASSERT_TRUE(store.load());
    EXPECT_TRUE(recording.messenger->contains("   No status found - starting from scratch..."));
    put("cold.status", "88\t0\t1\n");
    put("disable-1.reply", "cad;proc(7)=running:ok\n");
    // 86402 s is just over a day: the file is too old to load, and the reply file is left in
    // place.
    age("cold.status", 86402);
    ASSERT_TRUE(store.load());
    EXPECT_TRUE(recording.messenger->contains("   Status is too old - starting from scratch..."));
    EXPECT_EQ(store.table().count(88), 0u);
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "disable-1.reply"));
    // 86300 s is within a day: the file loads, and the reply is read and deleted.
    age("cold.status", 86300);
    ASSERT_TRUE(store.load());
    EXPECT_EQ(store.table().count(88), 1u);
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "disable-1.reply"));
}

TEST_F(StatusStoreTest, StatusFileOfAnotherAccountIsNotUsed) {
    // Giving the file to uid 65534 needs root; code 72 marks a file refused for its owner.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the file away";
    put("cold.status", "88\t1\t1\n");
    ASSERT_EQ(::chown((folder / "cold.status").c_str(), 65534, 65534), 0);
    ASSERT_TRUE(store.load());
    EXPECT_TRUE(store.table().empty());
    EXPECT_TRUE(recording.messenger->hasMessage(72));
}

// Whatever stands at the status file's name and is no regular file of ours is set aside: the
// run starts from scratch and its save is not blocked.
TEST_F(StatusStoreTest, UnusableStatusIsSetAside) {
    // Each round plants one unusable thing: a link, a directory, a file of another owner or a 3
    // GiB sparse file. The old set-aside copy is removed first so each round starts without it.
    const std::string path = folder / "cold.status";
    const std::function<void()> plants[] = {
        [&] { std::filesystem::create_symlink(folder / "elsewhere", path); },
        [&] { std::filesystem::create_directory(path); },
        [&] {
            put("cold.status", "88\t1\t1\n");
            ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        },
        [&] { // far beyond any host's processes
            put("cold.status", "");
            ASSERT_EQ(::truncate(path.c_str(), 3LL << 30), 0);
        }};
    owners = {{88, 0}};
    for (std::size_t i = 0; i < std::size(plants); ++i) {
        SCOPED_TRACE(i);
        std::filesystem::remove_all(folder / "cold.status.rejected");
        plants[i]();
        // The entry set before load is what the save must write, as "88\t1\t5".
        store.table() = {{88, {STATE_DISABLED, 5}}};
        ASSERT_TRUE(store.load());
        EXPECT_TRUE(recording.messenger->hasMessage(72));
        // symlink_status checks the name itself, so not even a dangling link may remain.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
        ASSERT_TRUE(store.save());
        EXPECT_EQ(content("cold.status"), "88\t1\t5\n");
        std::filesystem::remove(path);
    }
}

TEST_F(StatusStoreTest, OnlyWellFormedStatusLinesCount) {
    const int now = DateTime().seconds();
    // Only pid 13 (state 2, since now) and pid 14 (state 0, since 0) survive. Pid 0, a negative
    // pid, states 3 and -1, a since in the future, a missing field, trailing text, spaces instead
    // of tabs and a pid beyond int range are dropped. No owners are set, so load does not ask for
    // them.
    put("cold.status", "0\t1\t5\n-1\t1\t5\n7\t3\t5\n8\t-1\t5\n9\t1\t" + std::to_string(now + 3600) +
                           "\n10\t1\n11\t1\t5x\n12 1 5\n"
                           "99999999999\t1\t5\n\n13\t2\t" +
                           std::to_string(now) + "\n14\t0\t0\n");
    ASSERT_TRUE(store.load());
    std::vector<int> kept;
    for (const auto& [pid, status] : store.table())
        kept.push_back(pid);
    EXPECT_EQ(kept, (std::vector<int>{13, 14}));
}

TEST_F(StatusStoreTest, RepliesChangeTheStatesInNameOrder) {
    for (const int pid : {4120, 4188, 500, 600})
        store.table()[pid] = {STATE_ACTIVE, 1};
    // Names are applied in order: disable-1 disables 4120 and disable-2 then sets it running, with
    // since moved to now. A reply without proc(), one for the unknown pid 999 and the outcome
    // "abort" change nothing. The directory named like a reply is counted among the three files
    // but left in place, while the read-only disable-2 is still deleted.
    put("disable-2.reply", "cad;proc(4120)=running:ok\n");
    put("disable-1.reply",
        "cad;proc(4120,4188)=disabled:susp\n\n"
        "cad;proc(500)=terminated\ncad;proc(600)=abort:x\ncad=disabled\ncad;proc(999)=disabled\n");
    std::filesystem::create_directory(folder.path() / "disable-x.reply");
    ::chmod((folder / "disable-2.reply").c_str(), 0444);
    store.readReplies();
    const int now = DateTime().seconds();
    EXPECT_EQ(store.table().at(4120).state,
              STATE_ACTIVE); // disabled by the first file, running by the second
    EXPECT_GE(store.table().at(4120).since, now - 5);
    EXPECT_EQ(store.table().at(4188).state, STATE_DISABLED);
    EXPECT_EQ(store.table().at(500).since, 1);
    EXPECT_EQ(store.table().at(600).since, 1);
    EXPECT_EQ(store.table().count(999), 0u);
    EXPECT_TRUE(recording.messenger->contains("DISABLED: process 4188, application cad (susp)"));
    EXPECT_TRUE(
        recording.messenger->contains("TERMINATED (restarted): process 500, application cad"));
    EXPECT_TRUE(recording.messenger->contains("   Got 3 file(s)"));
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "disable-1.reply"));
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "disable-2.reply"));
    EXPECT_TRUE(std::filesystem::is_directory(folder.path() / "disable-x.reply"));
}

// One Disabler's replies end in a counter that goes past 9; a name tagged because another
// account took the plain one keeps its counter's place.
TEST_F(StatusStoreTest, RepliesOfOneDisablerChangeTheStatesInCounterOrder) {
    // Counters compare as numbers, so 9 comes before 10 and 99 before 100. A tagged name sorts by
    // the counter before its tag, e.g. -9-<tag> before -10. Each pair runs with both contents
    // swapped, so the final state shows which file was applied last.
    const std::pair<const char*, const char*> earlierAndLater[] = {
        {"disable-7-300-9.reply", "disable-7-300-10.reply"},
        {"disable-7-300-99.reply", "disable-7-300-100.reply"},
        {"disable-7-300-9-0a1b2c3d4e5f6789.reply", "disable-7-300-10.reply"},
        {"disable-7-300-2-0a1b2c3d4e5f6789.reply", "disable-7-300-3.reply"},
    };
    for (const auto& [earlier, later] : earlierAndLater)
        for (const bool disabledLast : {false, true}) {
            store.table()[4120] = {STATE_ACTIVE, 1};
            put(earlier,
                disabledLast ? "cad;proc(4120)=running\n" : "cad;proc(4120)=disabled:susp\n");
            put(later,
                disabledLast ? "cad;proc(4120)=disabled:susp\n" : "cad;proc(4120)=running\n");
            store.readReplies();
            EXPECT_EQ(store.table().at(4120).state, disabledLast ? STATE_DISABLED : STATE_ACTIVE)
                << earlier << " before " << later;
        }
}

TEST_F(StatusStoreTest, UnreadableReplyBecomesAnErrorFile) {
    // The link is not followed; it is renamed to .reply.error still as a link, and code 29 is
    // logged.
    std::filesystem::create_symlink("/etc/hostname", folder.path() / "disable-3.reply");
    store.readReplies();
    EXPECT_TRUE(recording.messenger->hasMessage(29));
    EXPECT_TRUE(std::filesystem::is_symlink(folder.path() / "disable-3.reply.error"));
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "disable-3.reply"));
}

TEST_F(StatusStoreTest, HugeReplyIsUnreadableNotFatal) {
    // The 3 GiB reply is refused unread, so the table entry stays active.
    store.table()[10] = {STATE_ACTIVE, 1};
    put("disable-x.reply", "cad;proc(10)=disabled:susp\n");
    ASSERT_EQ(::truncate((folder / "disable-x.reply").c_str(), 3LL << 30), 0); // sparse
    store.readReplies();
    EXPECT_TRUE(recording.messenger->hasMessage(29));
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "disable-x.reply.error"));
    EXPECT_EQ(store.table().at(10).state, STATE_ACTIVE);
}

// Deleting a reply needs no write permission on it; making it writable first would change
// whatever file its name leads to by then (here a second link to another file).
TEST_F(StatusStoreTest, ReadOnlyReplyIsDeletedUntouched) {
    put("other-file", "cad;proc(1)=running\n");
    ASSERT_EQ(::chmod((folder / "other-file").c_str(), 0444), 0);
    // The reply is a second hard link to a read-only file; only its name may go, with the file's
    // mode unchanged.
    ASSERT_EQ(::link((folder / "other-file").c_str(), (folder / "disable-5.reply").c_str()), 0);
    store.readReplies();
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "disable-5.reply"));
    struct stat info {};
    ASSERT_EQ(::stat((folder / "other-file").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0444u);
}

TEST_F(StatusStoreTest, ReplyChangesOnlyProcessesOfItsOwner) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the file away";
    store.table()[10] = {STATE_ACTIVE, 1};
    store.table()[20] = {STATE_ACTIVE, 1};
    store.table()[30] = {STATE_ACTIVE, 1};
    // The reply file belongs to uid 1000, so only process 10, also of uid 1000, changes state.
    // Process 20 belongs to root, and process 30 has ended, so neither is changed.
    owners = {{10, 1000}, {20, 0}}; // 30 has ended: its user terminated it
    put("disable-4.reply", "cad;proc(10,20,30)=disabled:susp\n");
    ASSERT_EQ(::chown((folder / "disable-4.reply").c_str(), 1000, 1000), 0);
    store.readReplies();
    EXPECT_EQ(store.table().at(10).state, STATE_DISABLED);
    EXPECT_EQ(store.table().at(20).state, STATE_ACTIVE);
    EXPECT_EQ(store.table().at(30).state, STATE_ACTIVE);
    // Each refusal names the process and its real cause.
    EXPECT_TRUE(recording.messenger->contains("Reply for process 20 of application cad ignored: "
                                              "the reply file belongs to uid 1000, the process "
                                              "to uid 0."));
    EXPECT_TRUE(recording.messenger->contains(
        "Reply \"disabled\" for process 30 of application cad not applied: the process has "
        "ended."));
}

} // namespace
