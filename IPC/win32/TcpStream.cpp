// Windows half of TcpStream: non-blocking Windows Sockets waited on with WSAPoll in slices of at
// most a second, so that the cancel check is asked in time.
#include "IPC/TcpStream.h"

#include "System/win32/WinSupport.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>

namespace Quorix {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int sliceMilliseconds = 1000;

bool startSockets() {
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

// Socket handles carry 32 significant bits, so the header's int holds one.
SOCKET socketOf(int fd) {
    return static_cast<SOCKET>(static_cast<unsigned>(fd));
}

std::string socketError() {
    return Win::errorText(static_cast<DWORD>(::WSAGetLastError()));
}

std::string numericPeer(const sockaddr* address, socklen_t length) {
    char host[NI_MAXHOST] = "";
    char service[NI_MAXSERV] = "";
    if (::getnameinfo(address, length, host, sizeof host, service, sizeof service,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "?";
    return address->sa_family == AF_INET6 ? "[" + std::string(host) + "]:" + service
                                          : std::string(host) + ":" + service;
}

bool makeNonBlocking(SOCKET socket) {
    u_long on = 1;
    return ::ioctlsocket(socket, FIONBIO, &on) == 0;
}

NetResult waitFor(SOCKET socket, short events, Clock::time_point deadline,
                  const CancelCheck& cancel) {
    for (;;) {
        if (cancel && cancel())
            return NetResult::Cancelled;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return NetResult::TimedOut;
        WSAPOLLFD waiting{socket, events, 0};
        const int ready =
            ::WSAPoll(&waiting, 1, static_cast<int>(std::min<long long>(left, sliceMilliseconds)));
        if (ready < 0)
            return NetResult::Failed;
        if (ready > 0)
            return NetResult::Ok;
    }
}

Clock::time_point deadlineIn(int milliseconds) {
    return Clock::now() + std::chrono::milliseconds(milliseconds);
}

bool wouldBlock() {
    const int error = ::WSAGetLastError();
    return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS;
}

} // namespace

TcpStream::~TcpStream() {
    ::closesocket(socketOf(fd_));
}

std::unique_ptr<TcpStream> TcpStream::connect(const std::string& host, int port,
                                              int timeoutMilliseconds, const CancelCheck& cancel,
                                              std::string& error) {
    if (!startSockets()) {
        error = "Windows Sockets cannot start";
        return nullptr;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int resolved = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (resolved != 0) {
        error = ::gai_strerrorA(resolved);
        return nullptr;
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
    error = "no address";
    for (const addrinfo* address = found; address; address = address->ai_next) {
        // Not inherited by programs this process starts.
        const SOCKET socket =
            ::WSASocketW(address->ai_family, address->ai_socktype, address->ai_protocol, nullptr, 0,
                         WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
        if (socket == INVALID_SOCKET || !makeNonBlocking(socket)) {
            error = socketError();
            if (socket != INVALID_SOCKET)
                ::closesocket(socket);
            continue;
        }
        if (::connect(socket, address->ai_addr, static_cast<int>(address->ai_addrlen)) != 0) {
            if (!wouldBlock()) {
                error = socketError();
                ::closesocket(socket);
                continue;
            }
            const NetResult waited =
                waitFor(socket, POLLWRNORM, deadlineIn(timeoutMilliseconds), cancel);
            int failure = 0;
            int length = sizeof failure;
            if (waited == NetResult::Ok &&
                ::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&failure),
                             &length) != 0)
                failure = ::WSAGetLastError();
            if (waited != NetResult::Ok || failure != 0) {
                error = waited == NetResult::Cancelled  ? "cancelled"
                        : waited == NetResult::TimedOut ? "timed out"
                        : failure ? Win::errorText(static_cast<DWORD>(failure))
                                  : socketError();
                ::closesocket(socket);
                if (waited == NetResult::Cancelled)
                    return nullptr;
                continue;
            }
        }
        return std::unique_ptr<TcpStream>(new TcpStream(
            static_cast<int>(socket),
            numericPeer(address->ai_addr, static_cast<socklen_t>(address->ai_addrlen))));
    }
    return nullptr;
}

NetResult TcpStream::sendAll(const std::string& data, int timeoutMilliseconds,
                             const CancelCheck& cancel) {
    const auto deadline = deadlineIn(timeoutMilliseconds);
    std::size_t sent = 0;
    while (sent < data.size()) {
        const int done =
            ::send(socketOf(fd_), data.data() + sent,
                   static_cast<int>(std::min<std::size_t>(data.size() - sent, 1 << 20)), 0);
        if (done > 0) {
            sent += static_cast<std::size_t>(done);
            continue;
        }
        if (done < 0 && !wouldBlock())
            return NetResult::Failed;
        const NetResult waited = waitFor(socketOf(fd_), POLLWRNORM, deadline, cancel);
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
        const int got = ::recv(socketOf(fd_), buffer,
                               static_cast<int>(std::min(sizeof buffer, count - text.size())), 0);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0)
            return NetResult::Closed;
        if (!wouldBlock())
            return NetResult::Failed;
        const NetResult waited = waitFor(socketOf(fd_), POLLRDNORM, deadline, cancel);
        if (waited != NetResult::Ok)
            return waited;
    }
    return NetResult::Ok;
}

TcpListener::~TcpListener() {
    if (fd_ >= 0)
        ::closesocket(socketOf(fd_));
}

bool TcpListener::listen(const std::string& address, int port, std::string& error) {
    if (!startSockets()) {
        error = "Windows Sockets cannot start";
        return false;
    }
    addrinfo hints{};
    hints.ai_family = address.empty() ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV | AI_NUMERICHOST;
    addrinfo* found = nullptr;
    const int resolved = ::getaddrinfo(address.empty() ? nullptr : address.c_str(),
                                       std::to_string(port).c_str(), &hints, &found);
    if (resolved != 0) {
        error = ::gai_strerrorA(resolved);
        return false;
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
    const SOCKET socket = ::WSASocketW(found->ai_family, SOCK_STREAM, 0, nullptr, 0,
                                       WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET || !makeNonBlocking(socket)) {
        error = socketError();
        if (socket != INVALID_SOCKET)
            ::closesocket(socket);
        return false;
    }
    // No other program may take the port over while it is ours.
    const BOOL on = TRUE;
    const DWORD off = 0;
    ::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                 sizeof on);
    // Every local address means IPv4 clients too.
    if (found->ai_family == AF_INET6 && address.empty())
        ::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off),
                     sizeof off);
    sockaddr_storage bound{};
    int length = sizeof bound;
    if (::bind(socket, found->ai_addr, static_cast<int>(found->ai_addrlen)) != 0 ||
        ::listen(socket, 16) != 0 ||
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        error = socketError();
        ::closesocket(socket);
        return false;
    }
    port_ =
        ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                                          : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
    fd_ = static_cast<int>(socket);
    return true;
}

std::unique_ptr<TcpStream> TcpListener::accept(int timeoutMilliseconds) {
    if (fd_ < 0 ||
        waitFor(socketOf(fd_), POLLRDNORM, deadlineIn(timeoutMilliseconds), {}) != NetResult::Ok)
        return nullptr;
    sockaddr_storage peer{};
    int length = sizeof peer;
    const SOCKET socket = ::accept(socketOf(fd_), reinterpret_cast<sockaddr*>(&peer), &length);
    if (socket == INVALID_SOCKET)
        return nullptr;
    ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
    if (!makeNonBlocking(socket)) {
        ::closesocket(socket);
        return nullptr;
    }
    return std::unique_ptr<TcpStream>(new TcpStream(
        static_cast<int>(socket), numericPeer(reinterpret_cast<const sockaddr*>(&peer), length)));
}

} // namespace Quorix
