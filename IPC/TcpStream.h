#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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
    // Appends what has arrived, up to count bytes, without waiting: Ok also when nothing had.
    NetResult receiveAvailable(std::size_t count, std::string& text);

    // The peer's numeric address and port, as "address:port" ("[address]:port" for IPv6).
    const std::string& peer() const { return peer_; }
    // The peer's numeric address alone.
    const std::string& peerAddress() const { return peerAddress_; }
    // For waitReadable.
    int socket() const { return fd_; }

private:
    friend class TcpListener;
    TcpStream(int fd, std::string peerAddress, const std::string& port);

    int fd_;
    std::string peerAddress_;
    std::string peer_;
};

class TcpListener {
public:
    TcpListener() = default;
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // address empty: every local address, IPv6 and IPv4, or IPv4 alone on a system without
    // IPv6 (not when the IPv6 port is taken: that fails). port 0: one the system picks (see
    // port()).
    bool listen(const std::string& address, int port, std::string& error);
    int port() const { return port_; }
    // Nothing when no connection came within the time.
    std::unique_ptr<TcpStream> accept(int timeoutMilliseconds);
    // For waitReadable.
    int socket() const { return fd_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Waits until one of the sockets (of streams or listeners) can be read, or the time has passed;
// the ones that can be read are left in sockets. False when the wait itself failed.
bool waitReadable(std::vector<int>& sockets, int timeoutMilliseconds);

} // namespace Quorix
