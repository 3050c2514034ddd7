// POSIX half of TcpStream: non-blocking sockets waited on with poll.
#include "IPC/SocketCalls.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Quorix::SocketCalls {

namespace {

// The blob must hold any address that getaddrinfo or accept returns, and be aligned well enough to
// be read through the sockaddr pointers that socketAddress hands out.
static_assert(sizeof(sockaddr_storage) <= sizeof Address::bytes &&
              alignof(sockaddr_storage) <= alignof(Address));

const sockaddr* socketAddress(const Address& address) {
    return reinterpret_cast<const sockaddr*>(address.bytes);
}

// Copies exactly length bytes. Accept is given the size of sockaddr_storage, so the static_assert
// above keeps that copy inside bytes.
Address addressOf(const sockaddr* from, socklen_t length) {
    Address address;
    address.family = from->sa_family;
    address.length = length;
    std::memcpy(address.bytes, from, length);
    return address;
}

} // namespace

// POSIX sockets need no library start-up, so this always succeeds and never sets the reason.
bool start(std::string&) {
    return true;
}

// Reads errno, so it must be called before any other call that could change it.
std::string lastError() {
    return std::strerror(errno);
}

// Results are appended to found; what it already holds stays.
bool resolve(const std::string& host, int port, bool passive, std::vector<Address>& found,
             std::string& reason) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // A passive lookup accepts only a numeric host, so a listening address never goes through name
    // resolution; the port is always decimal text, hence AI_NUMERICSERV in both cases.
    hints.ai_flags = passive ? AI_PASSIVE | AI_NUMERICSERV | AI_NUMERICHOST : AI_NUMERICSERV;
    addrinfo* first = nullptr;
    // A passive lookup with an empty host passes null, so AI_PASSIVE yields each family's wildcard
    // address.
    const int resolved = ::getaddrinfo(passive && host.empty() ? nullptr : host.c_str(),
                                       std::to_string(port).c_str(), &hints, &first);
    if (resolved != 0) {
        reason = ::gai_strerror(resolved);
        return false;
    }
    for (const addrinfo* entry = first; entry; entry = entry->ai_next)
        found.push_back(addressOf(entry->ai_addr, entry->ai_addrlen));
    ::freeaddrinfo(first);
    if (passive && host.empty())
        std::stable_partition(found.begin(), found.end(),
                              [](const Address& address) { return address.family == AF_INET6; });
    return true;
}

// Non-blocking sockets make connect, send, receive and accept report Pending or wouldBlock instead
// of waiting; close-on-exec keeps them out of child processes.
int open(const Address& address) {
    const int fd = ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    return fd < 0 ? noSocket : fd;
}

void close(int socket) {
    ::close(socket);
}

Connect startConnect(int socket, const Address& address) {
    if (::connect(socket, socketAddress(address), static_cast<socklen_t>(address.length)) == 0)
        return Connect::Done;
    // EINPROGRESS is the usual answer of a non-blocking connect; the caller then waits for
    // writability and asks connectFailure for the outcome.
    return errno == EINPROGRESS ? Connect::Pending : Connect::Failed;
}

std::string connectFailure(int socket) {
    int failure = 0;
    socklen_t length = sizeof failure;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &failure, &length) != 0)
        failure = errno;
    // An empty text means the pending connect succeeded.
    return failure == 0 ? std::string() : std::strerror(failure);
}

int pollReadable(std::vector<int>& sockets, int milliseconds) {
    std::vector<pollfd> waiting;
    for (const int socket : sockets)
        waiting.push_back({socket, POLLIN, 0});
    // A signal interruption counts as zero ready; any other failure gives -1 with the list
    // emptied.
    const int result = ::poll(waiting.data(), waiting.size(), milliseconds);
    sockets.clear();
    if (result < 0)
        return errno == EINTR ? 0 : -1;
    for (const pollfd& entry : waiting)
        if (entry.revents != 0)
            sockets.push_back(entry.fd);
    return static_cast<int>(sockets.size());
}

int poll(int socket, Ready ready, int milliseconds) {
    pollfd waiting{socket, static_cast<short>(ready == Ready::Read ? POLLIN : POLLOUT), 0};
    const int result = ::poll(&waiting, 1, milliseconds);
    if (result < 0)
        return errno == EINTR ? 0 : -1;
    // Returns 1 when any event came back, 0 on time-out or signal, -1 on failure.
    return result > 0 ? 1 : 0;
}

long long send(int socket, const char* data, std::size_t size) {
    for (;;) {
        // MSG_NOSIGNAL turns a send to a closed peer into a failure instead of a SIGPIPE; fewer
        // bytes than size may go, and the caller sends the rest.
        const ssize_t done = ::send(socket, data, size, MSG_NOSIGNAL);
        if (done >= 0)
            return done;
        if (errno != EINTR)
            return errno == EAGAIN || errno == EWOULDBLOCK ? wouldBlock : failed;
    }
}

long long receive(int socket, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::recv(socket, buffer, size, 0);
        // Zero means the peer closed its end in order.
        if (got >= 0)
            return got;
        if (errno != EINTR)
            return errno == EAGAIN || errno == EWOULDBLOCK ? wouldBlock : failed;
    }
}

bool listen(int socket, const Address& address, bool dualStack, int& port, std::string& reason) {
    const int on = 1;
    const int off = 0;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (address.family == AF_INET6 && dualStack)
        ::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    // getsockname reports the port actually bound, which is the system's choice when port 0 was
    // asked for.
    if (::bind(socket, socketAddress(address), static_cast<socklen_t>(address.length)) != 0 ||
        ::listen(socket, SOMAXCONN) != 0 ||
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    port =
        ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                                          : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
    return true;
}

int accept(int listener, Address& peer) {
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    // accept4 sets both flags as the socket is made, so it matches the sockets from open.
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &length,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return noSocket;
    peer = addressOf(reinterpret_cast<const sockaddr*>(&from), length);
    return fd;
}

bool numericName(const Address& address, std::string& host, std::string& port) {
    char hostText[NI_MAXHOST] = "";
    char portText[NI_MAXSERV] = "";
    if (::getnameinfo(socketAddress(address), static_cast<socklen_t>(address.length), hostText,
                      sizeof hostText, portText, sizeof portText,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return false;
    host = hostText;
    port = portText;
    return true;
}

} // namespace Quorix::SocketCalls
