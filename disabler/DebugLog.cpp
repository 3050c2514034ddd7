/*
 * Keeps the Disabler's debug log. open tries the requested folder first, then the account's state
 * folder, writes an opening line and sets isOpen_ last, so write only lets lines through to a file
 * that is ready. write builds the whole line outside the lock, then appends and flushes it under
 * the lock. close clears isOpen_ under that same lock before it writes the closing line, so no
 * line can follow it.
 */
#include "disabler/DebugLog.h"

#include "File/FileUtils.h"
#include "System/RuntimeFolders.h"
#include "System/ThisProcess.h"
#include "Time/Clock.h"

namespace Quorix {

DebugLog::~DebugLog() {
    close();
}

// Example: name "a/b", process 42 and 1000 seconds give disabler-a_b-42-1000.log.
std::string DebugLog::fileName(const std::string& name, int processId, std::int64_t seconds) {
    std::string safeName = name;
    // The name comes from the request: it must not lead the log into another folder.
    for (char& c : safeName)
        if (c == '/' || c == '\\')
            c = '_';
    return "disabler-" + safeName + "-" + std::to_string(processId) + "-" +
           std::to_string(seconds) + ".log";
}

// Example: level 2, thread 7, 100 seconds and text x give "debug-2 [7] 100: x".
std::string DebugLog::line(int level, std::uint64_t threadId, std::int64_t seconds,
                           const std::string& text) {
    return "debug-" + std::to_string(level) + " [" + std::to_string(threadId) + "] " +
           std::to_string(seconds) + ": " + text;
}

bool DebugLog::open(int level, const std::string& directory, const std::string& name) {
    // A second open, or a level of zero or less, returns false and leaves the log as it was.
    if (isOpen_ || level <= 0)
        return false;
    if (!openIn(directory, name) && !openIn(RuntimeFolders::userStateFolder(), name))
        return false;
    level_ = level;
    file_.writeLine("Log file opened: " + std::to_string(Clock::nowSeconds()));
    file_.flush();
    isOpen_ = true;
    return true;
}

bool DebugLog::openIn(const std::string& directory, const std::string& name) {
    if (directory.empty())
        return false;
    path_ = FileUtils::addTrailingSeparator(directory) +
            fileName(name, ThisProcess::processId(), Clock::nowSeconds());
    // The name is this process's own: a file already there was put there by someone else.
    return file_.open(path_, BFile::APPEND, true, 0600);
}

void DebugLog::write(int level, const std::string& text) {
    if (!wants(level))
        return;
    const std::string whole = line(level, ThisProcess::threadId(), Clock::nowSeconds(), text);
    lock_.lock();
    if (isOpen_) {
        file_.writeLine(whole);
        file_.flush();
    }
    lock_.unlock();
}

void DebugLog::close() {
    if (!isOpen_)
        return;
    lock_.lock();
    isOpen_ = false;
    file_.writeLine("Log file closed: " + std::to_string(Clock::nowSeconds()));
    file_.close();
    lock_.unlock();
}

} // namespace Quorix
