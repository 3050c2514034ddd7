#pragma once

#include "File/BFile.h"
#include "Time/DateTime.h"
#include "Time/TimeSpan.h"

#include <string>

namespace Quorix {

// An advisory lock on a file that several processes may write: the text file TARGET.lock with
// four LF-ended lines (lock time and expiry as '20070308T125715Z', the owner id, and "original"
// or "missing"). Anyone may remove a lock past its expiry; only its owner a live one. The lock
// file is created exclusively, so two writers cannot both take a free lock.
//
// On Linux "holding the target open" (keepTarget) keeps an existing target open for reading
// only: it neither keeps other writers out nor creates a missing target. The lock file does the
// excluding.
class LockFile {
public:
    // Reads any lock found; a malformed time in it raises TimeException.
    explicit LockFile(const std::string& targetPath);
    // Releases nothing: only unlock removes the lock file.
    ~LockFile() = default;
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    bool lockFor(const TimeSpan& duration, bool keepTarget);
    bool lockUntil(const DateTime& expiry, bool keepTarget);
    // Removes this object's own lock at any time, and somebody else's once it has expired.
    bool unlock();
    // Lets go of the target held open while the lock stays: Windows renames nothing over an
    // open file.
    void releaseTarget() { targetHandle_.close(); }

    bool isLocked() const { return locked_; }
    bool targetExisted() const { return targetExisted_; }
    const DateTime& lockTime() const { return lockTime_; }
    const DateTime& expiry() const { return expiry_; }
    const std::string& holderId() const { return holderId_; }
    const std::string& ownId() const { return ownId_; }
    const std::string& path() const { return lockPath_; }

private:
    void readExistingLock();
    bool acquire(bool keepTarget);
    static std::string makeOwnId();

    std::string targetPath_;
    std::string lockPath_;
    DateTime lockTime_;
    DateTime expiry_;
    std::string holderId_;
    std::string ownId_;
    bool locked_ = false;
    bool targetExisted_ = false;
    bool keepTarget_ = false;
    BFile lockHandle_;
    BFile targetHandle_;
};

} // namespace Quorix
