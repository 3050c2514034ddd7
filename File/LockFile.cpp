#include "File/LockFile.h"

#include "File/FileOps.h"
#include "Time/TimeException.h"

#include <random>

namespace Quorix {

LockFile::LockFile(const std::string& targetPath)
    : targetPath_(targetPath), lockPath_(targetPath + ".lock"), expiry_(lockTime_),
      ownId_(makeOwnId()), targetExisted_(FileOps::exists(targetPath)) {
    try {
        readExistingLock();
    } catch (TimeException& failure) {
        failure.addLocation(QUORIX_HERE);
        throw;
    }
}

// The time of day and ten characters from 32 to 125. The characters come from the system's
// random source: ids made from a generator seeded with the current second would be equal for
// two locks made in the same second, and each would take the other's lock for its own.
std::string LockFile::makeOwnId() {
    std::string id = DateTime().toString(true, true, false).substr(9); // hhmmssZ
    std::random_device source;
    std::uniform_int_distribution<int> character(32, 125);
    for (int i = 0; i < 10; ++i)
        id += static_cast<char>(character(source));
    return id;
}

namespace {

struct LockContent {
    DateTime lockTime;
    DateTime expiry;
    std::string holderId;
    bool keepTarget = false;
};

// Fills what the lock file's lines give; a line that cannot be read leaves the rest as it was.
bool readLockContent(const std::string& path, LockContent& content) {
    BFile file;
    if (!file.open(path, BFile::READ))
        return false;
    std::string line;
    if (!file.readLine(line))
        return true;
    content.lockTime = DateTime(line);
    if (!file.readLine(line))
        return true;
    content.expiry = DateTime(line);
    if (!file.readLine(line))
        return true;
    content.holderId = line;
    file.readLine(line);
    content.keepTarget = line == "original";
    return true;
}

} // namespace

void LockFile::readExistingLock() {
    locked_ = FileOps::exists(lockPath_);
    keepTarget_ = false;
    LockContent content{lockTime_, expiry_, holderId_, false};
    if (!locked_ || !readLockContent(lockPath_, content))
        return;
    lockTime_ = content.lockTime;
    expiry_ = content.expiry;
    holderId_ = content.holderId;
    keepTarget_ = content.keepTarget;
}

bool LockFile::lockFor(const TimeSpan& duration, bool keepTarget) {
    lockTime_ = DateTime();
    expiry_ = lockTime_ + duration;
    return acquire(keepTarget);
}

bool LockFile::lockUntil(const DateTime& expiry, bool keepTarget) {
    lockTime_ = DateTime();
    expiry_ = expiry;
    return acquire(keepTarget);
}

bool LockFile::acquire(bool keepTarget) {
    if (locked_)
        return false;
    if (!lockHandle_.open(lockPath_, BFile::WRITE, true))
        return false;
    // One write: a writer killed half-way leaves a whole lock or an empty one.
    const std::string content = lockTime_.toString(true, true, false) + "\n" +
                                expiry_.toString(true, true, false) + "\n" + ownId_ + "\n" +
                                (keepTarget ? "original" : "missing") + "\n";
    const bool written = lockHandle_.write(content.data(), content.size()) && lockHandle_.flush();
    const bool targetHeld = !keepTarget || !FileOps::exists(targetPath_) ||
                            targetHandle_.open(targetPath_, BFile::READ);
    if (!written || !targetHeld) {
        lockHandle_.close();
        FileOps::deleteFile(lockPath_);
        return false;
    }
    locked_ = true;
    holderId_ = ownId_;
    keepTarget_ = keepTarget;
    return true;
}

bool LockFile::unlock() {
    if (!locked_)
        return true;
    const bool own = holderId_ == ownId_;
    if (!own && DateTime() < expiry_)
        return false;
    if (own) {
        targetHandle_.close();
        lockHandle_.close();
        // Once expired, the lock may have gone to another writer: its file is not ours to delete.
        // Before, nobody may take it, so one that cannot be read goes too, or it would block
        // every writer until its expiry.
        LockContent content;
        bool read = false;
        try {
            read = readLockContent(lockPath_, content);
        } catch (const TimeException&) {
        }
        if (content.holderId == ownId_ || (!read && DateTime() < expiry_))
            FileOps::deleteFile(lockPath_);
    } else if (!FileOps::deleteFile(lockPath_) && FileOps::exists(lockPath_)) {
        return false;
    }
    locked_ = false;
    return true;
}

} // namespace Quorix
