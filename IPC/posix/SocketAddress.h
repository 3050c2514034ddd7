#pragma once

// POSIX only: the address of a Unix socket file, shared by the mailslot and the named pipe.
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>

namespace Quorix {

// False when the path does not fit into a socket address.
inline bool unixSocketAddress(const std::string& path, sockaddr_un& address) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

} // namespace Quorix
