// POSIX half of NetworkNames.
#include "NetworkNames.h"

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Quorix::NetworkNames {

bool parseAddress(const std::string& text, Address& address) {
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        address = {};
        address[10] = address[11] = 0xFF;
        std::memcpy(address.data() + 12, &v4, 4);
        return true;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1)
        return false;
    std::memcpy(address.data(), &v6, 16);
    return true;
}

std::string reverseName(const std::string& numericAddress) {
    Address address;
    if (!parseAddress(numericAddress, address))
        return {};
    sockaddr_in6 socketAddress{};
    socketAddress.sin6_family = AF_INET6;
    std::memcpy(&socketAddress.sin6_addr, address.data(), 16);
    sockaddr_in v4{};
    const bool mapped = IN6_IS_ADDR_V4MAPPED(&socketAddress.sin6_addr);
    if ((mapped && address[12] == 127) || IN6_IS_ADDR_LOOPBACK(&socketAddress.sin6_addr)) {
        char own[256] = "";
        return ::gethostname(own, sizeof own - 1) == 0 ? own : std::string();
    }
    if (mapped) {
        v4.sin_family = AF_INET;
        std::memcpy(&v4.sin_addr, address.data() + 12, 4);
    }
    char name[NI_MAXHOST] = "";
    const int found =
        mapped ? ::getnameinfo(reinterpret_cast<const sockaddr*>(&v4), sizeof v4, name, sizeof name,
                               nullptr, 0, NI_NAMEREQD)
               : ::getnameinfo(reinterpret_cast<const sockaddr*>(&socketAddress),
                               sizeof socketAddress, name, sizeof name, nullptr, 0, NI_NAMEREQD);
    return found == 0 ? name : std::string();
}

} // namespace Quorix::NetworkNames
