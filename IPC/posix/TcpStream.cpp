// POSIX half of TcpStream: non-blocking sockets waited on with poll in slices of at most a
// second, so that the cancel check is asked in time.
#include "IPC/TcpStream.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Quorix {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int sliceMilliseconds = 1000;

std::string numericPeer(const sockaddr* address, socklen_t length) {
    char host[NI_MAXHOST] = "";
    char service[NI_MAXSERV] = "";
    if (::getnameinfo(address, length, host, sizeof host, service, sizeof service,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "?";
    return address->sa_family == AF_INET6 ? "[" + std::string(host) + "]:" + service
                                          : std::string(host) + ":" + service;
}

// Waits for events until the deadline: Ok when they came, else TimedOut, Cancelled or Failed.
NetResult waitFor(int fd, short events, Clock::time_point deadline, const CancelCheck& cancel) {
    for (;;) {
        if (cancel && cancel())
            return NetResult::Cancelled;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return NetResult::TimedOut;
        pollfd waiting{fd, events, 0};
        const int ready =
            ::poll(&waiting, 1, static_cast<int>(std::min<long long>(left, sliceMilliseconds)));
        if (ready < 0 && errno != EINTR)
            return NetResult::Failed;
        if (ready > 0)
            return NetResult::Ok;
    }
}

Clock::time_point deadlineIn(int milliseconds) {
    return Clock::now() + std::chrono::milliseconds(milliseconds);
}

} // namespace

TcpStream::~TcpStream() {
    ::close(fd_);
}

std::unique_ptr<TcpStream> TcpStream::connect(const std::string& host, int port,
                                              int timeoutMilliseconds, const CancelCheck& cancel,
                                              std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int resolved = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (resolved != 0) {
        error = ::gai_strerror(resolved);
        return nullptr;
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
    error = "no address";
    for (const addrinfo* address = found; address; address = address->ai_next) {
        const int fd =
            ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            error = std::strerror(errno);
            continue;
        }
        if (::connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                error = std::strerror(errno);
                ::close(fd);
                continue;
            }
            const NetResult waited = waitFor(fd, POLLOUT, deadlineIn(timeoutMilliseconds), cancel);
            int failure = 0;
            socklen_t length = sizeof failure;
            if (waited == NetResult::Ok &&
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0)
                failure = errno;
            if (waited != NetResult::Ok || failure != 0) {
                error = waited == NetResult::Cancelled  ? "cancelled"
                        : waited == NetResult::TimedOut ? "timed out"
                                                        : std::strerror(failure ? failure : errno);
                ::close(fd);
                if (waited == NetResult::Cancelled)
                    return nullptr;
                continue;
            }
        }
        return std::unique_ptr<TcpStream>(
            new TcpStream(fd, numericPeer(address->ai_addr, address->ai_addrlen)));
    }
    return nullptr;
}

NetResult TcpStream::sendAll(const std::string& data, int timeoutMilliseconds,
                             const CancelCheck& cancel) {
    const auto deadline = deadlineIn(timeoutMilliseconds);
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t done = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (done > 0) {
            sent += static_cast<std::size_t>(done);
            continue;
        }
        if (done < 0 && errno == EINTR)
            continue;
        if (done < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return NetResult::Failed;
        const NetResult waited = waitFor(fd_, POLLOUT, deadline, cancel);
        if (waited != NetResult::Ok)
            return waited;
    }
    return NetResult::Ok;
}

NetResult TcpStream::receiveExactly(std::size_t count, std::string& text, int timeoutMilliseconds,
                                    const CancelCheck& cancel) {
    const auto deadline = deadlineIn(timeoutMilliseconds);
    text.clear();
    char buffer[512];
    while (text.size() < count) {
        const ssize_t got = ::recv(fd_, buffer, std::min(sizeof buffer, count - text.size()), 0);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0)
            return NetResult::Closed;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return NetResult::Failed;
        const NetResult waited = waitFor(fd_, POLLIN, deadline, cancel);
        if (waited != NetResult::Ok)
            return waited;
    }
    return NetResult::Ok;
}

TcpListener::~TcpListener() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool TcpListener::listen(const std::string& address, int port, std::string& error) {
    addrinfo hints{};
    hints.ai_family = address.empty() ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV | AI_NUMERICHOST;
    addrinfo* found = nullptr;
    const int resolved = ::getaddrinfo(address.empty() ? nullptr : address.c_str(),
                                       std::to_string(port).c_str(), &hints, &found);
    if (resolved != 0) {
        error = ::gai_strerror(resolved);
        return false;
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    const int on = 1;
    const int off = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Every local address means IPv4 clients too, whatever the system's default is.
    if (found->ai_family == AF_INET6 && address.empty())
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        error = std::strerror(errno);
        ::close(fd);
        return false;
    }
    port_ =
        ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                                          : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
    fd_ = fd;
    return true;
}

std::unique_ptr<TcpStream> TcpListener::accept(int timeoutMilliseconds) {
    if (fd_ < 0 || waitFor(fd_, POLLIN, deadlineIn(timeoutMilliseconds), {}) != NetResult::Ok)
        return nullptr;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd =
        ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return nullptr;
    return std::unique_ptr<TcpStream>(
        new TcpStream(fd, numericPeer(reinterpret_cast<const sockaddr*>(&peer), length)));
}

} // namespace Quorix
