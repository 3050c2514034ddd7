/*
 * Abstract file interface whose implementations move data as raw buffers, exact-length strings or
 * lines, and report position and end of file. Errors are signalled by exceptions rather than by
 * return values.
 */
#pragma once

#include <cstdint>
#include <string>

namespace Quorix {

// The file interface of the system. Failures raise FileException.
class FileBase {
public:
    virtual ~FileBase() = default;
    virtual void open(int flags) = 0;
    virtual void close() = 0;
    virtual void abort() = 0;
    virtual bool readExact(std::string& data, std::size_t count) = 0;
    virtual std::size_t read(void* buffer, std::size_t count) = 0;
    virtual void writeExact(const std::string& data) = 0;
    virtual void write(const void* buffer, std::size_t count) = 0;
    virtual std::string readLine() = 0;
    virtual void writeLine(const std::string& line) = 0;
    virtual void flush() = 0;
    virtual std::int64_t seek(std::int64_t offset, int origin) = 0;
    virtual std::int64_t position() const = 0;
    virtual bool atEnd() = 0;
};

} // namespace Quorix
