// Windows half of TcpStream: non-blocking Windows Sockets waited on with WSAPoll.
#include "IPC/SocketCalls.h"

#include "System/win32/WinSupport.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>

namespace Quorix::SocketCalls {

namespace {

// Same rule as on POSIX: bytes must hold and align any address that getaddrinfo or accept returns.
static_assert(sizeof(sockaddr_storage) <= sizeof Address::bytes &&
              alignof(sockaddr_storage) <= alignof(Address));

// Socket handles carry 32 significant bits, so the header's int holds one.
SOCKET socketOf(int fd) {
    // Going through unsigned turns an int that holds a value above INT_MAX, stored as negative,
    // back into the same 32 bits rather than sign-extending them.
    return static_cast<SOCKET>(static_cast<unsigned>(fd));
}

const sockaddr* socketAddress(const Address& address) {
    return reinterpret_cast<const sockaddr*>(address.bytes);
}

// Windows gives ai_addrlen as size_t, hence the wider length here.
Address addressOf(const sockaddr* from, std::size_t length) {
    Address address;
    address.family = from->sa_family;
    address.length = length;
    std::memcpy(address.bytes, from, length);
    return address;
}

bool wouldBlockNow() {
    const int error = ::WSAGetLastError();
    // Both codes count as "not yet", so they become Pending or wouldBlock rather than failures.
    return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS;
}

// Closes a socket that could not be set up, keeping the error that stopped it for lastError.
void discard(SOCKET socket) {
    const int error = ::WSAGetLastError();
    ::closesocket(socket);
    ::WSASetLastError(error);
}

// Windows has no creation flag for non-blocking mode, so FIONBIO sets it afterwards.
bool makeNonBlocking(SOCKET socket) {
    u_long on = 1;
    return ::ioctlsocket(socket, FIONBIO, &on) == 0;
}

} // namespace

bool start(std::string& reason) {
    // The static initializer runs WSAStartup once per process, and thread-safely; every later call
    // returns the cached result.
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started)
        reason = "Windows Sockets cannot start";
    return started;
}

// Reads the calling thread's socket error, which discard keeps intact.
std::string lastError() {
    return Win::errorText(static_cast<DWORD>(::WSAGetLastError()));
}

bool resolve(const std::string& host, int port, bool passive, std::vector<Address>& found,
             std::string& reason) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // A passive lookup takes only a numeric host; the port is always decimal text.
    hints.ai_flags = passive ? AI_PASSIVE | AI_NUMERICSERV | AI_NUMERICHOST : AI_NUMERICSERV;
    addrinfo* first = nullptr;
    const int resolved = ::getaddrinfo(passive && host.empty() ? nullptr : host.c_str(),
                                       std::to_string(port).c_str(), &hints, &first);
    if (resolved != 0) {
        reason = ::gai_strerrorA(resolved);
        return false;
    }
    for (const addrinfo* entry = first; entry; entry = entry->ai_next)
        found.push_back(addressOf(entry->ai_addr, entry->ai_addrlen));
    ::freeaddrinfo(first);
    // As on POSIX, the IPv6 wildcard comes first when the host is empty.
    if (passive && host.empty())
        std::stable_partition(found.begin(), found.end(),
                              [](const Address& address) { return address.family == AF_INET6; });
    return true;
}

int open(const Address& address) {
    // WSA_FLAG_NO_HANDLE_INHERIT keeps the socket out of child processes.
    const SOCKET socket = ::WSASocketW(address.family, SOCK_STREAM, 0, nullptr, 0,
                                       WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET)
        return noSocket;
    // When non-blocking mode cannot be set, the socket is closed and noSocket returned, and
    // lastError still reports why.
    if (!makeNonBlocking(socket)) {
        discard(socket);
        return noSocket;
    }
    return static_cast<int>(socket);
}

void close(int socket) {
    ::closesocket(socketOf(socket));
}

Connect startConnect(int socket, const Address& address) {
    if (::connect(socketOf(socket), socketAddress(address), static_cast<int>(address.length)) == 0)
        return Connect::Done;
    // A non-blocking connect reports WSAEWOULDBLOCK, which maps to Pending; the caller polls for
    // writability and then reads connectFailure.
    return wouldBlockNow() ? Connect::Pending : Connect::Failed;
}

std::string connectFailure(int socket) {
    int failure = 0;
    int length = sizeof failure;
    if (::getsockopt(socketOf(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&failure),
                     &length) != 0)
        failure = ::WSAGetLastError();
    // Empty means success; otherwise the system's text for the socket's pending error.
    return failure == 0 ? std::string() : Win::errorText(static_cast<DWORD>(failure));
}

int pollReadable(std::vector<int>& sockets, int milliseconds) {
    std::vector<WSAPOLLFD> waiting;
    for (const int socket : sockets)
        waiting.push_back({socketOf(socket), POLLRDNORM, 0});
    // Windows has no signal interruption, so any failure is -1 and the list is left empty.
    const int result = ::WSAPoll(waiting.data(), static_cast<ULONG>(waiting.size()), milliseconds);
    sockets.clear();
    if (result < 0)
        return -1;
    // An error or hang-up event also counts as ready.
    for (const WSAPOLLFD& entry : waiting)
        if (entry.revents != 0)
            sockets.push_back(static_cast<int>(entry.fd));
    return static_cast<int>(sockets.size());
}

int poll(int socket, Ready ready, int milliseconds) {
    // POLLRDNORM and POLLWRNORM are the normal-data events that WSAPoll accepts.
    WSAPOLLFD waiting{socketOf(socket),
                      static_cast<short>(ready == Ready::Read ? POLLRDNORM : POLLWRNORM), 0};
    const int result = ::WSAPoll(&waiting, 1, milliseconds);
    if (result < 0)
        return -1;
    return result > 0 ? 1 : 0;
}

long long send(int socket, const char* data, std::size_t size) {
    // The length goes as an int, so at most 1 << 20 bytes (1 MiB) go per call: a 3 MiB buffer
    // takes at least three calls, each returning its count. No flag is needed, since Windows
    // raises no signal for a closed peer.
    const int done =
        ::send(socketOf(socket), data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
    if (done >= 0)
        return done;
    return wouldBlockNow() ? wouldBlock : failed;
}

long long receive(int socket, char* buffer, std::size_t size) {
    // The same 1 MiB cap applies, so the caller loops for larger reads; zero means the peer closed
    // its end.
    const int got =
        ::recv(socketOf(socket), buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
    if (got >= 0)
        return got;
    return wouldBlockNow() ? wouldBlock : failed;
}

bool listen(int socket, const Address& address, bool dualStack, int& port, std::string& reason) {
    const SOCKET listener = socketOf(socket);
    // No other program may take the port over while it is ours.
    const BOOL on = TRUE;
    const DWORD off = 0;
    ::setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                 sizeof on);
    // Clearing IPV6_V6ONLY lets the IPv6 socket take IPv4 clients as mapped addresses as well.
    if (address.family == AF_INET6 && dualStack)
        ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off),
                     sizeof off);
    sockaddr_storage bound{};
    int length = sizeof bound;
    // getsockname gives the port actually bound, which is the system's pick when port 0 was
    // requested.
    if (::bind(listener, socketAddress(address), static_cast<int>(address.length)) != 0 ||
        ::listen(listener, SOMAXCONN) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        reason = lastError();
        return false;
    }
    port =
        ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                                          : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
    return true;
}

int accept(int listener, Address& peer) {
    sockaddr_storage from{};
    int length = sizeof from;
    // Plain accept has no flags, so the new socket is made non-inheritable and non-blocking by
    // separate calls below.
    const SOCKET socket = ::accept(socketOf(listener), reinterpret_cast<sockaddr*>(&from), &length);
    if (socket == INVALID_SOCKET)
        return noSocket;
    ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
    // A socket that cannot be made non-blocking is closed rather than returned, so callers never
    // get one that blocks.
    if (!makeNonBlocking(socket)) {
        ::closesocket(socket);
        return noSocket;
    }
    peer = addressOf(reinterpret_cast<const sockaddr*>(&from), static_cast<std::size_t>(length));
    return static_cast<int>(socket);
}

bool numericName(const Address& address, std::string& host, std::string& port) {
    char hostText[NI_MAXHOST] = "";
    char portText[NI_MAXSERV] = "";
    // Numeric flags avoid reverse lookups, so the call never waits on the network.
    if (::getnameinfo(socketAddress(address), static_cast<socklen_t>(address.length), hostText,
                      sizeof hostText, portText, sizeof portText,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return false;
    host = hostText;
    port = portText;
    return true;
}

} // namespace Quorix::SocketCalls
