/*
 * Helpers for path text that accept both '/' and '\' when reading a path and write the separator
 * PlatformPaths gives. They look only at the characters and never touch the file system.
 */
#include "File/FileUtils.h"

#include "File/PlatformPaths.h"

namespace Quorix::FileUtils {

namespace {

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

} // namespace

std::string normalizePath(const std::string& path) {
    const char native = PlatformPaths::separator();
    std::string result;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (!isSeparator(path[i])) {
            result += path[i];
            continue;
        }
        // Example with native '/': "\\\\srv\\a" becomes "//srv/a", because the second character is
        // a leading pair, while "a//b" becomes "a/b".
        const bool leadingPair = i == 1 && isSeparator(path[0]);
        if (result.empty() || result.back() != native || leadingPair)
            result += native;
    }
    return result;
}

std::string addTrailingSeparator(const std::string& path) {
    if (!path.empty() && isSeparator(path.back()))
        return path;
    return path + PlatformPaths::separator();
}

std::string directoryPart(const std::string& path) {
    const auto last = path.find_last_of("/\\");
    // The separator is kept, so directoryPart plus fileNamePart rebuilds the path. "a.txt" gives
    // an empty folder.
    return last == std::string::npos ? std::string() : path.substr(0, last + 1);
}

std::string fileNamePart(const std::string& path) {
    const auto last = path.find_last_of("/\\");
    return last == std::string::npos ? path : path.substr(last + 1);
}

std::string extension(const std::string& path) {
    // Only the file name counts: a dot in a folder name is no extension.
    const std::string name = fileNamePart(path);
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

} // namespace Quorix::FileUtils
