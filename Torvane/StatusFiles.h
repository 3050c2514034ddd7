#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Quorix {

// What a careful look at a file another account may have written found.
struct FileLook {
    enum Outcome { READ, MISSING, LINK, NOT_REGULAR, TOO_LARGE, FAILED };
    Outcome outcome = FAILED;
    std::string text;          // the content, or its end for a tail read
    unsigned ownerId = 0;      // of the entry itself, also of a link or folder
    std::int64_t modified = 0; // last write, seconds since 1970
    std::int64_t size = 0;
    int error = 0; // errno of a FAILED look
};

// Reads a regular file without following a link at the path and without waiting on a FIFO. A
// file of more than maxBytes is TOO_LARGE and not read, unless tail: then its last maxBytes are
// read from the start of their first whole line.
FileLook lookAtFile(const std::string& path, std::size_t maxBytes, bool tail = false);

// The first names, in sorted order, of those in the folder that match the pattern ('*' and
// '?'), at most keep of them, and how many matched in all; false with errno when the folder
// cannot be read. Any account may fill a shared folder: only keep names are held at a time.
bool namesInFolder(const std::string& folder, const std::string& pattern, std::size_t keep,
                   std::vector<std::string>& names, std::size_t& matched);

// The account's name, or its number when it has none.
std::string accountName(unsigned accountId);

} // namespace Quorix
