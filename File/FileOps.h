#pragma once

#include "Time/DateTime.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

// File-system operations. They report by their result and never throw; the system's error
// number stays for the caller (errno on Linux).
namespace Quorix::FileOps {

struct FileInfo {
    enum Attribute : unsigned {
        ARCHIVE = 1,
        COMPRESSED = 2,
        DIRECTORY = 4,
        ENCRYPTED = 8,
        HIDDEN = 16,
        OFFLINE = 32,
        READ_ONLY = 64,
        SYSTEM = 128,
    };
    enum MoreAttribute : unsigned { TEMPORARY = 1, NORMAL = 2, SPARSE = 16 };

    bool exists = false;
    std::string fullPath;
    unsigned attributes = 0;
    unsigned moreAttributes = 0;
    DateTime::Fields created;
    DateTime::Fields accessed;
    DateTime::Fields written;
    std::int64_t size = 0;
};

struct DirectoryEntry {
    std::string name;
    bool isFile = false; // false for folders, "." and ".." included

    bool operator==(const DirectoryEntry&) const = default;
};

bool exists(const std::string& path);
// The path may hold '*' and '?' in its file name: then the first match is described. On Linux
// the creation time is the time of the last status change, and a name starting with '.' is
// hidden.
bool getFileInfo(const std::string& path, FileInfo& info);
// The size alone, without the work of the full description.
bool fileSize(const std::string& path, std::int64_t& size);
bool isDirectory(const std::string& path);
// True for a symbolic link, also one whose target does not exist.
bool isLink(const std::string& path);

// With replace an existing target is replaced (also across file systems, by copying); without,
// an existing target makes the move fail.
bool renameFile(const std::string& from, const std::string& to, bool replace);
// Without overwrite an existing target makes the copy fail. Never writes through a link.
bool copyFile(const std::string& from, const std::string& to, bool overwrite);
bool deleteFile(const std::string& path);
// Creates a new empty file "PREFIX-XXXXXX" (mode 0600) in the folder, never through an existing
// name or link, and gives its path.
bool createUniqueFile(const std::string& folder, const std::string& prefix, std::string& path);
// One folder level; its parent must exist. True also when the folder exists already.
bool createDirectory(const std::string& path);
// An empty folder.
bool removeDirectory(const std::string& path);
// A file without write permission goes only with force, which first makes it writable.
bool removeFile(const std::string& path, bool force);

// Entries whose names match the pattern (wildcards '*' and '?'), in the system's order.
std::vector<DirectoryEntry> listDirectory(const std::string& directory, const std::string& pattern);
// The same sorted by name, a folder before a file of the same name.
std::vector<DirectoryEntry> listDirectorySorted(const std::string& directory,
                                                const std::string& pattern);
void sortDirectoryEntries(std::vector<DirectoryEntry>& entries);

// The names the file system stores for each component; Linux has no short names, so the path
// comes back as it is.
std::string longPath(const std::string& directory);

// Makes sure the data written so far of a folder's entries (a rename) reaches the disk.
bool syncDirectory(const std::string& directory);

// Reads a whole regular file without following a link at the path (such a link fails the read),
// and tells who owns it and when it was last written (seconds since 1970). A file of more than
// maxBytes fails the read (EFBIG): other accounts may have written it.
struct FileOwnership {
    unsigned ownerId = 0;
    std::int64_t modified = 0;
};
bool readWithoutFollowing(const std::string& path, std::string& text, FileOwnership& ownership,
                          std::size_t maxBytes);
// The owner of whatever is at the path, a link itself rather than its target; nothing when
// there is nothing or it cannot be told.
std::optional<unsigned> ownerWithoutFollowing(const std::string& path);

// The stream behind BFile: mode as BFile's. Writing opens never follow a link; createExclusive
// fails when the file exists. A read-only open never waits and takes regular files only.
std::FILE* openStream(const std::string& path, int mode, bool createExclusive,
                      int permissions = 0666);
bool syncStream(std::FILE* stream);
// Cuts an open file to size bytes, through its descriptor: the path may name another file by now.
bool truncateStream(std::FILE* stream, std::int64_t size);
// Makes an open file readable and writable by the account alone, and gives it to that account.
bool handOverStream(std::FILE* stream, const std::string& account);

} // namespace Quorix::FileOps
