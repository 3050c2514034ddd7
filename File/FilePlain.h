#pragma once

#include "File/BFile.h"
#include "File/FileBase.h"
#include "File/LockFile.h"
#include "Time/TimeSpan.h"

#include <memory>
#include <string>

namespace Quorix {

// The system's file. A writer holds the lock file TARGET.lock from open to close and, unless
// told to write the target directly, writes a ".tmp" copy that replaces the target on close: a
// reader, a crash or a power cut sees the old content or the new, never a torn file.
class FilePlain : public FileBase {
public:
    enum Flags {
        READ = 0x01,
        WRITE = 0x02,
        EMPTY = 0x04,
        RESERVED = 0x08,
        APPEND = 0x10,
        DIRECT = 0x20,  // write the target itself, no ".tmp" copy
        NO_LOCK = 0x40, // no lock file
    };

    FilePlain();
    explicit FilePlain(const std::string& path);
    ~FilePlain() override;

    // A non-zero span replaces the 30 (or 15) seconds for which writers take the lock file.
    static void setDefaultLockDuration(const TimeSpan& duration);

    void setPath(const std::string& path);
    const std::string& path() const { return path_; }
    bool isOpen() const { return !closed_; }

    void open(int flags) override;
    // Commits what was written: the ".tmp" copy replaces the target, then the lock goes.
    void close() override;
    // Closes without committing: the target keeps its previous content.
    void abort() override;
    bool readExact(std::string& data, std::size_t count) override;
    std::size_t read(void* buffer, std::size_t count) override;
    void writeExact(const std::string& data) override;
    void write(const void* buffer, std::size_t count) override;
    std::string readLine() override;
    void writeLine(const std::string& line) override;
    void flush() override;
    std::int64_t seek(std::int64_t offset, int origin) override;
    std::int64_t position() const override { return position_; }
    bool atEnd() override;

private:
    static void checkFlags(int flags);
    static int modeOfFlags(int flags);
    void takeLock(int flags);
    void makeTemporaryCopy();
    void releaseLock();
    void discardTemporary();
    void replaceTarget();
    void requireWritable() const;
    void requireReadable() const;
    void releaseLockQuietly();
    std::string writeFailureText() const;
    TimeSpan lockSpan() const;

    std::string path_;
    std::string temporaryPath_;
    int flags_ = 0;
    bool closed_ = true;
    bool throughTemporary_ = false;
    bool targetExistedBefore_ = false;
    TimeSpan lockDuration_;
    std::unique_ptr<LockFile> lock_;
    BFile file_;
    std::int64_t position_ = 0;
};

} // namespace Quorix
