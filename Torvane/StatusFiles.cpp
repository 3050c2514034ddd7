/*
 * Reads files and lists folders for the status report, on top of the platform calls in
 * StatusFileCalls. lookAtFile opens the file through LookedFile, which records owner, last write
 * and size and sets the outcome for anything that is not an open regular file. It then reads the
 * whole file, or only its tail cut back to a line start. namesInFolder walks the folder once and
 * holds only the smallest keep matching names.
 */
#include "Torvane/StatusFiles.h"

#include "System/StringUtils.h"
#include "Torvane/StatusFileCalls.h"

#include <algorithm>
#include <iterator>
#include <set>

namespace Quorix {

namespace {

// Reads in 64 KiB pieces until limit bytes are held or the file ends. A file that shrank since it
// was opened gives less. On a read error it returns false with error set, leaving the text partly
// filled.
bool readUpTo(StatusFileCalls::LookedFile& file, std::size_t limit, std::string& text, int& error) {
    text.clear();
    char buffer[65536];
    while (text.size() < limit) {
        const long long got =
            file.readSome(buffer, std::min(sizeof buffer, limit - text.size()), error);
        if (got == 0)
            return true;
        if (got < 0)
            return false;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

} // namespace

FileLook lookAtFile(const std::string& path, std::size_t maxBytes, bool tail) {
    FileLook look;
    StatusFileCalls::LookedFile file(path, look);
    if (!file.isOpen())
        return look;
    const auto size = static_cast<std::uint64_t>(look.size);
    // The size is the one recorded when the file was opened. A file that grows afterwards is still
    // read only up to the limit.
    if (size > maxBytes && !tail) {
        look.outcome = FileLook::TOO_LARGE;
        return look;
    }
    // A tail starts one byte early: a cut right after a line end then loses no line.
    const bool cut = size > maxBytes;
    if (cut) {
        // For example, with size 1000 and maxBytes 100, this seeks to 899 and reads 101 bytes. If
        // byte 899 is a line end, the erase below drops only that byte.
        look.error = file.seekTo(size - maxBytes - 1);
        if (look.error != 0)
            return look;
    }
    if (!readUpTo(file, cut ? maxBytes + 1 : maxBytes, look.text, look.error)) {
        look.text.clear();
        return look;
    }
    if (cut) {
        const auto firstLineEnd = look.text.find('\n');
        // A tail that holds no line end is dropped whole, so the look is READ with empty text.
        look.text.erase(0, firstLineEnd == std::string::npos ? look.text.size() : firstLineEnd + 1);
    }
    look.outcome = FileLook::READ;
    return look;
}

bool namesInFolder(const std::string& folder, const std::string& pattern, std::size_t keep,
                   std::vector<std::string>& names, std::size_t& matched) {
    names.clear();
    matched = 0;
    // The set keeps names sorted; dropping its largest name whenever it grows past keep bounds
    // memory at keep + 1 names. With keep 0, every name is dropped at once, while matched still
    // counts them all.
    std::set<std::string> first;
    // The project's own wildcard rules on both platforms, not the system's.
    const bool listed = StatusFileCalls::eachName(folder, [&](const std::string& name) {
        if (!wildcardMatch(pattern, name))
            return;
        ++matched;
        first.insert(name);
        if (first.size() > keep)
            first.erase(std::prev(first.end()));
    });
    // On failure, names stays empty.
    if (!listed)
        return false;
    names.assign(first.begin(), first.end());
    return true;
}

} // namespace Quorix
