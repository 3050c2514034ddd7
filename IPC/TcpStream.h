#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace Quorix {

// Asked at least once a second while a network call waits; true ends the wait.
using CancelCheck = std::function<bool()>;

enum class NetResult { Ok, Closed, TimedOut, Cancelled, Failed };

// One TCP connection. Every call is bounded by the time it is given and by the cancel check;
// nothing here raises a signal when the peer has gone.
class TcpStream {
public:
    ~TcpStream();
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;

    // Tries every address the host resolves to, each for at most timeoutMilliseconds. Nothing,
    // with a short reason in error, when none answers.
    static std::unique_ptr<TcpStream> connect(const std::string& host, int port,
                                              int timeoutMilliseconds, const CancelCheck& cancel,
                                              std::string& error);

    NetResult sendAll(const std::string& data, int timeoutMilliseconds, const CancelCheck& cancel);
    // Reads until count bytes are in; Closed when the peer ended first (text holds what came).
    NetResult receiveExactly(std::size_t count, std::string& text, int timeoutMilliseconds,
                             const CancelCheck& cancel);

    // The peer's numeric address and port, as "address:port" ("[address]:port" for IPv6).
    const std::string& peer() const { return peer_; }

private:
    friend class TcpListener;
    TcpStream(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {}

    int fd_;
    std::string peer_;
};

class TcpListener {
public:
    TcpListener() = default;
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // address empty: every local address. port 0: one the system picks (see port()).
    bool listen(const std::string& address, int port, std::string& error);
    int port() const { return port_; }
    // Nothing when no connection came within the time.
    std::unique_ptr<TcpStream> accept(int timeoutMilliseconds);

private:
    int fd_ = -1;
    int port_ = 0;
};

} // namespace Quorix
