// POSIX half of NetworkNames.
#include "NetworkNames.h"

#include <arpa/inet.h>
#include <cstdio>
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

namespace {

// The buffer starts zeroed and gethostname gets one byte less, so the result stays terminated even
// when a long name is cut.
std::string ownName() {
    char own[256] = "";
    return ::gethostname(own, sizeof own - 1) == 0 ? own : std::string();
}

} // namespace

bool isMapped(const Address& address) {
    in6_addr v6{};
    std::memcpy(&v6, address.data(), 16);
    return IN6_IS_ADDR_V4MAPPED(&v6);
}

bool isLoopback(const Address& address) {
    in6_addr v6{};
    std::memcpy(&v6, address.data(), 16);
    return (isMapped(address) && address[12] == 127) || IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string withoutZone(const std::string& address) {
    return address.substr(0, address.find('%'));
}

std::string clientOf(const std::string& address) {
    Address parsed;
    if (!parseAddress(withoutZone(address), parsed))
        return address;
    if (isLoopback(parsed))
        return "loopback";
    if (isMapped(parsed))
        return std::to_string(parsed[12]) + "." + std::to_string(parsed[13]) + "." +
               std::to_string(parsed[14]) + "." + std::to_string(parsed[15]);
    char network[64] = "";
    // Each group is two bytes printed in hex without leading zeros, so bytes 0x20 0x01 print as
    // "2001".
    std::snprintf(network, sizeof network, "%x:%x:%x:%x::/64", parsed[0] << 8 | parsed[1],
                  parsed[2] << 8 | parsed[3], parsed[4] << 8 | parsed[5],
                  parsed[6] << 8 | parsed[7]);
    return network;
}

std::string reverseName(const std::string& numericAddress) {
    Address address;
    if (!parseAddress(numericAddress, address))
        return {};
    sockaddr_in6 socketAddress{};
    socketAddress.sin6_family = AF_INET6;
    std::memcpy(&socketAddress.sin6_addr, address.data(), 16);
    sockaddr_in v4{};
    const bool mapped = isMapped(address);
    // A loopback peer is this host, so its own name is given without asking the name service.
    if (isLoopback(address))
        return ownName();
    if (mapped) {
        v4.sin_family = AF_INET;
        std::memcpy(&v4.sin_addr, address.data() + 12, 4);
    }
    char name[NI_MAXHOST] = "";
    // A mapped address is asked as IPv4 so that the IPv4 reverse entry is found. NI_NAMEREQD makes
    // a missing name an error rather than numeric text, which becomes an empty result.
    const int found =
        mapped ? ::getnameinfo(reinterpret_cast<const sockaddr*>(&v4), sizeof v4, name, sizeof name,
                               nullptr, 0, NI_NAMEREQD)
               : ::getnameinfo(reinterpret_cast<const sockaddr*>(&socketAddress),
                               sizeof socketAddress, name, sizeof name, nullptr, 0, NI_NAMEREQD);
    return found == 0 ? name : std::string();
}

bool resolvesTo(const std::string& name, const std::string& numericAddress) {
    Address address;
    if (name.empty() || !parseAddress(numericAddress, address))
        return false;
    if (isLoopback(address))
        return name == ownName();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* first = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &first) != 0)
        return false;
    bool found = false;
    // Every returned address is put in the same 16-byte form as the peer's, so an IPv4 answer
    // matches a peer seen as ::ffff:a.b.c.d. The loop stops at the first match.
    for (const addrinfo* entry = first; entry && !found; entry = entry->ai_next) {
        Address resolved{};
        if (entry->ai_family == AF_INET) {
            resolved[10] = resolved[11] = 0xFF;
            std::memcpy(resolved.data() + 12,
                        &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr, 4);
        } else if (entry->ai_family == AF_INET6) {
            std::memcpy(resolved.data(),
                        &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr, 16);
        }
        found = resolved == address;
    }
    ::freeaddrinfo(first);
    return found;
}

} // namespace Quorix::NetworkNames
