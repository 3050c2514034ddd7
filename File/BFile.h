#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace Quorix {

// A buffered file of bytes. No mode converts line ends; a line read ends at LF and loses every
// CR, a line written gets one LF. Writing never follows a symbolic link at the path.
class BFile {
public:
    enum Mode {
        READ = 1,
        WRITE = 2,  // emptied
        APPEND = 3, // write at the end
        READ_WRITE = 4,
        READ_WRITE_EMPTY = 5,
        READ_WRITE_APPEND = 6,
    };

    // The number of the last error; 0 after an operation that succeeded.
    enum Error {
        NO_ERROR = 0,
        NOT_OPEN = 1,
        ALREADY_OPEN = 2,
        BAD_MODE = 3,
        CANNOT_OPEN = 4,
        BAD_ORIGIN = 5,
        NOT_READABLE = 6,
        READ_FAILED = 7,
        NOT_WRITABLE = 8,
        WRITE_FAILED = 9,
        END_OF_FILE = 10,
        FLUSH_FAILED = 11,
        SEEK_FAILED = 12,
        CLOSE_FAILED = 13,
    };

    BFile() = default;
    ~BFile();
    BFile(const BFile&) = delete;
    BFile& operator=(const BFile&) = delete;

    // createExclusive: the file must not exist yet and is made by this call (for files in
    // folders that other accounts can write).
    // A file the call creates gets the permissions (narrowed by the umask).
    bool open(const std::string& path, int mode, bool createExclusive = false,
              int permissions = 0666);
    bool close();
    bool isOpen() const { return file_ != nullptr; }

    std::size_t read(void* buffer, std::size_t count);
    // False at the end of the file with nothing read, or on a read failure.
    bool readLine(std::string& line);
    bool write(const void* buffer, std::size_t count);
    bool writeLine(const std::string& line);
    bool flush();
    // Flushes and asks the system to put the data on the disk.
    bool syncToDisk();
    bool truncate(std::int64_t size);
    // origin 0 begin, 1 current, 2 end; returns the new position or -1.
    std::int64_t seek(std::int64_t offset, int origin);
    // Gives the open file to the account, readable and writable by it alone.
    bool handOverTo(const std::string& account);
    std::int64_t position();
    bool atEnd();

    int error() const { return error_; }
    int mode() const { return mode_; }

private:
    bool readable() const { return mode_ == READ || mode_ >= READ_WRITE; }
    bool writable() const { return mode_ != READ; }
    bool fail(int error);
    bool succeed();
    // C streams need a flush or seek between writing and reading in either order.
    void switchTo(bool reading);

    std::FILE* file_ = nullptr;
    enum class LastAccess { None, Reading, Writing } lastAccess_ = LastAccess::None;
    int mode_ = 0;
    int error_ = NO_ERROR;
};

} // namespace Quorix
