/*
 * Reads or writes one file, with a lock file and a ".tmp" copy so that a writer's changes reach
 * the target all at once. A writer takes the lock, then (unless DIRECT) copies the target to
 * TARGET.tmp and opens the copy instead of the target. close syncs the copy, renames it over the
 * target, syncs the folder and only then drops the lock. abort and the destructor throw the copy
 * away, and the failure paths of open and close undo the lock and the copy before they throw.
 * position_ is counted from the bytes moved, not asked of the stream.
 */
#include "File/FilePlain.h"

#include "File/FileException.h"
#include "File/FileOps.h"
#include "File/FileUtils.h"
#include "Time/TimeException.h"
#include "Time/Timer.h"

#include <atomic>

namespace Quorix {

namespace {

// Shared by every FilePlain: a non-zero value overrides each object's lockDuration_ (see
// lockSpan). It is atomic so one thread may set it while another opens a file.
std::atomic<int> defaultLockSeconds{0};

// replaceTarget makes at most 10 rename attempts with a pause before each retry, so a rename that
// keeps failing gives up after 9 pauses of 2000 ms, about 18 seconds.
constexpr int renameTries = 10;
constexpr int renamePauseMilliseconds = 2000;

} // namespace

// Without a path the object locks for 15 seconds, with a path for 30, unless
// setDefaultLockDuration set a non-zero span.
FilePlain::FilePlain() : lockDuration_(15) {}

FilePlain::FilePlain(const std::string& path) : path_(path), lockDuration_(30) {}

// A file still open here was not committed by its owner: its target keeps the old content.
FilePlain::~FilePlain() {
    // A destructor must not throw, so any Exception from abort (for example a failed unlock) is
    // dropped here.
    try {
        abort();
    } catch (const Exception&) {
    }
}

void FilePlain::setDefaultLockDuration(const TimeSpan& duration) {
    // Only whole seconds are kept; setting zero brings back each object's own duration.
    defaultLockSeconds = duration.seconds();
}

void FilePlain::setPath(const std::string& path) {
    // While open, close would rename the copy onto the new path while the lock still guards the
    // old one.
    if (!closed_)
        throw FileException(FileException::FL_IS_OPEN, path_, QUORIX_HERE);
    path_ = path;
}

TimeSpan FilePlain::lockSpan() const {
    // The shared value is read once, so the test and the returned span see the same number even if
    // another thread changes it meanwhile.
    const int fallback = defaultLockSeconds;
    return fallback != 0 ? TimeSpan(fallback) : lockDuration_;
}

// Refused: EMPTY with APPEND, neither READ nor WRITE, and read-only combined with EMPTY, APPEND or
// RESERVED. Example: READ|APPEND (0x11) is reading without writing with APPEND set, so it throws
// FL_ACCESS_COMB. DIRECT and NO_LOCK are never checked here.
void FilePlain::checkFlags(int flags) {
    const bool reading = flags & READ;
    const bool writing = flags & WRITE;
    const bool bad = ((flags & EMPTY) && (flags & APPEND)) || (!reading && !writing) ||
                     (reading && !writing && (flags & (EMPTY | APPEND | RESERVED)));
    if (bad)
        throw FileException(FileException::FL_ACCESS_COMB, "flags " + std::to_string(flags),
                            QUORIX_HERE);
}

// Example: WRITE|APPEND (0x12) gives BFile::APPEND, and READ|WRITE|EMPTY (0x07) gives
// READ_WRITE_EMPTY. checkFlags has already ruled out APPEND together with EMPTY, so the order of
// the tests does not matter.
int FilePlain::modeOfFlags(int flags) {
    const bool reading = flags & READ;
    if (!(flags & WRITE))
        return BFile::READ;
    if (reading && (flags & APPEND))
        return BFile::READ_WRITE_APPEND;
    if (reading && (flags & EMPTY))
        return BFile::READ_WRITE_EMPTY;
    if (reading)
        return BFile::READ_WRITE;
    return (flags & APPEND) ? BFile::APPEND : BFile::WRITE;
}

void FilePlain::open(int flags) {
    if (!closed_)
        throw FileException(FileException::FL_IS_OPEN, path_, QUORIX_HERE);
    checkFlags(flags);
    const bool writing = flags & WRITE;
    // Recorded before anything is created: makeTemporaryCopy uses it to copy or to start empty,
    // and abort uses it to know whether a directly written target is new.
    targetExistedBefore_ = FileOps::exists(path_);
    if (!writing && !targetExistedBefore_)
        throw FileException(FileException::FL_EXISTS_NOT, path_ + "-->File does not exist.",
                            QUORIX_HERE);
    if (writing && !(flags & NO_LOCK))
        takeLock(flags);
    throughTemporary_ = writing && !(flags & DIRECT);
    if (throughTemporary_) {
        try {
            makeTemporaryCopy();
        } catch (FileException& failure) {
            releaseLockQuietly();
            failure.addLocation(QUORIX_HERE);
            throw;
        }
    }
    // Through the copy, EMPTY empties and APPEND extends the ".tmp" file, so the target stays
    // untouched until close.
    if (!file_.open(throughTemporary_ ? temporaryPath_ : path_, modeOfFlags(flags))) {
        // closed_ is still true here, so neither abort nor the destructor would clean up: the copy
        // and the lock must go now.
        discardTemporary();
        releaseLockQuietly();
        throw FileException(FileException::FL_CANNOT_OPEN, path_, QUORIX_HERE);
    }
    // State is set only after a successful open, so a failed open leaves the object closed and
    // reusable.
    flags_ = flags;
    closed_ = false;
    // Appending writes follow the existing bytes, so the counted position starts at the offset
    // reported by seeking there.
    position_ = (flags & APPEND) ? file_.seek(0, 2) : 0;
}

// The lock comes before the ".tmp" copy, so that a second writer never touches the copy of
// the first.
void FilePlain::takeLock(int flags) {
    try {
        // The LockFile constructor reads any lock already on disk. Nothing is held yet, so the
        // exception only gains a location.
        lock_ = std::make_unique<LockFile>(path_);
    } catch (TimeException& failure) {
        failure.addLocation(QUORIX_HERE);
        throw;
    }
    // A lock found on disk belongs to someone else, because this LockFile was just made. unlock
    // removes it only once it has expired; a live one gives FL_IS_LOCKED.
    if (lock_->isLocked() && !lock_->unlock()) {
        lock_.reset();
        throw FileException(FileException::FL_IS_LOCKED, path_, QUORIX_HERE);
    }
    // A writer that takes the lock between the check above and this call wins the exclusive
    // create, and this one gets FL_CANNOT_LOCK.
    if (!lock_->lockFor(lockSpan(), !(flags & DIRECT))) {
        lock_.reset();
        throw FileException(FileException::FL_CANNOT_LOCK, path_, QUORIX_HERE);
    }
}

// A copy left by a writer that died is stale; the new one is made exclusively, never through
// a name someone else planted.
void FilePlain::makeTemporaryCopy() {
    // Example: "data/a.cfg" is written through "data/a.cfg.tmp". The forced remove deletes a
    // leftover even when it is read-only.
    temporaryPath_ = path_ + ".tmp";
    FileOps::removeFile(temporaryPath_, true);
    if (targetExistedBefore_) {
        // With overwrite false the copy refuses an existing name, so a file that appears at the
        // ".tmp" name after the removal makes the copy fail instead of being written into.
        if (!FileOps::copyFile(path_, temporaryPath_, false))
            throw FileException(FileException::FL_CANNOT_COPY, temporaryPath_, QUORIX_HERE);
        return;
    }
    // A new file has nothing to copy: a copy that cannot be made is a file that cannot be opened.
    BFile empty;
    if (!empty.open(temporaryPath_, BFile::WRITE, true) || !empty.close())
        throw FileException(FileException::FL_CANNOT_OPEN, path_, QUORIX_HERE);
}

void FilePlain::discardTemporary() {
    if (throughTemporary_)
        FileOps::removeFile(temporaryPath_, true);
    // Cleared so a second call, or a later abort, removes nothing more.
    throughTemporary_ = false;
}

void FilePlain::releaseLock() {
    if (!lock_)
        return;
    const bool released = lock_->unlock();
    // lock_ goes even when unlock fails, so a later call does not try again on a released object.
    lock_.reset();
    if (!released)
        throw FileException(FileException::FL_CANNOT_UNLOCK, path_, QUORIX_HERE);
}

// Used on error paths where another exception is about to be thrown; an unlock failure here is
// ignored so that it does not hide that exception.
void FilePlain::releaseLockQuietly() {
    if (lock_)
        lock_->unlock();
    lock_.reset();
}

void FilePlain::close() {
    if (closed_)
        return;
    // The copy reaches the disk before it replaces the target: a power cut then leaves the old
    // content or the new one.
    const bool synced = !throughTemporary_ || file_.syncToDisk();
    const bool closedCleanly = file_.close();
    // Marked closed even on failure: the BFile is closed either way, and a second close or abort
    // must do nothing.
    closed_ = true;
    if (!synced || !closedCleanly) {
        discardTemporary();
        releaseLockQuietly();
        // When the sync failed, FL_FLUSH is reported even if the close failed as well.
        throw FileException(synced ? FileException::FL_CANNOT_CLOSE : FileException::FL_FLUSH,
                            path_, QUORIX_HERE);
    }
    if (throughTemporary_) {
        // lock_ is null when the file was opened with NO_LOCK.
        if (lock_)
            lock_->releaseTarget();
        replaceTarget();
    }
    // Released only after the rename, so no other writer starts before the new content is in
    // place.
    releaseLock();
}

// The new content stays in the ".tmp" copy when it cannot replace the target.
void FilePlain::replaceTarget() {
    // Cleared before trying, so that after a failed rename an abort does not delete the ".tmp"
    // file, which then holds the only copy of the new content.
    throughTemporary_ = false;
    for (int attempt = 0; attempt < renameTries; ++attempt) {
        if (attempt > 0)
            Timer::sleep(renamePauseMilliseconds);
        if (FileOps::renameFile(temporaryPath_, path_, true)) {
            // Syncing the folder makes the rename itself survive a power cut; its result is not
            // checked.
            FileOps::syncDirectory(FileUtils::directoryPart(path_));
            return;
        }
    }
    releaseLockQuietly();
    throw FileException(FileException::FL_RENAME, "Failed to update the file \"" + path_ + "\"",
                        QUORIX_HERE);
}

void FilePlain::abort() {
    if (closed_)
        return;
    // The close result is ignored: the file is being given up anyway.
    file_.close();
    closed_ = true;
    // Only a target written directly can have been created by this writer.
    if (!throughTemporary_ && (flags_ & WRITE) && !targetExistedBefore_)
        FileOps::deleteFile(path_);
    // Removing the copy leaves the target with its earlier content.
    discardTemporary();
    releaseLock();
}

void FilePlain::requireReadable() const {
    // A closed file and a write-only file both raise FL_READ here, while readLine tells the two
    // apart.
    if (closed_ || !(flags_ & READ))
        throw FileException(FileException::FL_READ, path_, QUORIX_HERE);
}

void FilePlain::requireWritable() const {
    if (closed_)
        throw FileException(FileException::FL_IS_CLOSED, path_, QUORIX_HERE);
    if (!(flags_ & WRITE))
        throw FileException(FileException::FL_CANNOT_WRITE, path_, QUORIX_HERE);
}

std::string FilePlain::writeFailureText() const {
    return path_ + " - BFile error: " + std::to_string(file_.error()) +
           " - Access: " + std::to_string(file_.mode());
}

std::size_t FilePlain::read(void* buffer, std::size_t count) {
    requireReadable();
    // FL_EOF comes only when the stream is already at its end; a short read near the end returns
    // fewer bytes without error.
    if (file_.atEnd())
        throw FileException(FileException::FL_EOF, path_, QUORIX_HERE);
    const std::size_t done = file_.read(buffer, count);
    if (file_.error() == BFile::READ_FAILED)
        throw FileException(FileException::FL_READ, path_, QUORIX_HERE);
    position_ += static_cast<std::int64_t>(done);
    return done;
}

bool FilePlain::readExact(std::string& data, std::size_t count) {
    // The string is sized for the request and then shrunk to what arrived. Example: count 100 with
    // 40 bytes left gives 40 bytes and false. Any FileException, FL_EOF included, becomes FL_READ,
    // and a count of 0 returns true without reading.
    data.assign(count, '\0');
    std::size_t done = 0;
    try {
        done = count == 0 ? 0 : read(data.data(), count);
    } catch (const FileException&) {
        throw FileException(FileException::FL_READ, path_, QUORIX_HERE);
    }
    data.resize(done);
    return done == count;
}

std::string FilePlain::readLine() {
    if (closed_)
        throw FileException(FileException::FL_IS_CLOSED, path_, QUORIX_HERE);
    if (!(flags_ & READ))
        throw FileException(FileException::FL_CANNOT_READ, path_, QUORIX_HERE);
    if (file_.atEnd())
        throw FileException(FileException::FL_EOF, path_, QUORIX_HERE);
    std::string line;
    // A last line without a terminator is still returned; only a failed read with no text throws.
    if (!file_.readLine(line) && line.empty())
        throw FileException(FileException::FL_READ, path_, QUORIX_HERE);
    // Taken from the stream, because the bytes consumed include a line end that is not in the
    // returned text.
    position_ = file_.position();
    return line;
}

void FilePlain::write(const void* buffer, std::size_t count) {
    requireWritable();
    // The failure text carries the BFile error code and mode to help tell why the write failed.
    if (!file_.write(buffer, count))
        throw FileException(FileException::FL_WRITE, writeFailureText(), QUORIX_HERE);
    // As for reads: asking the stream costs a system call on every write to an appended file.
    position_ += static_cast<std::int64_t>(count);
}

void FilePlain::writeExact(const std::string& data) {
    write(data.data(), data.size());
}

void FilePlain::writeLine(const std::string& line) {
    // Only LF is added, on every platform.
    writeExact(line + '\n');
}

void FilePlain::flush() {
    requireWritable();
    if (!file_.flush())
        throw FileException(FileException::FL_FLUSH, path_, QUORIX_HERE);
}

std::int64_t FilePlain::seek(std::int64_t offset, int origin) {
    if (closed_)
        throw FileException(FileException::FL_IS_CLOSED, path_, QUORIX_HERE);
    // A negative result means the seek failed; otherwise the counted position is reset to the
    // stream's.
    const std::int64_t moved = file_.seek(offset, origin);
    if (moved < 0)
        throw FileException(FileException::FL_POSITION, path_, QUORIX_HERE);
    position_ = moved;
    return moved;
}

bool FilePlain::atEnd() {
    // A closed file counts as at its end, so a loop on atEnd stops instead of throwing.
    return closed_ || file_.atEnd();
}

} // namespace Quorix
