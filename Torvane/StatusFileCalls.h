#pragma once

#include "Torvane/StatusFiles.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// The system calls behind lookAtFile and namesInFolder; each platform has its own. Errors are
// errno numbers on both, for the report's strerror.
namespace Quorix::StatusFileCalls {

// A file opened for a look, without following a link at the path and without waiting on a FIFO.
class LookedFile {
public:
    // Describes what was opened (owner, last write, size) in look. Unless it is an open regular
    // file, also sets look's outcome, and its error when the look failed.
    LookedFile(const std::string& path, FileLook& look);
    ~LookedFile();
    LookedFile(const LookedFile&) = delete;
    LookedFile& operator=(const LookedFile&) = delete;

    bool isOpen() const { return open_; }
    // 0, or the error number.
    int seekTo(std::uint64_t offset);
    // The count of bytes read, 0 at the end, or -1 with the error number in error.
    long long readSome(char* buffer, std::size_t size, int& error);

private:
    std::intptr_t handle_ = -1;
    bool open_ = false;
};

// Calls each with every name in the folder but "." and ".."; false with errno set when the
// folder cannot be read.
bool eachName(const std::string& folder, const std::function<void(const std::string&)>& each);

} // namespace Quorix::StatusFileCalls
