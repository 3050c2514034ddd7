/*
 * Works out how much of a connection's deadline is left and reads a whole reply in blocks until
 * the service closes the connection or the reply passes the size cap.
 */
#include "IPC/NamedPipe.h"

#include <algorithm>

namespace Quorix {

int PipeConnection::millisecondsLeft(int fallback) const {
    if (!deadline_)
        return fallback;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *deadline_ - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(std::min<long long>(left.count(), fallback)) : 0;
}

bool PipeConnection::readToEnd(std::string& text, std::size_t maxBytes, int& error) {
    constexpr int unbounded = 1 << 30;
    text.clear();
    std::string block;
    for (;;) {
        // Asks for one byte more than the room left, so an overlong reply gets caught: with
        // maxBytes 100 and 100 held, it asks for 1, and any byte that comes is too many.
        if (!read(block, maxBytes - std::min(maxBytes, text.size()) + 1, unbounded, error))
            return false;
        if (block.empty())
            return true;
        text += block;
        if (text.size() > maxBytes) {
            error = replyTooLong;
            return false;
        }
    }
}

} // namespace Quorix
