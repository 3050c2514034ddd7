/*
 * Checks the path-string helpers of FileUtils against a table of cases, then the FileOps listing,
 * information, rename, copy and remove calls against a temporary folder. Each PathCase pairs a
 * helper with an input and its expected result. PrintTo lets the test framework show a failing
 * case as "input -> expected". FileOpsTest writes and reads small files inside its own folder.
 */
#include "File/FileUtils.h"
#include "File/FileOps.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

using namespace Quorix;

namespace {

struct PathCase {
    // All four helpers in the table share this signature, so one pointer type serves every case.
    std::string (*function)(const std::string&);
    const char* path;
    const char* expected;
};

// Without this, the test framework would show a failing PathCase as raw bytes.
void PrintTo(const PathCase& c, std::ostream* os) {
    *os << c.path << " -> " << c.expected;
}

class PathTest : public testing::TestWithParam<PathCase> {};

TEST_P(PathTest, Gives) {
    EXPECT_EQ(GetParam().function(GetParam().path), GetParam().expected);
}

// normalizePath turns backslashes into slashes and collapses doubled separators, but keeps a
// leading pair (as in //server) and any trailing separator. addTrailingSeparator leaves a path
// that already ends in either separator alone. directoryPart keeps its final separator and gives
// "" for a bare name. extension looks only at the last dot of the file name, so a dot in a folder
// name yields "".
INSTANTIATE_TEST_SUITE_P(
    Paths, PathTest,
    testing::Values(PathCase{FileUtils::normalizePath, "C://data//x", "C:/data/x"},
                    PathCase{FileUtils::normalizePath, "\\\\server\\share", "//server/share"},
                    PathCase{FileUtils::normalizePath, "/var\\\\log/quorix/", "/var/log/quorix/"},
                    PathCase{FileUtils::normalizePath, "", ""},
                    PathCase{FileUtils::addTrailingSeparator, "/etc/quorix", "/etc/quorix/"},
                    PathCase{FileUtils::addTrailingSeparator, "C:\\conf\\", "C:\\conf\\"},
                    PathCase{FileUtils::directoryPart, "/etc/quorix/torvane.conf", "/etc/quorix/"},
                    PathCase{FileUtils::directoryPart, "dir\\name", "dir\\"},
                    PathCase{FileUtils::directoryPart, "name", ""},
                    PathCase{FileUtils::fileNamePart, "dir\\name", "name"},
                    PathCase{FileUtils::fileNamePart, "name", "name"},
                    PathCase{FileUtils::extension, "a.b.c", "c"},
                    PathCase{FileUtils::extension, "/etc/quorix.d/torvane", ""},
                    PathCase{FileUtils::extension, "noext", ""}));

TEST(FileOps, SortedListingPutsAFolderBeforeAFileOfTheSameName) {
    // The second member is false for folders, as the listing test below shows for dir.mess. After
    // sorting, the folder "x" therefore comes before the file "x".
    std::vector<FileOps::DirectoryEntry> entries{
        {"x", true}, {"b", true}, {"x", false}, {"A", false}};
    FileOps::sortDirectoryEntries(entries);
    EXPECT_EQ(entries, (std::vector<FileOps::DirectoryEntry>{
                           {"A", false}, {"b", true}, {"x", false}, {"x", true}}));
}

class FileOpsTest : public testing::Test {
protected:
    void make(const std::string& name, const std::string& content = "data") {
        std::ofstream(folder / name) << content;
    }
    std::string read(const std::string& name) {
        std::ifstream file(folder / name);
        return std::string((std::istreambuf_iterator<char>(file)), {});
    }
    QuorixTest::TempDir folder;
};

TEST_F(FileOpsTest, ListsMatchingEntriesSorted) {
    make("torvane.mess");
    make("agent.mess");
    make("notes.txt");
    std::filesystem::create_directory(folder.path() / "dir.mess");
    // The pattern matches the folder dir.mess as well as the files, excludes notes.txt, and
    // returns the entries ordered by name.
    const auto entries = FileOps::listDirectorySorted(folder.path().string(), "*.mess");
    EXPECT_EQ(entries, (std::vector<FileOps::DirectoryEntry>{
                           {"agent.mess", true}, {"dir.mess", false}, {"torvane.mess", true}}));
    // A folder that does not exist yields an empty list rather than an exception.
    EXPECT_TRUE(FileOps::listDirectory(folder / "absent", "*").empty());
}

TEST_F(FileOpsTest, InformationAndWildcards) {
    make("cold.status", "12345");
    FileOps::FileInfo info;
    // The wildcard resolves to the single matching file. fullPath is the canonical path, size is
    // the 5 bytes written, and only the NORMAL attribute is set.
    ASSERT_TRUE(FileOps::getFileInfo(folder / "cold.*", info));
    EXPECT_EQ(info.fullPath, std::filesystem::canonical(folder.path() / "cold.status").string());
    EXPECT_EQ(info.size, 5);
    EXPECT_EQ(info.moreAttributes, unsigned{FileOps::FileInfo::NORMAL});
    EXPECT_GE(info.written.year, 2024);
    // A folder path works too and sets the DIRECTORY bit; a pattern that matches nothing returns
    // false.
    ASSERT_TRUE(FileOps::getFileInfo(folder.path().string(), info));
    EXPECT_TRUE(info.attributes & FileOps::FileInfo::DIRECTORY);
    EXPECT_FALSE(FileOps::getFileInfo(folder / "none.*", info));
    EXPECT_FALSE(FileOps::exists(folder / "none"));
}

TEST_F(FileOpsTest, MovingCopyingAndRemoving) {
    make("a", "first");
    make("b", "second");
    // With false, renameFile refuses to replace the existing b; with true it replaces it.
    EXPECT_FALSE(FileOps::renameFile(folder / "a", folder / "b", false));
    EXPECT_EQ(read("b"), "second");
    EXPECT_TRUE(FileOps::renameFile(folder / "a", folder / "b", true));
    EXPECT_EQ(read("b"), "first");
    EXPECT_TRUE(FileOps::renameFile(folder / "b", folder / "c", false));

    EXPECT_TRUE(FileOps::copyFile(folder / "c", folder / "d", false));
    EXPECT_FALSE(FileOps::copyFile(folder / "c", folder / "d", false));
    // The link points to a victim that does not exist yet. A replacing copy onto the link must
    // fail without creating the victim through it.
    ASSERT_EQ(::symlink((folder / "victim").c_str(), (folder / "planted").c_str()), 0);
    EXPECT_FALSE(FileOps::copyFile(folder / "c", folder / "planted", true));
    EXPECT_FALSE(FileOps::exists(folder / "victim"));

    ::chmod((folder / "d").c_str(), 0444);
    // d is read-only now: removeFile with false refuses it, and with true removes it anyway. A
    // second deleteFile of c returns false.
    EXPECT_FALSE(FileOps::removeFile(folder / "d", false));
    EXPECT_TRUE(FileOps::removeFile(folder / "d", true));
    EXPECT_TRUE(FileOps::deleteFile(folder / "c"));
    EXPECT_FALSE(FileOps::deleteFile(folder / "c"));
    EXPECT_EQ(FileOps::longPath("/opt/quorix/bin"), "/opt/quorix/bin");
}

} // namespace
