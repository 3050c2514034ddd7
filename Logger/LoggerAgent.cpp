/*
 * Implements the per-file writer. Rotation settings live in atomics shared by every agent of the
 * process, while each agent guards its own file with a recursive mutex and, across processes, with
 * a named Monopoly lock built from the file name. write recomputes the next rotation time when the
 * settings have changed, checks rotation under the lock when idle, opens the file lazily and then
 * appends. checkRotation may call rotate, which writes its progress lines back through write while
 * state_ marks the nested call. The rotation counter and the file's open time are kept in the
 * registry under the program name.
 */
#include "Logger/LoggerAgent.h"

#include "File/FileException.h"
#include "File/FileOps.h"
#include "File/FileUtils.h"
#include "System/Monopoly.h"
#include "System/Registry.h"
#include "System/StringUtils.h"
#include "Time/TimeException.h"
#include "Time/Timer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <sstream>

namespace Quorix {

namespace {

// Appending waits up to 40 × 50 ms, about 2 s, for the cross-process lock, whereas the rotation
// check retries 50 times with no pause.
constexpr int appendLockTries = 40;
constexpr int appendLockPauseMilliseconds = 50;
constexpr int checkLockTries = 50;
// A value of 1 flushes after every line.
constexpr int flushInterval = 1;

std::atomic<int> scheme{0};
std::atomic<int> rotationSizeMegabytes{10};
std::atomic<int> rotationSpanSeconds{0};
// Starts true, so an "init" rotation can happen at the first check in the process. It is cleared
// by the first ordinary append or by opening a file that did not exist.
std::atomic<bool> startRotationPending{true};
std::mutex programNameGuard;
std::string programName;
// Holds the last counter used, and serves as the counter when the registry value cannot be read.
std::string lastCounter = "0";

std::string program() {
    std::lock_guard<std::mutex> hold(programNameGuard);
    return programName;
}

std::string localText(const DateTime& time) {
    return time.toString(false, false, false);
}

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// Takes a named lock in the given number of attempts.
bool lockWithin(Monopoly& lock, int tries, int pauseMilliseconds) {
    // With a pause of 0 the attempts follow each other at once; otherwise the pause also follows
    // the last failed attempt.
    for (int attempt = 0; attempt < tries; ++attempt) {
        if (lock.lock())
            return true;
        if (pauseMilliseconds > 0)
            Timer::sleep(pauseMilliseconds);
    }
    return false;
}

std::string floatText(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

} // namespace

void LoggerAgent::setRotationScheme(int value) {
    scheme = value;
}
int LoggerAgent::rotationScheme() {
    return scheme;
}
void LoggerAgent::setRotationSize(int megabytes) {
    rotationSizeMegabytes = megabytes;
}
void LoggerAgent::setRotationSpan(const TimeSpan& span) {
    rotationSpanSeconds = span.seconds();
}
void LoggerAgent::setStartRotationPending(bool pending) {
    startRotationPending = pending;
}

void LoggerAgent::setProgramName(const std::string& name) {
    std::lock_guard<std::mutex> hold(programNameGuard);
    programName = name;
}

// "none" clears everything before it and unknown words are ignored. For example, "init,none,size"
// gives 4, whatever value was passed in.
int LoggerAgent::schemeOfWords(const std::string& words, int value) {
    std::vector<std::string> parts;
    splitToList(words, ',', parts, 0);
    for (const auto& word : parts) {
        if (word == "none")
            value = 0;
        else if (word == "init")
            value |= ROTATE_AT_START;
        else if (word == "time")
            value |= ROTATE_BY_TIME;
        else if (word == "size")
            value |= ROTATE_BY_SIZE;
    }
    return value;
}

LoggerAgent::LoggerAgent() {
    // Each new agent resets the process-wide size to 10 MB, so a size set before an agent is
    // constructed does not survive it.
    rotationSizeMegabytes = 10;
}

LoggerAgent::~LoggerAgent() {
    close("Quitting Logger Agent");
}

bool LoggerAgent::setFile(const std::string& path) {
    std::lock_guard<std::recursive_mutex> hold(guard_);
    // Giving the same path again while a file object exists does nothing.
    if (file_ && path_ == path)
        return true;
    std::string continued;
    // The closing line goes to the old file. The continuation line is kept for the new one.
    if (file_ && file_->isOpen()) {
        close("Log file moved to " + quoted(path));
        continued = "Log continued from " + quoted(path_) + ".\r\n";
    }
    path_ = path;
    // The lock name comes only from the file name, so every process writing a file of that name
    // shares one lock.
    lockName_ = FileUtils::fileNamePart(path);
    std::replace(lockName_.begin(), lockName_.end(), '/', '_');
    std::replace(lockName_.begin(), lockName_.end(), '\\', '_');
    // The file is not opened here; the next write opens it.
    file_ = std::make_unique<FilePlain>(path);
    if (!continued.empty())
        write(continued);
    return true;
}

void LoggerAgent::close(const std::string& reason) {
    std::lock_guard<std::recursive_mutex> hold(guard_);
    // Does nothing when there is no file or it is not open.
    if (!file_ || !file_->isOpen())
        return;
    write("\r\nClosing log file " + quoted(path_) + ". Time: " + localText(DateTime()) +
          ". Reason: " + reason + ".\r\n");
    // Errors on close are swallowed, so destruction and file moves go on.
    try {
        file_->close();
    } catch (const Exception&) {
    }
}

bool LoggerAgent::write(const std::string& line) {
    std::lock_guard<std::recursive_mutex> hold(guard_);
    if (!file_)
        return false;
    try {
        // Because the applied values start at -1, the first write always computes the next
        // rotation.
        if (rotationSizeMegabytes != appliedSize_ || rotationSpanSeconds != appliedSpan_) {
            appliedSize_ = rotationSizeMegabytes;
            appliedSpan_ = rotationSpanSeconds;
            recomputeNextRotation();
        }
        // One hold of the file's lock serves the rotation check and the line.
        Monopoly lock(lockName_);
        // The state test keeps a nested write from rotate from checking again. If the lock cannot
        // be taken, the check is skipped and the line is still appended.
        if (state_ == IDLE && file_->isOpen() && lockWithin(lock, checkLockTries, 0))
            checkRotation();
        // This reopens the file on the first write, and again after rotate has closed it.
        if (!file_->isOpen() && !openFile())
            return false;
        return append(line, lock);
    } catch (const Exception&) {
        return false;
    }
}

bool LoggerAgent::openFile() {
    // Defaults to now. For an existing file, the registry's LogOpened restores when that file
    // began; unreadable text leaves now.
    openTime_ = DateTime();
    const bool existed = FileOps::exists(path_);
    if (existed) {
        std::string opened;
        if (readRegistryString(program() + "LogOpened", opened) == REGISTRY_OK) {
            try {
                openTime_ = DateTime(opened);
            } catch (const TimeException&) {
            }
        }
    } else {
        // A new file has nothing to rotate, so a pending init rotation is dropped.
        startRotationPending = false;
    }
    try {
        file_->open(FilePlain::WRITE | FilePlain::RESERVED | FilePlain::APPEND | FilePlain::DIRECT |
                    FilePlain::NO_LOCK);
    } catch (const FileException&) {
        return false;
    }
    // The banner is skipped during a rotation. If it cannot be written, the call fails even though
    // the file is open.
    if (state_ == IDLE && !write("\r\nOpened log file " + quoted(path_) +
                                 ". Time: " + localText(DateTime()) + "\r\n"))
        return false;
    if (!openedOnce_) {
        recomputeNextRotation();
        openedOnce_ = true;
    }
    // Only a new file records its open time, so an existing file keeps its original time across
    // restarts.
    if (!existed)
        writeRegistryString(program() + "LogOpened", openTime_.toString(true, true, false));
    rotationBase_ = openTime_.seconds();
    recomputeNextRotation();
    return true;
}

bool LoggerAgent::append(const std::string& line, Monopoly& lock) {
    // A check or a rotation under way holds the file's lock already.
    const bool checking = state_ != IDLE;
    // The lock object passed in may already hold the lock from the rotation check, in which case
    // it is not taken again.
    if (!checking && !lock.isLocked() &&
        !lockWithin(lock, appendLockTries, appendLockPauseMilliseconds))
        return false;
    try {
        file_->writeExact(line + "\r\n");
        if (++linesSinceFlush_ >= flushInterval) {
            linesSinceFlush_ = 0;
            file_->flush();
        }
    } catch (const FileException&) {
        return false;
    }
    // The first ordinary line clears the init request, so an init rotation can only happen at the
    // check that comes before it.
    if (!checking)
        startRotationPending = false;
    return true;
}

void LoggerAgent::checkRotation() {
    state_ = CHECKING;
    const DateTime now;
    const int bits = scheme;
    std::int64_t size = 0;
    // Converts bytes to whole megabytes: 15,728,640 >> 20 = 15. An unreadable size counts as 0.
    const std::int64_t sizeMegabytes = FileOps::fileSize(path_, size) ? size >> 20 : 0;
    // After failed renames the threshold grows: 10 MB × 1.25 = 12.5 MB.
    const double threshold = rotationSizeMegabytes * sizeFactor_;
    const bool sizeHolds = static_cast<double>(sizeMegabytes) >= threshold;
    const bool timeHolds = now >= nextRotation_;
    const std::string sizeText = std::to_string(sizeMegabytes) + " >= " + floatText(threshold);
    const std::string timeText = localText(nextRotation_) + " <= " + localText(now);

    bool rotateNow = false;
    std::string condition;
    // With the init bit set, rotation needs the pending flag, and also the time and size
    // conditions when those bits are set.
    if (bits & ROTATE_AT_START) {
        rotateNow = startRotationPending;
        condition = "\nRotate condition(s): Init";
        if (bits & ROTATE_BY_TIME) {
            rotateNow = rotateNow && timeHolds;
            condition += " AND Time " + timeText;
        }
        if (bits & ROTATE_BY_SIZE) {
            rotateNow = rotateNow && sizeHolds;
            condition += " AND Size " + sizeText;
        }
    } else if (bits & ROTATE_BY_TIME) {
        if (rotationSpanSeconds > 0 && timeHolds) {
            condition = "\nRotate condition(s): Time " + timeText;
            rotateNow = true;
            if (bits & ROTATE_BY_SIZE) {
                rotateNow = sizeHolds;
                condition += " AND Size " + sizeText;
            }
        } else if (rotationSpanSeconds > 0 && (bits & ROTATE_BY_SIZE)) {
            rotateNow = sizeHolds;
            condition = "\nRotate condition(s): Size " + sizeText;
        }
    } else if (bits & ROTATE_BY_SIZE) {
        rotateNow = sizeHolds;
        condition = "\nRotate condition: Size" + sizeText;
    }
    if (rotateNow) {
        // The condition line is written while state_ is CHECKING, so it does not trigger another
        // check.
        write(condition);
        rotate();
    }
    state_ = IDLE;
}

std::string LoggerAgent::rotatedName() {
    std::string counter;
    // Each call advances the registry counter by one, while using the value it read.
    if (readRegistryString(program() + "LogCounter", counter) != REGISTRY_OK)
        counter = lastCounter;
    lastCounter = counter;
    writeRegistryString(program() + "LogCounter",
                        std::to_string(std::strtol(counter.c_str(), nullptr, 10) + 1));

    const std::string name = FileUtils::fileNamePart(path_);
    const auto dot = name.rfind('.');
    // Without a dot, substr keeps the whole name and the suffix is empty. Example: dir/app.log
    // with counter 3 becomes dir/app_<open time>_3.log.
    const std::string stem = FileUtils::directoryPart(path_) + name.substr(0, dot);
    const std::string suffix = dot == std::string::npos ? "" : name.substr(dot);
    return stem + "_" + openTime_.toString(false, true, false) + "_" + counter + suffix;
}

void LoggerAgent::rotate() {
    state_ = ROTATING;
    // These lines reach the old file. The rename has to come after close and before the next
    // write; otherwise the write would reopen the old file.
    write("\nRotation process started...");
    const std::string newName = rotatedName();
    write("Renaming file from " + quoted(path_) + " to " + quoted(newName) + ".");
    close("Rotating log file");
    // An earlier rotated file of the same name (its counter could not be stored) is kept.
    if (FileOps::renameFile(path_, newName, false)) {
        sizeFactor_ = 1.0;
        // This write opens a fresh file at path_, because it no longer exists after the rename.
        write("Log continued from " + quoted(FileUtils::fileNamePart(newName)) + ".");
    } else {
        // errno is read immediately after the rename, before any write can change it.
        const int error = errno;
        // Each failure raises the size threshold by a quarter for the next check.
        sizeFactor_ += 0.25;
        write("Log file rotation error. (" + std::to_string(error) + ")");
    }
    state_ = IDLE;
}

void LoggerAgent::recomputeNextRotation() {
    // Without the time bit or a span of at least 1 s, nextRotation_ keeps its previous value.
    if (!(scheme & ROTATE_BY_TIME))
        return;
    const TimeSpan span(rotationSpanSeconds.load());
    if (span.seconds() < 1)
        return;
    // Adds one span to the base, aligns the result down, and steps by whole spans until it is not
    // before now. The unaligned sum becomes the new base. Example: span 3600 s and base 10:20 give
    // 11:20, aligned to 11:00; with now at 13:05 the steps are 12:00, 13:00, 14:00.
    DateTime next(rotationBase_ + span.seconds());
    rotationBase_ = next.seconds();
    next.alignDownLocal(span);
    const DateTime now;
    while (next < now)
        next += span;
    nextRotation_ = next;
}

} // namespace Quorix
