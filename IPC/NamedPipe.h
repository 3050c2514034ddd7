#pragma once

#include <memory>
#include <string>

namespace Quorix {

// One request and one reply per connection to a named service. On Linux the pipe is a Unix
// stream socket $QUORIX_RUNTIME_DIR/pipe/NAME; a reply ends when the service closes the
// connection. Every wait is bounded, so a stuck service cannot hold its client.
class PipeConnection {
public:
    ~PipeConnection();
    PipeConnection(const PipeConnection&) = delete;
    PipeConnection& operator=(const PipeConnection&) = delete;

    // Nothing when the service is not there; error tells the system's error number.
    static std::unique_ptr<PipeConnection> connect(const std::string& name, int& error);

    // Writes all of the text; false with the error number when that fails.
    bool write(const std::string& text, int& error);
    // Reads up to maxBytes waiting at most timeoutMilliseconds; an empty text at the end.
    bool read(std::string& text, std::size_t maxBytes, int timeoutMilliseconds, int& error);

private:
    friend class PipeListener;
    explicit PipeConnection(int fd) : fd_(fd) {}
    int fd_;
};

// The service's end: accepts one connection at a time.
class PipeListener {
public:
    // Replaces a socket file left by a listener that died; fails when one is alive.
    explicit PipeListener(const std::string& name);
    ~PipeListener();
    PipeListener(const PipeListener&) = delete;
    PipeListener& operator=(const PipeListener&) = delete;

    bool ready() const { return fd_ >= 0; }
    const std::string& error() const { return error_; }
    // The next connection, or nothing when none came within the time.
    std::unique_ptr<PipeConnection> accept(int timeoutMilliseconds);

private:
    int fd_ = -1;
    std::string path_;
    std::string error_;
};

} // namespace Quorix
