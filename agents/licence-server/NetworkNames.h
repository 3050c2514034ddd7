#pragma once

#include <array>
#include <string>
#include <vector>

// The licence server's look-ups of numeric addresses and host names; each platform has its own.
namespace Quorix::NetworkNames {

// IPv4 addresses take their IPv4-mapped IPv6 form, so one comparison serves both families.
using Address = std::array<unsigned char, 16>;

// False when the text is not a numeric IPv4 or IPv6 address.
bool parseAddress(const std::string& text, Address& address);
bool isMapped(const Address& address);
// 127.0.0.0/8 (also IPv4-mapped) and ::1.
bool isLoopback(const Address& address);
// A link-local peer's address without its "%zone".
std::string withoutZone(const std::string& address);
// Whom the per-client limits count a peer address to: every loopback address is this host,
// an IPv4 address itself, an IPv6 address its /64 (one host may take any address of that).
std::string clientOf(const std::string& address);

// The name the system's name service gives the numeric address, this host's own name for a
// loopback address (its peer is this host); empty when it has none.
std::string reverseName(const std::string& numericAddress);
// Whether the name service's addresses of the name include the numeric address, so that a
// reverse name is confirmed; for a loopback address whether the name is this host's.
bool resolvesTo(const std::string& name, const std::string& numericAddress);

} // namespace Quorix::NetworkNames
