#pragma once

#include <string>

namespace Quorix {

// True when a window's WM_CLIENT_MACHINE names this host. Host names compare without regard to
// case; a short name matches any full name that starts with it, but two full names must be
// equal, so that a machine of another domain with the same short name is not this one.
bool isThisHost(const std::string& windowMachine, const std::string& thisHost);

// Empty when the X display that DISPLAY names accepts a connection; otherwise why it does not.
std::string unreachableDisplay();

} // namespace Quorix
