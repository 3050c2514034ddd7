/*
 * Builds TCP connections and listeners on the SocketCalls layer, with every wait bounded by time
 * and by a cancel check. Each blocking step is a non-blocking call followed by waitFor. waitFor
 * polls in slices of at most a second until the socket is ready, and it asks the cancel check
 * between slices. One deadline is set when a send or receive call starts. connect tries each
 * resolved address in turn, and listen binds the first address whose socket opens; both wrap the
 * socket in a TcpStream, whose peer text comes from numericParts. Streams and listeners own their
 * sockets and close them when destroyed.
 */
#include "IPC/TcpStream.h"

#include "IPC/SocketCalls.h"

#include <algorithm>
#include <chrono>

namespace Quorix {

namespace {

using Clock = std::chrono::steady_clock;
// The cancel check is asked at least this often.
constexpr int sliceMilliseconds = 1000;

// When the address cannot be turned into numbers, both parts become "?", so the stream's peer
// reads "?:?".
void numericParts(const SocketCalls::Address& address, std::string& host, std::string& port) {
    if (SocketCalls::numericName(address, host, port))
        return;
    host.assign(1, '?');
    port.assign(1, '?');
}

// Waits until the socket is ready or the deadline: Ok when it is, else TimedOut, Cancelled or
// Failed.
NetResult waitFor(int socket, SocketCalls::Ready ready, Clock::time_point deadline,
                  const CancelCheck& cancel) {
    // Each pass polls for at most sliceMilliseconds, then loops back to the cancel check. With
    // 2500 ms left it polls 1000, 1000 and 500, then takes one last look at 0 before TimedOut.
    for (;;) {
        if (cancel && cancel())
            return NetResult::Cancelled;
        // A time already up still gets one look, so that a wait of 0 takes what is ready.
        const auto left = std::max<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count(),
            0);
        const int waited = SocketCalls::poll(
            socket, ready, static_cast<int>(std::min<long long>(left, sliceMilliseconds)));
        if (waited < 0)
            return NetResult::Failed;
        if (waited > 0)
            return NetResult::Ok;
        // A poll cut short by a signal also gives 0; it ends the wait only when the time was
        // already up as the poll began.
        if (left == 0)
            return NetResult::TimedOut;
    }
}

Clock::time_point deadlineIn(int milliseconds) {
    return Clock::now() + std::chrono::milliseconds(milliseconds);
}

// Connects the socket to the address within the time: empty when it is connected, else the
// reason.
std::string connectWithin(int socket, const SocketCalls::Address& address, int timeoutMilliseconds,
                          const CancelCheck& cancel, NetResult& waited) {
    // Stays Ok unless the wait runs, so the caller sees Cancelled only when the cancel check ended
    // the wait.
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
        // Writable only means the attempt has finished; connectFailure tells whether it succeeded.
        return SocketCalls::connectFailure(socket);
    case NetResult::Cancelled:
        return "cancelled";
    case NetResult::TimedOut:
        return "timed out";
    default:
        // Failed here means the poll itself failed, so its system text is the reason.
        return SocketCalls::lastError();
    }
}

} // namespace

// peer_ is built from peerAddress_ after the move, which works because the fields are declared in
// that order. An address with a colon is IPv6 and gets brackets: "::1" and "80" give "[::1]:80".
TcpStream::TcpStream(int fd, std::string peerAddress, const std::string& port)
    : fd_(fd), peerAddress_(std::move(peerAddress)),
      peer_(peerAddress_.find(':') != std::string::npos ? "[" + peerAddress_ + "]:" + port
                                                        : peerAddress_ + ":" + port) {}

TcpStream::~TcpStream() {
    SocketCalls::close(fd_);
}

std::unique_ptr<TcpStream> TcpStream::connect(const std::string& host, int port,
                                              int timeoutMilliseconds, const CancelCheck& cancel,
                                              std::string& error) {
    std::vector<SocketCalls::Address> addresses;
    if (!SocketCalls::start(error) || !SocketCalls::resolve(host, port, false, addresses, error))
        return nullptr;
    // Stays as the reason only if the resolver gave no address; otherwise each failure overwrites
    // it, so the last address's reason comes back.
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
        if (failure.empty()) {
            std::string peerHost;
            std::string peerPort;
            numericParts(address, peerHost, peerPort);
            return std::unique_ptr<TcpStream>(new TcpStream(socket, peerHost, peerPort));
        }
        error = failure;
        SocketCalls::close(socket);
        // A cancel ends the whole attempt, while a time-out or a refusal moves on to the next
        // address, which gets a fresh timeoutMilliseconds.
        if (waited == NetResult::Cancelled)
            return nullptr;
    }
    return nullptr;
}

NetResult TcpStream::sendAll(const std::string& data, int timeoutMilliseconds,
                             const CancelCheck& cancel) {
    // One deadline covers the whole call, so each wait for room gets only what is left, not a new
    // timeout.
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
        // After waiting, the send is tried again from the same offset.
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
        // The peer closed before count bytes came; text keeps what arrived.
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

// Unlike receiveExactly it does not clear text. A close is reported as Closed even after some
// bytes were appended.
NetResult TcpStream::receiveAvailable(std::size_t count, std::string& text) {
    char buffer[512];
    while (count > 0) {
        const long long got = SocketCalls::receive(fd_, buffer, std::min(sizeof buffer, count));
        if (got == 0)
            return NetResult::Closed;
        if (got == SocketCalls::failed)
            return NetResult::Failed;
        if (got == SocketCalls::wouldBlock)
            return NetResult::Ok;
        text.append(buffer, static_cast<std::size_t>(got));
        count -= static_cast<std::size_t>(got);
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
    // For every local address the IPv6 one takes IPv4 clients too, whatever the system's
    // default is; only a system without IPv6, where its socket cannot even be made, gets the
    // IPv4 one. A taken port ends it: IPv4 alone would leave IPv6 clients to whoever holds it.
    for (const SocketCalls::Address& candidate : addresses) {
        const int socket = SocketCalls::open(candidate);
        if (socket == SocketCalls::noSocket) {
            error = SocketCalls::lastError();
            continue;
        }
        // Only the empty address asks for dual stack. port_ gets the port actually bound, so port
        // 0 yields the system's choice.
        if (SocketCalls::listen(socket, candidate, address.empty(), port_, error)) {
            fd_ = socket;
            return true;
        }
        SocketCalls::close(socket);
        // Any listen failure stops here with its reason and leaves fd_ at -1, without trying later
        // addresses.
        return false;
    }
    return false;
}

std::unique_ptr<TcpStream> TcpListener::accept(int timeoutMilliseconds) {
    // No cancel check is passed, so only the time bounds this wait.
    if (fd_ < 0 || waitFor(fd_, SocketCalls::Ready::Read, deadlineIn(timeoutMilliseconds), {}) !=
                       NetResult::Ok)
        return nullptr;
    SocketCalls::Address peer;
    const int socket = SocketCalls::accept(fd_, peer);
    // accept can still find no connection after the poll; the caller then gets nothing, as for a
    // time-out.
    if (socket == SocketCalls::noSocket)
        return nullptr;
    std::string peerHost;
    std::string peerPort;
    numericParts(peer, peerHost, peerPort);
    return std::unique_ptr<TcpStream>(new TcpStream(socket, peerHost, peerPort));
}

bool waitReadable(std::vector<int>& sockets, int timeoutMilliseconds) {
    // A result of 0, with no socket ready and an emptied list, still counts as success; only -1
    // gives false.
    return SocketCalls::pollReadable(sockets, timeoutMilliseconds) >= 0;
}

} // namespace Quorix
