// Tests of the Windows halves of the system, file, time and process modules.
#include "File/BFile.h"
#include "File/FileOps.h"
#include "File/FilePlain.h"
#include "Process/ProcessSystem.h"
#include "System/InventoryOps.h"
#include "System/NamedMutex.h"
#include "System/Registry.h"
#include "System/RuntimeFolders.h"
#include "Time/Clock.h"
#include "Torvane/ActivitySources.h"
#include "Torvane/RulesReader.h"
#include "Torvane/StatusFiles.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

using namespace Quorix;
using QuorixTest::TempDir;

namespace {

// The registry root of the running account needs no administrator.
class InCurrentUserRegistry : public testing::Test {
protected:
    // Points the library at HKEY_CURRENT_USER for each test. TearDown deletes the test's key tree
    // and restores HKEY_LOCAL_MACHINE, so tests that follow see the usual root.
    void SetUp() override { ASSERT_TRUE(setRegistryRoot("HKEY_CURRENT_USER")); }
    void TearDown() override {
        ::RegDeleteTreeA(HKEY_CURRENT_USER, "SOFTWARE\\Quorix");
        setRegistryRoot("HKEY_LOCAL_MACHINE");
    }
};

TEST_F(InCurrentUserRegistry, StringsAndIntegersComeBackAsWritten) {
    // Covers a path with backslashes, an empty string, and text with %TEMP%, which must come back
    // unexpanded.
    for (const std::string text : {"C:\\x\\log", "", "%TEMP%\\stays"}) {
        ASSERT_EQ(writeRegistryString("Value", text), REGISTRY_OK);
        std::string read;
        EXPECT_EQ(readRegistryString("Value", read), REGISTRY_OK);
        EXPECT_EQ(read, text);
    }
    // Covers both ends of the 32-bit range. `read` starts at 7, so a read that leaves it untouched
    // cannot pass as any of these values.
    for (const std::int32_t number : {0, 42, -1, INT32_MIN, INT32_MAX}) {
        ASSERT_EQ(writeRegistryInteger("Number", number), REGISTRY_OK);
        std::int32_t read = 7;
        EXPECT_EQ(readRegistryInteger("Number", read), REGISTRY_OK);
        EXPECT_EQ(read, number);
    }
}

// A ${Name} reference is expanded on read: "${Other}\log" with Other = "C:\x" reads back as
// "C:\x\log". Reading a value as the other type gives REGISTRY_WRONG_TYPE, and an absent name
// gives REGISTRY_MISSING.
TEST_F(InCurrentUserRegistry, TypesAreCheckedAndReferencesExpanded) {
    ASSERT_EQ(writeRegistryString("Other", "C:\\x"), REGISTRY_OK);
    ASSERT_EQ(writeRegistryString("Log", "${Other}\\log"), REGISTRY_OK);
    ASSERT_EQ(writeRegistryInteger("Number", 5), REGISTRY_OK);
    std::string text;
    std::int32_t number = 0;
    EXPECT_EQ(readRegistryString("Log", text), REGISTRY_OK);
    EXPECT_EQ(text, "C:\\x\\log");
    EXPECT_EQ(readRegistryString("Number", text), REGISTRY_WRONG_TYPE);
    EXPECT_EQ(readRegistryInteger("Other", number), REGISTRY_WRONG_TYPE);
    EXPECT_EQ(readRegistryString("Missing", text), REGISTRY_MISSING);
    EXPECT_EQ(readRegistryInteger("Missing", number), REGISTRY_MISSING);
}

// A second tryAcquire of a held name fails even from this process. Passing 1234U as the second
// argument gives a separate mutex of the same name. After release, the name can be taken again.
TEST(NamedMutexWindows, HeldNameIsRefusedEvenInTheSameProcess) {
    const auto first = NamedMutex::tryAcquire("quorix-test-held", std::nullopt);
    ASSERT_NE(first, NamedMutex::none);
    EXPECT_EQ(NamedMutex::tryAcquire("quorix-test-held", std::nullopt), NamedMutex::none);
    // Another account's name is another mutex.
    const auto other = NamedMutex::tryAcquire("quorix-test-held", 1234U);
    EXPECT_NE(other, NamedMutex::none);
    EXPECT_TRUE(NamedMutex::release(other));
    EXPECT_TRUE(NamedMutex::release(first));
    const auto again = NamedMutex::tryAcquire("quorix-test-held", std::nullopt);
    EXPECT_NE(again, NamedMutex::none);
    EXPECT_TRUE(NamedMutex::release(again));
}

TEST(InventoryOpsWindows, NamesByTheSystemsNumbers) {
    const std::pair<const char*, const char*> architectures[] = {
        {"0", "i386"},           {"9", "amd64"},       {"12", "arm64"},
        {"10", "ia32_on_win64"}, {"65535", "unknown"}, {"77", "error"}};
    for (const auto& [number, name] : architectures)
        EXPECT_EQ(InventoryOps::architectureName(number), name) << number;
    // "4.0" is expected to fall back to "Windows NT 4.0", the only case here that is not one of
    // the other fixed names.
    const std::pair<const char*, const char*> systems[] = {{"5.0", "Windows 2000"},
                                                           {"5.1", "Windows XP"},
                                                           {"5.2", "Windows Server 2003"},
                                                           {"6.1", "Windows Vista"},
                                                           {"6.2", "Windows Server_Longhorn"},
                                                           {"10.0", "Windows 10 0"},
                                                           {"4.0", "Windows NT 4.0"}};
    for (const auto& [release, name] : systems)
        EXPECT_EQ(InventoryOps::operatingSystemName("Windows", release), name) << release;
}

// Account lookup must be case-sensitive. The upper-cased name is checked only when upper-casing
// actually changes it, since otherwise it would be the same name.
TEST(InventoryOpsWindows, AccountIsFoundByItsExactName) {
    const std::string user = InventoryOps::getUserName();
    ASSERT_NE(user, "<error>");
    EXPECT_EQ(InventoryOps::getUserIdOf(user), InventoryOps::getUserId());
    std::string shouted = user;
    for (char& c : shouted)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (shouted != user) {
        EXPECT_EQ(InventoryOps::getUserIdOf(shouted), std::nullopt);
    }
    EXPECT_EQ(InventoryOps::getUserIdOf("quorix-no-such-account"), std::nullopt);
    std::string domain, computer, architecture, system;
    InventoryOps::getSystemInfo(domain, computer, architecture, system);
    EXPECT_FALSE(computer.empty());
    // The computer name must be the bare name, with no dotted domain part.
    EXPECT_EQ(computer.find('.'), std::string::npos);
    // rfind with position 0 can match only at the start, so this checks that `system` begins with
    // "Windows ".
    EXPECT_EQ(system.rfind("Windows ", 0), 0U) << system;
}

class WithZone : public testing::Test {
protected:
    // Setting TZ to an empty value undoes each test's zone for the tests that follow.
    void TearDown() override { ::_putenv_s("TZ", ""); }
};

// The offset is in seconds east of UTC, the opposite sign of TZ's hours west. EST5EDT gives -5 *
// 3600 = -18000 in January and -14400 in July under summer time. JST-9 gives +32400. `offset`
// starts at 1, so a call that does not set it fails.
TEST_F(WithZone, OffsetFollowsTheZoneSetting) {
    // The C run-time's zones: a name, the hours west of UTC, a summer name (US rules).
    struct Case {
        const char* zone;
        std::int64_t moment;
        int offset;
    };
    const Case cases[] = {{"UTC0", 0, 0},
                          {"EST5EDT", 1704067200, -5 * 3600}, // 2024-01-01
                          {"EST5EDT", 1719792000, -4 * 3600}, // 2024-07-01
                          {"JST-9", 1719792000, 9 * 3600}};
    for (const auto& each : cases) {
        ::_putenv_s("TZ", each.zone);
        int offset = 1;
        ASSERT_TRUE(Clock::localOffsetSeconds(each.moment, offset)) << each.zone;
        EXPECT_EQ(offset, each.offset) << each.zone << " at " << each.moment;
    }
}

class InTempFolder : public testing::Test {
protected:
    TempDir folder;
    // Both helpers work in binary mode, so the bytes checked are the bytes on disk, with no
    // line-end translation.
    void write(const std::string& name, const std::string& text) {
        std::ofstream(folder / name, std::ios::binary) << text;
    }
    std::string read(const std::string& name) {
        std::ifstream file(folder / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), {});
    }
};

// With its third argument true, openStream must refuse a name that exists and leave that file's
// content untouched. A new name is created, and what is written to it comes back byte for byte.
TEST_F(InTempFolder, ExclusiveCreationRefusesAnExistingName) {
    write("taken", "old");
    EXPECT_EQ(FileOps::openStream(folder / "taken", 2, true), nullptr);
    EXPECT_EQ(read("taken"), "old");
    std::FILE* fresh = FileOps::openStream(folder / "fresh", 2, true, 0600);
    ASSERT_NE(fresh, nullptr);
    std::fputs("new\n", fresh);
    std::fclose(fresh);
    EXPECT_EQ(read("fresh"), "new\n") << "no line-end translation";
}

TEST_F(InTempFolder, RenameReplacesOnlyWhenAsked) {
    write("from", "a");
    write("to", "b");
    // Without the replace flag, renaming onto an existing file must fail and leave the target as
    // it was. With the flag, the target takes the source's content and the source name is gone.
    EXPECT_FALSE(FileOps::renameFile(folder / "from", folder / "to", false));
    EXPECT_EQ(read("to"), "b");
    EXPECT_TRUE(FileOps::renameFile(folder / "from", folder / "to", true));
    EXPECT_EQ(read("to"), "a");
    EXPECT_FALSE(FileOps::exists(folder / "from"));
}

// The lock keeps the target open while the new content is written beside it; the copy must
// still replace it when the file closes.
TEST_F(InTempFolder, WrittenCopyReplacesTheExistingTargetOnClose) {
    // EMPTY must replace the old content and APPEND must keep it before the new line. In both
    // cases close must not throw and must leave neither cold.status.tmp nor cold.status.lock
    // behind.
    const struct {
        int flags;
        const char* expected;
    } cases[] = {{FilePlain::WRITE | FilePlain::EMPTY, "new\n"},
                 {FilePlain::WRITE | FilePlain::APPEND, "old\nnew\n"}};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.flags);
        write("cold.status", "old\n");
        FilePlain file(folder / "cold.status");
        file.open(test.flags);
        file.writeLine("new");
        ASSERT_NO_THROW(file.close());
        EXPECT_EQ(read("cold.status"), test.expected);
        EXPECT_FALSE(FileOps::exists(folder / "cold.status.tmp"));
        EXPECT_FALSE(FileOps::exists(folder / "cold.status.lock"));
    }
}

// A request file is written, then given to the account that answers in it.
TEST_F(InTempFolder, FileBeingWrittenIsHandedOverToAnAccount) {
    // For both open modes, handing the still-open stream to the current account succeeds and
    // handing it to an unknown account fails. The file read back afterwards must hold the written
    // line and be owned by the current account's id.
    for (const int mode : {BFile::WRITE, BFile::READ_WRITE_EMPTY}) {
        SCOPED_TRACE(mode);
        const std::string path = folder / ("request-" + std::to_string(mode));
        std::FILE* stream = FileOps::openStream(path, mode, true, 0600);
        ASSERT_NE(stream, nullptr);
        std::fputs("ref=cad\n", stream);
        EXPECT_TRUE(FileOps::handOverStream(stream, InventoryOps::getUserName()));
        EXPECT_FALSE(FileOps::handOverStream(stream, "no-such-account-here"));
        std::fclose(stream);
        std::string text;
        FileOps::FileOwnership ownership;
        ASSERT_TRUE(FileOps::readWithoutFollowing(path, text, ownership, 100));
        EXPECT_EQ(text, "ref=cad\n");
        EXPECT_EQ(ownership.ownerId, InventoryOps::getUserId());
    }
}

TEST_F(InTempFolder, CappedReadTellsTheOwnerAndRefusesBigFiles) {
    write("small", "12345");
    std::string text;
    FileOps::FileOwnership ownership;
    // The cap is inclusive: the 5-byte file is read with a cap of 5. With a cap of 4 the read
    // fails and sets errno to EFBIG.
    ASSERT_TRUE(FileOps::readWithoutFollowing(folder / "small", text, ownership, 5));
    EXPECT_EQ(text, "12345");
    EXPECT_EQ(ownership.ownerId, InventoryOps::getUserId());
    errno = 0;
    EXPECT_FALSE(FileOps::readWithoutFollowing(folder / "small", text, ownership, 4));
    EXPECT_EQ(errno, EFBIG);
    EXPECT_FALSE(FileOps::readWithoutFollowing(folder.path().string(), text, ownership, 100))
        << "a folder is no file";
}

TEST_F(InTempFolder, LongPathGivesTheStoredNamesAndReadOnlyFilesNeedForce) {
    ASSERT_TRUE(FileOps::createDirectory(folder / "MixedCase"));
    const std::string asked = folder.path().string() + "\\mixedcase\\missing\\x";
    // longPath takes the stored case for the parts that exist, so "mixedcase" becomes "MixedCase".
    // It keeps the missing parts "missing\x" as given.
    EXPECT_EQ(FileOps::longPath(asked),
              FileOps::longPath(folder.path().string()) + "\\MixedCase\\missing\\x");
    write("locked", "x");
    ::SetFileAttributesA((folder / "locked").c_str(), FILE_ATTRIBUTE_READONLY);
    // A read-only file is kept unless force is passed, and with force it is removed.
    EXPECT_FALSE(FileOps::removeFile(folder / "locked", false));
    EXPECT_TRUE(FileOps::removeFile(folder / "locked", true));
    const auto entries = FileOps::listDirectorySorted(folder.path().string(), "*");
    EXPECT_NE(
        std::find(entries.begin(), entries.end(), FileOps::DirectoryEntry{"MixedCase", false}),
        entries.end());
}

TEST_F(InTempFolder, DeletedFileHeldOpenFreesItsNameAtOnce) {
    write("held", "x");
    // FILE_SHARE_DELETE lets the file be deleted while this handle stays open.
    const HANDLE held = ::CreateFileA((folder / "held").c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(FileOps::deleteFile(folder / "held"));
    // The name must be free right after deletion, even though `held` still has the old file open,
    // so an exclusive create of the same name succeeds.
    std::FILE* again = FileOps::openStream(folder / "held", 2, true);
    EXPECT_NE(again, nullptr) << "the name is free while the old file is still open";
    if (again)
        std::fclose(again);
    ::CloseHandle(held);
    // A file that cannot be deleted keeps its name.
    write("locked", "y");
    ::SetFileAttributesA((folder / "locked").c_str(), FILE_ATTRIBUTE_READONLY);
    // Here a read-only file must make deleteFile fail and keep its content.
    EXPECT_FALSE(FileOps::deleteFile(folder / "locked"));
    EXPECT_EQ(read("locked"), "y");
    ::SetFileAttributesA((folder / "locked").c_str(), FILE_ATTRIBUTE_NORMAL);
}

// The file is 8 bytes, "a\nbb\ncc\n". A cap of 8 reads it all and 7 gives TOO_LARGE. With tail and
// a cap of 5, the last 5 bytes are "b\ncc\n"; the partial first line is dropped, leaving "cc\n".
// An empty name means the folder itself, which gives NOT_REGULAR.
TEST_F(InTempFolder, StatusLooksReadWithinTheCapAndListTheFirstNames) {
    write("log", "a\nbb\ncc\n");
    const struct {
        std::string name;
        std::size_t cap;
        bool tail;
        FileLook::Outcome outcome;
        std::string text;
    } cases[] = {
        {"log", 8, false, FileLook::READ, "a\nbb\ncc\n"},
        {"log", 7, false, FileLook::TOO_LARGE, ""},
        {"log", 5, true, FileLook::READ, "cc\n"},
        {"missing", 100, false, FileLook::MISSING, ""},
        {"", 100, false, FileLook::NOT_REGULAR, ""},
    };
    for (const auto& test : cases) {
        const FileLook look = lookAtFile(folder / test.name, test.cap, test.tail);
        EXPECT_EQ(look.outcome, test.outcome) << test.name << " " << test.cap;
        EXPECT_EQ(look.text, test.text) << test.name << " " << test.cap;
    }
    const FileLook look = lookAtFile(folder / "log", 100);
    EXPECT_EQ(look.ownerId, InventoryOps::getUserId());
    EXPECT_EQ(look.size, 8);
    for (const char* name : {"c.reply", "a.reply", "b.reply", "x.request"})
        write(name, "");
    std::vector<std::string> names;
    std::size_t matched = 0;
    // Three names match "*.reply" and x.request does not. Only the first 2 in sorted order are
    // returned, while `matched` counts all 3.
    ASSERT_TRUE(namesInFolder(folder.path().string(), "*.reply", 2, names, matched));
    EXPECT_EQ(names, (std::vector<std::string>{"a.reply", "b.reply"}));
    EXPECT_EQ(matched, 3u);
    errno = 0;
    // A folder that does not exist must fail with errno set to ENOENT.
    EXPECT_FALSE(namesInFolder(folder / "none", "*", 2, names, matched));
    EXPECT_EQ(errno, ENOENT);
    // accountName must map the current account's id back to its name.
    EXPECT_EQ(accountName(InventoryOps::getUserId()), InventoryOps::getUserName());
}

TEST(RuntimeFoldersWindows, SystemFolderIsMadeOnceAndTemporaryFoldersAreFresh) {
    TempDir root;
    ::_putenv_s("QUORIX_RUNTIME_DIR", (root / "run").c_str());
    const std::string folder = RuntimeFolders::systemFolder("lock");
    ::_putenv_s("QUORIX_RUNTIME_DIR", "");
    EXPECT_EQ(folder, root / "run" + "\\lock");
    EXPECT_TRUE(FileOps::isDirectory(folder));
    bool firstMade = false;
    bool secondMade = false;
    // Two calls must give two different folders, and each call must report that it made its
    // folder.
    const std::string first = RuntimeFolders::privateTemporaryFolder(firstMade);
    const std::string second = RuntimeFolders::privateTemporaryFolder(secondMade);
    EXPECT_TRUE(firstMade && secondMade);
    EXPECT_NE(first, second);
    EXPECT_TRUE(FileOps::isDirectory(first));
    FileOps::removeDirectory(first);
    FileOps::removeDirectory(second);
}

// The test opens its own process. The executable must match GetModuleFileNameA's path ignoring
// case, the owner must be the current account, and the start time must lie within the last hour.
TEST(ProcessSystemWindows, OwnProcessIsListedAndDescribed) {
    const int self = static_cast<int>(::GetCurrentProcessId());
    EXPECT_TRUE(ProcessSystem::listIds().contains(self));
    ProcessSystem::Handle handle = ProcessSystem::none;
    std::string executable;
    int error = 0;
    ASSERT_EQ(ProcessSystem::open(self, handle, executable, error),
              ProcessSystem::OpenResult::Opened);
    char own[MAX_PATH] = {};
    ::GetModuleFileNameA(nullptr, own, sizeof own);
    // _stricmp compares without case, since the two paths may differ only in letter case.
    EXPECT_EQ(_stricmp(executable.c_str(), own), 0) << executable << " vs " << own;
    std::string user;
    unsigned userId = 99;
    ASSERT_TRUE(ProcessSystem::owner(handle, user, userId, error));
    EXPECT_EQ(user, InventoryOps::getUserName());
    EXPECT_EQ(userId, InventoryOps::getUserId());
    const auto started = ProcessSystem::startTime(handle);
    ASSERT_TRUE(started.has_value());
    EXPECT_LE(*started, Clock::nowSeconds());
    EXPECT_GT(*started, Clock::nowSeconds() - 3600);
    ProcessSystem::close(handle);
}

TEST(ProcessSystemWindows, EndedProcessIsLost) {
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    // The command is a writable array because CreateProcessA may change the command-line buffer.
    char command[] = "cmd.exe /c exit 0";
    ASSERT_TRUE(::CreateProcessA(nullptr, command, nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                                 nullptr, nullptr, &startup, &child));
    ::WaitForSingleObject(child.hProcess, 30000);
    const int pid = static_cast<int>(child.dwProcessId);
    ::CloseHandle(child.hThread);
    ::CloseHandle(child.hProcess);
    ProcessSystem::Handle handle = ProcessSystem::none;
    std::string executable;
    int error = 0;
    // The child has exited and both its handles are closed before the open, so its id must report
    // Lost.
    EXPECT_EQ(ProcessSystem::open(pid, handle, executable, error), ProcessSystem::OpenResult::Lost);
}

// The rules' exe= patterns are matched against this form of each process's executable.
TEST(ActivitySourcesWindows, ExecutablesHaveTheFormOfTheRulesPatterns) {
    // The current process's exePath must equal normaliseExecutable of its module path and contain
    // no backslash.
    ActivitySources sources;
    std::vector<RunningProcess> processes;
    ASSERT_TRUE(sources.getRunningProcesses(processes));
    const auto own = std::find_if(processes.begin(), processes.end(), [](const auto& process) {
        return process.pid == static_cast<int>(::GetCurrentProcessId());
    });
    ASSERT_NE(own, processes.end());
    char path[MAX_PATH] = {};
    ASSERT_NE(::GetModuleFileNameA(nullptr, path, sizeof path), 0U);
    EXPECT_EQ(own->exePath, normaliseExecutable(path));
    EXPECT_EQ(own->exePath.find('\\'), std::string::npos) << own->exePath;
}

} // namespace
