// POSIX half of the mailslot: Unix datagram sockets in the runtime folders.
#include "IPC/MailSlot.h"

#include "IPC/IPCException.h"
#include "IPC/posix/SocketAddress.h"
#include "System/RuntimeFolders.h"
#include "System/StringUtils.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace Quorix {

namespace {

constexpr mode_t systemReceiverMode = 0666; // any local account may send
constexpr mode_t userReceiverMode = 0600;   // the account's folder is closed to others anyway
// The kernel queues few datagrams per receiver (net.unix.max_dgram_qlen): a burst waits for
// room this long before the send fails.
constexpr int sendWaitMilliseconds = 2000;

// Receivers that let a send wait out its bound get no more waits from this process: one that
// never drains (any account can run one in its own folder, or fill a shared one) would
// otherwise hold every send to it for the whole bound.
std::mutex stalledGuard;
std::set<std::string> stalledReceivers;

bool hasStalled(const std::string& path) {
    const std::lock_guard<std::mutex> hold(stalledGuard);
    return stalledReceivers.contains(path);
}

void noteStalled(const std::string& path) {
    const std::lock_guard<std::mutex> hold(stalledGuard);
    stalledReceivers.insert(path);
}

std::string systemText(int error) {
    std::string text = std::strerror(error);
    trimRight(text);
    return text;
}

// A name is one entry of the mailslot folder, never a path out of it.
std::string safeName(std::string name) {
    std::replace(name.begin(), name.end(), '/', '_');
    if (name == "." || name == "..")
        name = "_" + name;
    return name;
}

// True when a receiver is bound to the socket file at the path.
bool receiverAlive(const sockaddr_un& address) {
    const int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    const bool alive =
        ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    return alive;
}

[[noreturn]] void cannotCreate(int error) {
    throw IPCException(IPCException::IC_CANNOT_CREATE_COMM, std::to_string(error), QUORIX_HERE);
}

// Waits for room in the receiver's queue until the deadline; a connected datagram socket is
// writable once the receiver has drained some.
bool waitForRoom(int fd, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return false;
    pollfd waiting{fd, POLLOUT, 0};
    // A signal only cuts the wait short: the caller sends again and waits out the rest.
    return ::poll(&waiting, 1, static_cast<int>(left.count())) >= 0 || errno == EINTR;
}

} // namespace

MailSlot::MailSlot(int role, const std::string& name, std::optional<unsigned> userId,
                   const std::string& session)
    : IPC(role), name_(safeName(name)), userId_(userId) {
    if (!session.empty() && !RuntimeFolders::isSessionName(session))
        cannotCreate(EINVAL);
    const std::string folder =
        userId ? RuntimeFolders::userFolder(*userId, session.empty() ? "mailslot" : session,
                                            role == IPC_RECEIVER)
               : RuntimeFolders::systemFolder("mailslot");
    if (folder.empty())
        cannotCreate(errno ? errno : EACCES);
    path_ = folder + "/" + name_;
    if (role_ == IPC_RECEIVER)
        createReceiver();
}

MailSlot::~MailSlot() {
    if (role_ == IPC_RECEIVER && handle_ >= 0)
        ::unlink(path_.c_str());
    closeHandle();
}

void MailSlot::closeHandle() {
    if (handle_ >= 0)
        ::close(handle_);
    handle_ = -1;
}

void MailSlot::createReceiver() {
    sockaddr_un address;
    if (!unixSocketAddress(path_, address))
        cannotCreate(ENAMETOOLONG);
    // In an account's folder the receiver is that account's, whoever makes it.
    const RuntimeFolders::AccountFileRights rights(userId_);
    struct stat existing {};
    if (::lstat(path_.c_str(), &existing) == 0) {
        // A socket file left by a receiver that died is replaced; a live receiver keeps its name.
        if (!S_ISSOCK(existing.st_mode))
            cannotCreate(EEXIST);
        if (receiverAlive(address))
            cannotCreate(EADDRINUSE);
        ::unlink(path_.c_str());
    }
    handle_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (handle_ < 0)
        cannotCreate(errno);
    const int on = 1;
    if (::bind(handle_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path_.c_str(), userId_ ? userReceiverMode : systemReceiverMode) != 0 ||
        ::setsockopt(handle_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        const int error = errno;
        closeHandle();
        cannotCreate(error);
    }
}

void MailSlot::openSender() {
    sockaddr_un address;
    int error = ENAMETOOLONG;
    if (unixSocketAddress(path_, address)) {
        // The account owns its folder: a link it put there reaches only what it could reach.
        const RuntimeFolders::AccountFileRights rights(userId_);
        handle_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (handle_ >= 0 &&
            ::connect(handle_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            return;
        error = errno;
        closeHandle();
    }
    throw IPCException(IPCException::IC_CANNOT_SEND, systemText(error), QUORIX_HERE);
}

const int MailSlot::networkUnreachable = ENETUNREACH;

bool MailSlot::deliver(const std::string& datagram, int& error) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(hasStalled(path_) ? 0 : sendWaitMilliseconds);
    for (;;) {
        if (::send(handle_, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
            static_cast<ssize_t>(datagram.size()))
            return true;
        error = errno;
        if (error != EINTR &&
            ((error != EAGAIN && error != EWOULDBLOCK) || !waitForRoom(handle_, deadline)))
            break;
    }
    if (error == EAGAIN || error == EWOULDBLOCK)
        noteStalled(path_);
    return false;
}

bool MailSlot::takeNext(std::string& datagram, Sender& sender) {
    ssize_t size;
    while ((size = ::recv(handle_, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT)) < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return false;
        if (errno != EINTR)
            throw IPCException(IPCException::IC_CANNOT_RECEIVE, systemText(errno), QUORIX_HERE);
    }
    datagram.assign(static_cast<std::size_t>(size) + 1, '\0');
    iovec part{datagram.data(), datagram.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(handle_, &message, MSG_DONTWAIT);
    if (got < 0)
        throw IPCException(IPCException::IC_CANNOT_RECEIVE, systemText(errno), QUORIX_HERE);
    sender = {};
    for (cmsghdr* entry = CMSG_FIRSTHDR(&message); entry; entry = CMSG_NXTHDR(&message, entry)) {
        if (entry->cmsg_level == SOL_SOCKET && entry->cmsg_type == SCM_CREDENTIALS) {
            ucred credentials{};
            std::memcpy(&credentials, CMSG_DATA(entry), sizeof credentials);
            sender = {credentials.uid, credentials.pid, true};
        }
    }
    datagram.resize(static_cast<std::size_t>(got));
    return true;
}

bool MailSlot::waitForMessage(int milliseconds) {
    if (role_ != IPC_RECEIVER || handle_ < 0)
        return false;
    pollfd waiting{handle_, POLLIN, 0};
    return ::poll(&waiting, 1, milliseconds) > 0;
}

} // namespace Quorix
