#pragma once

#include <optional>
#include <string>
#include <vector>

// What machine and account the program runs on. On Linux the domain is the host name, the
// host name is cut at its first '.', and nothing here ends the process. On Windows the domain
// is the workstation's domain or workgroup (the computer name when that cannot be read), and
// nothing here ends the process either.
namespace Quorix::InventoryOps {

// Architecture names: "amd64", "i386", "arm64", else "unknown". Operating system: "Linux 6.1".
// On Windows the machine is the processor architecture number in decimal (0 "i386", 1 "mips",
// 2 "alpha", 3 "powerpc", 6 "ia64", 9 "amd64", 10 "ia32_on_win64", 12 "arm64", 65535
// "unknown", any other "error"), and the system "Windows" with the release "major.minor".
void getSystemInfo(std::string& domain, std::string& computerName, std::string& architecture,
                   std::string& operatingSystem);

// The host name's IPv4 addresses in dotted form, in the resolver's order.
bool getIpAddresses(std::vector<std::string>& addresses);

// The account the program runs as, or "<error>".
std::string getUserName();
// The number of that account (on Linux the effective uid; on Windows the relative id of the
// account's SID, and 0 for SYSTEM and the Administrators group, which play root's part).
unsigned getUserId();
// The number of the account of that exact name (case counts); nothing when there is none.
std::optional<unsigned> getUserIdOf(const std::string& account);

std::vector<std::string> getLocalGroups();
// Listed members and the accounts whose primary group it is; empty for an unknown group.
std::vector<std::string> getLocalGroupMembers(const std::string& group);
// Every local group that has the user as a member; for an empty user, the current user name.
std::vector<std::string> getGroupsOfUser(const std::string& user);

// Names by the platform's own numbers; kept apart from the system calls so they can be tested.
std::string architectureName(const std::string& machine);
std::string operatingSystemName(const std::string& system, const std::string& release);
std::string shortHostName(const std::string& hostName);

} // namespace Quorix::InventoryOps
