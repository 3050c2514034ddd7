#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace Quorix {

// One request and one reply per connection to a named service. On Linux the pipe is a Unix
// stream socket in the system's pipe folder, which only root may write; a reply ends when the
// service closes the connection. Every wait is bounded, so a stuck service cannot hold its
// client, and a client talks only to a service run by root (or by its own account).
// On Windows it is the named pipe \\.\pipe\NAME: only SYSTEM, the Administrators and the
// service's account may connect, the client checks the account of the server's process
// (SYSTEM, an Administrator or its own), and the error numbers are the system's (GetLastError):
// WAIT_TIMEOUT for a time-out, ERROR_MORE_DATA for a reply that is too long.
class PipeConnection {
public:
    ~PipeConnection();
    PipeConnection(const PipeConnection&) = delete;
    PipeConnection& operator=(const PipeConnection&) = delete;

    // Nothing when the service is not there, its name is no socket (a link, say) or it runs
    // under another account; error tells the system's error number. Everything done on the
    // connection ends within the time given.
    static std::unique_ptr<PipeConnection> connect(const std::string& name, int& error,
                                                   int timeoutMilliseconds);

    // Writes all of the text; false with the error number when that fails.
    bool write(const std::string& text, int& error);
    // Reads up to maxBytes waiting at most timeoutMilliseconds; an empty text at the end.
    bool read(std::string& text, std::size_t maxBytes, int timeoutMilliseconds, int& error);
    // Reads until the service closes the connection; false (EMSGSIZE) when more than maxBytes
    // come, or (ETIMEDOUT) when the connection's time is up first.
    bool readToEnd(std::string& text, std::size_t maxBytes, int& error);

private:
    friend class PipeListener;
    explicit PipeConnection(int fd) : fd_(fd) {}
    int millisecondsLeft(int fallback) const;

    // The system's error number for a reply that is too long.
    static const int replyTooLong;

    int fd_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// The service's end: accepts one connection at a time.
class PipeListener {
public:
    // Replaces whatever has the name (a socket file left by a listener that died, say); fails
    // when a listener is alive.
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
