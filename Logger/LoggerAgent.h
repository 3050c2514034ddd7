#pragma once

#include "File/FilePlain.h"
#include "System/Monopoly.h"
#include "Time/DateTime.h"
#include "Time/TimeSpan.h"

#include <memory>
#include <mutex>
#include <string>

namespace Quorix {

enum RotationScheme { ROTATE_AT_START = 1, ROTATE_BY_TIME = 2, ROTATE_BY_SIZE = 4 };

// Writes the lines of one debug log file, each ended by CR LF, under a lock shared by every
// process writing a file of that name, and rotates the file (at start, by time, by size) into
// NAME_<open time>_<counter>.EXT with the counter kept in the registry value
// <program>LogCounter. Never throws: a line that cannot be written is lost and write says so.
class LoggerAgent {
public:
    LoggerAgent();
    ~LoggerAgent();
    LoggerAgent(const LoggerAgent&) = delete;
    LoggerAgent& operator=(const LoggerAgent&) = delete;

    // Chooses the file; a file already open is closed with a line saying where the log went,
    // and the new one starts with "Log continued from".
    bool setFile(const std::string& path);
    // Other threads of the process wait while one writes or rotates.
    bool write(const std::string& line);
    void close(const std::string& reason);

    const std::string& path() const { return path_; }
    double sizeFactor() const { return sizeFactor_; }
    const DateTime& nextRotation() const { return nextRotation_; }

    // Settings shared by every writer of the process.
    static void setRotationScheme(int scheme);
    static int rotationScheme();
    static void setRotationSize(int megabytes);
    static void setRotationSpan(const TimeSpan& span);
    static void setProgramName(const std::string& name);
    static void setStartRotationPending(bool pending);
    // Words "none", "init", "time", "size", comma-separated, added to the scheme given.
    static int schemeOfWords(const std::string& words, int scheme);

private:
    enum State { IDLE = 0, CHECKING = 1, ROTATING = 2 };

    bool openFile();
    // With the file's lock held by the caller, or taken here.
    bool append(const std::string& line, Monopoly& lock);
    // The caller holds the file's lock.
    void checkRotation();
    void rotate();
    void recomputeNextRotation();
    std::string rotatedName();

    std::recursive_mutex guard_;
    std::unique_ptr<FilePlain> file_;
    std::string path_;
    std::string lockName_;
    DateTime openTime_;
    DateTime nextRotation_;
    int state_ = IDLE;
    bool openedOnce_ = false;
    std::int64_t rotationBase_ = 0;
    double sizeFactor_ = 1.0;
    int appliedSize_ = -1;
    int appliedSpan_ = -1;
    int linesSinceFlush_ = 0;
};

} // namespace Quorix
