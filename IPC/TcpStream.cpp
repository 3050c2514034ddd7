#include "IPC/TcpStream.h"

#include "IPC/SocketCalls.h"

#include <algorithm>
#include <chrono>

namespace Quorix {

namespace {

using Clock = std::chrono::steady_clock;
// The cancel check is asked at least this often.
constexpr int sliceMilliseconds = 1000;

std::string peerOf(const SocketCalls::Address& address) {
    std::string host;
    std::string port;
    if (!SocketCalls::numericName(address, host, port))
        return "?";
    return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

// Waits until the socket is ready or the deadline: Ok when it is, else TimedOut, Cancelled or
// Failed.
NetResult waitFor(int socket, SocketCalls::Ready ready, Clock::time_point deadline,
                  const CancelCheck& cancel) {
    for (;;) {
        if (cancel && cancel())
            return NetResult::Cancelled;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return NetResult::TimedOut;
        const int waited = SocketCalls::poll(
            socket, ready, static_cast<int>(std::min<long long>(left, sliceMilliseconds)));
        if (waited < 0)
            return NetResult::Failed;
        if (waited > 0)
            return NetResult::Ok;
    }
}

Clock::time_point deadlineIn(int milliseconds) {
    return Clock::now() + std::chrono::milliseconds(milliseconds);
}

// Connects the socket to the address within the time: empty when it is connected, else the
// reason.
std::string connectWithin(int socket, const SocketCalls::Address& address, int timeoutMilliseconds,
                          const CancelCheck& cancel, NetResult& waited) {
    waited = NetResult::Ok;
    switch (SocketCalls::startConnect(socket, address)) {
    case SocketCalls::Connect::Done:
        return {};
    case SocketCalls::Connect::Failed:
        return SocketCalls::lastError();
    case SocketCalls::Connect::Pending:
        break;
    }
    waited = waitFor(socket, SocketCalls::Ready::Write, deadlineIn(timeoutMilliseconds), cancel);
    switch (waited) {
    case NetResult::Ok:
        return SocketCalls::connectFailure(socket);
    case NetResult::Cancelled:
        return "cancelled";
    case NetResult::TimedOut:
        return "timed out";
    default:
        return SocketCalls::lastError();
    }
}

} // namespace

TcpStream::~TcpStream() {
    SocketCalls::close(fd_);
}

std::unique_ptr<TcpStream> TcpStream::connect(const std::string& host, int port,
                                              int timeoutMilliseconds, const CancelCheck& cancel,
                                              std::string& error) {
    std::vector<SocketCalls::Address> addresses;
    if (!SocketCalls::start(error) || !SocketCalls::resolve(host, port, false, addresses, error))
        return nullptr;
    error = "no address";
    for (const SocketCalls::Address& address : addresses) {
        const int socket = SocketCalls::open(address);
        if (socket == SocketCalls::noSocket) {
            error = SocketCalls::lastError();
            continue;
        }
        NetResult waited = NetResult::Ok;
        const std::string failure =
            connectWithin(socket, address, timeoutMilliseconds, cancel, waited);
        if (failure.empty())
            return std::unique_ptr<TcpStream>(new TcpStream(socket, peerOf(address)));
        error = failure;
        SocketCalls::close(socket);
        if (waited == NetResult::Cancelled)
            return nullptr;
    }
    return nullptr;
}

NetResult TcpStream::sendAll(const std::string& data, int timeoutMilliseconds,
                             const CancelCheck& cancel) {
    const auto deadline = deadlineIn(timeoutMilliseconds);
    std::size_t sent = 0;
    while (sent < data.size()) {
        const long long done = SocketCalls::send(fd_, data.data() + sent, data.size() - sent);
        if (done > 0) {
            sent += static_cast<std::size_t>(done);
            continue;
        }
        if (done == SocketCalls::failed)
            return NetResult::Failed;
        const NetResult waited = waitFor(fd_, SocketCalls::Ready::Write, deadline, cancel);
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
        const long long got =
            SocketCalls::receive(fd_, buffer, std::min(sizeof buffer, count - text.size()));
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0)
            return NetResult::Closed;
        if (got == SocketCalls::failed)
            return NetResult::Failed;
        const NetResult waited = waitFor(fd_, SocketCalls::Ready::Read, deadline, cancel);
        if (waited != NetResult::Ok)
            return waited;
    }
    return NetResult::Ok;
}

TcpListener::~TcpListener() {
    if (fd_ >= 0)
        SocketCalls::close(fd_);
}

bool TcpListener::listen(const std::string& address, int port, std::string& error) {
    std::vector<SocketCalls::Address> addresses;
    if (!SocketCalls::start(error) || !SocketCalls::resolve(address, port, true, addresses, error))
        return false;
    const SocketCalls::Address& first = addresses.front();
    const int socket = SocketCalls::open(first);
    if (socket == SocketCalls::noSocket) {
        error = SocketCalls::lastError();
        return false;
    }
    // Every local address means IPv4 clients too, whatever the system's default is.
    if (!SocketCalls::listen(socket, first, address.empty(), port_, error)) {
        SocketCalls::close(socket);
        return false;
    }
    fd_ = socket;
    return true;
}

std::unique_ptr<TcpStream> TcpListener::accept(int timeoutMilliseconds) {
    if (fd_ < 0 || waitFor(fd_, SocketCalls::Ready::Read, deadlineIn(timeoutMilliseconds), {}) !=
                       NetResult::Ok)
        return nullptr;
    SocketCalls::Address peer;
    const int socket = SocketCalls::accept(fd_, peer);
    if (socket == SocketCalls::noSocket)
        return nullptr;
    return std::unique_ptr<TcpStream>(new TcpStream(socket, peerOf(peer)));
}

} // namespace Quorix
