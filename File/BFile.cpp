/*
 * Wraps one C stream with a mode and a last-error code. Each public call sets error_ through fail
 * or succeed, whose bool results callers return directly. switchTo tracks whether the stream was
 * last read or written and inserts the flush or seek the C library needs before the direction
 * changes; seek resets that tracking, since a seek meets the rule by itself.
 */
#include "File/BFile.h"

#include "File/FileOps.h"

namespace Quorix {

BFile::~BFile() {
    close();
}

bool BFile::fail(int error) {
    error_ = error;
    return false;
}

bool BFile::succeed() {
    error_ = NO_ERROR;
    return true;
}

void BFile::switchTo(bool reading) {
    if (reading && lastAccess_ == LastAccess::Writing)
        std::fflush(file_);
    else if (!reading && lastAccess_ == LastAccess::Reading)
        std::fseek(file_, 0, SEEK_CUR);
    lastAccess_ = reading ? LastAccess::Reading : LastAccess::Writing;
}

bool BFile::open(const std::string& path, int mode, bool createExclusive, int permissions) {
    if (file_)
        return fail(ALREADY_OPEN);
    if (mode < READ || mode > READ_WRITE_APPEND)
        return fail(BAD_MODE);
    file_ = FileOps::openStream(path, mode, createExclusive, permissions);
    if (!file_)
        return fail(CANNOT_OPEN);
    mode_ = mode;
    lastAccess_ = LastAccess::None;
    return succeed();
}

bool BFile::close() {
    if (!file_)
        return succeed();
    const bool closed = std::fclose(file_) == 0;
    // file_ is cleared even when fclose fails, so the destructor's close never closes the stream a
    // second time.
    file_ = nullptr;
    return closed ? succeed() : fail(CLOSE_FAILED);
}

std::size_t BFile::read(void* buffer, std::size_t count) {
    if (!file_ || !readable()) {
        fail(file_ ? NOT_READABLE : NOT_OPEN);
        return 0;
    }
    switchTo(true);
    const std::size_t done = std::fread(buffer, 1, count, file_);
    // A short read still returns the bytes it got; error() then tells END_OF_FILE apart from
    // READ_FAILED.
    if (done < count)
        fail(std::ferror(file_) ? READ_FAILED : END_OF_FILE);
    else
        succeed();
    return done;
}

bool BFile::readLine(std::string& line) {
    line.clear();
    if (!file_ || !readable())
        return fail(file_ ? NOT_READABLE : NOT_OPEN);
    switchTo(true);
    bool readAny = false;
    for (int c; (c = std::fgetc(file_)) != EOF;) {
        readAny = true;
        if (c == '\n')
            return succeed();
        if (c != '\r')
            line += static_cast<char>(c);
    }
    if (std::ferror(file_))
        return fail(READ_FAILED);
    // A last line without an LF still succeeds; only a read that finds nothing at the end reports
    // END_OF_FILE.
    return readAny ? succeed() : fail(END_OF_FILE);
}

bool BFile::write(const void* buffer, std::size_t count) {
    if (!file_ || !writable())
        return fail(file_ ? NOT_WRITABLE : NOT_OPEN);
    switchTo(false);
    return std::fwrite(buffer, 1, count, file_) == count ? succeed() : fail(WRITE_FAILED);
}

bool BFile::writeLine(const std::string& line) {
    const std::string withEnd = line + '\n';
    return write(withEnd.data(), withEnd.size());
}

bool BFile::flush() {
    if (!file_)
        return fail(NOT_OPEN);
    return std::fflush(file_) == 0 ? succeed() : fail(FLUSH_FAILED);
}

bool BFile::syncToDisk() {
    if (!flush())
        return false;
    return FileOps::syncStream(file_) ? succeed() : fail(FLUSH_FAILED);
}

bool BFile::truncate(std::int64_t size) {
    return FileOps::truncateStream(file_, size) ? succeed() : fail(WRITE_FAILED);
}

std::int64_t BFile::seek(std::int64_t offset, int origin) {
    static const int origins[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (!file_ || origin < 0 || origin > 2) {
        fail(file_ ? BAD_ORIGIN : NOT_OPEN);
        return -1;
    }
    if (std::fseek(file_, static_cast<long>(offset), origins[origin]) != 0) {
        fail(SEEK_FAILED);
        return -1;
    }
    // A successful seek already counts as the required switch, so either reading or writing may
    // follow it.
    lastAccess_ = LastAccess::None;
    succeed();
    return std::ftell(file_);
}

bool BFile::handOverTo(const std::string& account) {
    return FileOps::handOverStream(file_, account);
}

std::int64_t BFile::position() {
    if (!file_) {
        fail(NOT_OPEN);
        return -1;
    }
    return std::ftell(file_);
}

bool BFile::atEnd() {
    if (!file_ || !readable())
        return true;
    switchTo(true);
    // Peeks one byte and pushes it back, so calling atEnd consumes nothing. A closed or write-only
    // file counts as being at its end.
    const int next = std::fgetc(file_);
    if (next == EOF)
        return true;
    std::ungetc(next, file_);
    return false;
}

} // namespace Quorix
