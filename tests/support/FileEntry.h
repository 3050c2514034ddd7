#pragma once

#include <cstdio>
#include <string>
#include <sys/stat.h>

namespace QuorixTest {

// What a path names, without following a link: "file 0600 0" is a regular file of mode 0600
// that uid 0 owns; the kinds are file, folder, link, socket, fifo and other, or "missing".
inline std::string describeEntry(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return "missing";
    const char* kind = S_ISREG(info.st_mode)    ? "file"
                       : S_ISDIR(info.st_mode)  ? "folder"
                       : S_ISLNK(info.st_mode)  ? "link"
                       : S_ISSOCK(info.st_mode) ? "socket"
                       : S_ISFIFO(info.st_mode) ? "fifo"
                                                : "other";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return std::string(kind) + " " + mode + " " + std::to_string(info.st_uid);
}

} // namespace QuorixTest
