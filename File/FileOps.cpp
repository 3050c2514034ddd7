/*
 * Sorting helpers over directory listings: listDirectorySorted lists the entries and then orders
 * them with sortDirectoryEntries.
 */
#include "File/FileOps.h"

#include <algorithm>

namespace Quorix::FileOps {

void sortDirectoryEntries(std::vector<DirectoryEntry>& entries) {
    std::sort(entries.begin(), entries.end(), [](const DirectoryEntry& a, const DirectoryEntry& b) {
        if (a.name != b.name)
            return a.name < b.name;
        // For the same name a folder comes before a file. Two equal entries compare false both
        // ways, which keeps the ordering strict.
        return !a.isFile && b.isFile;
    });
}

std::vector<DirectoryEntry> listDirectorySorted(const std::string& directory,
                                                const std::string& pattern) {
    auto entries = listDirectory(directory, pattern);
    sortDirectoryEntries(entries);
    return entries;
}

} // namespace Quorix::FileOps
