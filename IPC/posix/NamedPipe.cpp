// POSIX half of the named pipe: Unix stream sockets in the system's pipe folder.
#include "IPC/NamedPipe.h"

#include "IPC/posix/SocketAddress.h"
#include "System/RuntimeFolders.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace Quorix {

namespace {

constexpr int writeTimeoutMilliseconds = 5000;
constexpr mode_t listenerMode = 0600; // only the service's own account (root) connects

bool addressOf(const std::string& name, sockaddr_un& address, std::string& path) {
    const std::string folder = RuntimeFolders::systemFolder("pipe");
    if (folder.empty() || name.empty() || name.find('/') != std::string::npos)
        return false;
    path = folder + "/" + name;
    return unixSocketAddress(path, address);
}

// The listener's account as the kernel saw it at listen(): root, or the client's own account.
bool trustedPeer(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
           (peer.uid == 0 || peer.uid == ::geteuid());
}

// A blocking connect to a listener with a full backlog waits as long as the send time-out.
void limitConnect(int fd, int timeoutMilliseconds) {
    timeval limit{timeoutMilliseconds / 1000, (timeoutMilliseconds % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool waitFor(int fd, short events, int timeoutMilliseconds) {
    pollfd waiting{fd, events, 0};
    int ready;
    while ((ready = ::poll(&waiting, 1, timeoutMilliseconds)) < 0 && errno == EINTR) {
    }
    return ready > 0;
}

} // namespace

PipeConnection::~PipeConnection() {
    ::close(fd_);
}

std::unique_ptr<PipeConnection> PipeConnection::connect(const std::string& name, int& error,
                                                        int timeoutMilliseconds) {
    sockaddr_un address;
    std::string path;
    if (!addressOf(name, address, path)) {
        error = ENAMETOOLONG;
        return nullptr;
    }
    // connect follows a link: one planted while an older installation left the folder open
    // could lead to any socket of root's.
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) != 0) {
        error = errno;
        return nullptr;
    }
    if (!S_ISSOCK(entry.st_mode)) {
        error = EPERM;
        return nullptr;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0)
        limitConnect(fd, timeoutMilliseconds);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = errno;
        if (fd >= 0)
            ::close(fd);
        return nullptr;
    }
    if (!trustedPeer(fd)) {
        ::close(fd);
        error = EPERM;
        return nullptr;
    }
    std::unique_ptr<PipeConnection> connection(new PipeConnection(fd));
    connection->deadline_ = deadline;
    return connection;
}

const int PipeConnection::replyTooLong = EMSGSIZE;

bool PipeConnection::write(const std::string& text, int& error) {
    std::size_t done = 0;
    while (done < text.size()) {
        if (!waitFor(fd_, POLLOUT, millisecondsLeft(writeTimeoutMilliseconds))) {
            error = ETIMEDOUT;
            return false;
        }
        const ssize_t written = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

bool PipeConnection::read(std::string& text, std::size_t maxBytes, int timeoutMilliseconds,
                          int& error) {
    text.clear();
    if (!waitFor(fd_, POLLIN, millisecondsLeft(timeoutMilliseconds))) {
        error = ETIMEDOUT;
        return false;
    }
    std::string buffer(maxBytes, '\0');
    ssize_t got;
    while ((got = ::recv(fd_, buffer.data(), buffer.size(), 0)) < 0 && errno == EINTR) {
    }
    if (got < 0) {
        error = errno;
        return false;
    }
    text.assign(buffer.data(), static_cast<std::size_t>(got));
    return true;
}

PipeListener::PipeListener(const std::string& name) {
    sockaddr_un address;
    if (!addressOf(name, address, path_)) {
        error_ = "cannot make the pipe folder or the name is too long";
        return;
    }
    // Whatever else has the name goes: a socket left by a listener that died, or what another
    // account planted while an older installation left the folder open.
    int ignored = 0;
    if (PipeConnection::connect(name, ignored, 1000)) {
        error_ = "another listener has the name";
        path_.clear();
        return;
    }
    std::remove(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path_.c_str(), listenerMode) != 0 || ::listen(fd_, 16) != 0) {
        error_ = std::strerror(errno);
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
}

PipeListener::~PipeListener() {
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
}

std::unique_ptr<PipeConnection> PipeListener::accept(int timeoutMilliseconds) {
    if (fd_ < 0 || !waitFor(fd_, POLLIN, timeoutMilliseconds))
        return nullptr;
    const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0)
        return nullptr;
    return std::unique_ptr<PipeConnection>(new PipeConnection(connection));
}

} // namespace Quorix
