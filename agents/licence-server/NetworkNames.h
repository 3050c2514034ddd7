#pragma once

#include <array>
#include <string>

// The licence server's look-ups of numeric addresses and host names; each platform has its own.
namespace Quorix::NetworkNames {

// IPv4 addresses take their IPv4-mapped IPv6 form, so one comparison serves both families.
using Address = std::array<unsigned char, 16>;

// False when the text is not a numeric IPv4 or IPv6 address.
bool parseAddress(const std::string& text, Address& address);
// The name the system's name service gives the numeric address, this host's own name for a
// loopback address (its peer is this host); empty when it has none.
std::string reverseName(const std::string& numericAddress);

} // namespace Quorix::NetworkNames
