/*
 * Tests InventoryOps host queries. The pure mappings turn a machine name into an architecture,
 * keep a kernel release to major.minor, and cut a host name at its first dot. The live queries
 * report this host's system info, IPv4 addresses, current user and groups, and are checked against
 * getpwuid and the root group that the test expects to exist.
 */
#include "System/InventoryOps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <pwd.h>
#include <unistd.h>

using namespace Quorix;

namespace {

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(InventoryOps, PlatformNames) {
    // An unmapped machine name gives "unknown", and the release keeps only its first two numbers,
    // so 6.1.0-26-amd64 becomes 6.1.
    EXPECT_EQ(InventoryOps::architectureName("x86_64"), "amd64");
    EXPECT_EQ(InventoryOps::architectureName("i686"), "i386");
    EXPECT_EQ(InventoryOps::architectureName("aarch64"), "arm64");
    EXPECT_EQ(InventoryOps::architectureName("riscv64"), "unknown");
    EXPECT_EQ(InventoryOps::operatingSystemName("Linux", "6.1.0-26-amd64"), "Linux 6.1");
    EXPECT_EQ(InventoryOps::operatingSystemName("Linux", "5.15"), "Linux 5.15");
    EXPECT_EQ(InventoryOps::shortHostName("ws12.lab.example"), "ws12");
}

TEST(InventoryOps, SystemInfoOfThisHost) {
    std::string domain, computer, architecture, system;
    InventoryOps::getSystemInfo(domain, computer, architecture, system);
    EXPECT_FALSE(computer.empty());
    EXPECT_EQ(computer.find('.'), std::string::npos);
    // The test expects the domain reported to equal the short computer name.
    EXPECT_EQ(domain, computer);
    EXPECT_EQ(system.rfind("Linux ", 0), 0u);

    std::vector<std::string> addresses;
    // Addresses are checked only when the call succeeds, and each one must parse as a dotted IPv4
    // address.
    if (InventoryOps::getIpAddresses(addresses)) {
        for (const auto& address : addresses) {
            in_addr parsed{};
            EXPECT_EQ(::inet_pton(AF_INET, address.c_str(), &parsed), 1) << address;
        }
    }
}

TEST(InventoryOps, AccountsAndGroups) {
    const std::string user = ::getpwuid(::geteuid())->pw_name;
    EXPECT_EQ(InventoryOps::getUserName(), user);
    // An empty name stands for the current account, and the test expects exactly one entry equal
    // to that account's name.
    EXPECT_EQ(InventoryOps::getGroupsOfUser(""), std::vector<std::string>{user});

    const auto groups = InventoryOps::getLocalGroups();
    ASSERT_TRUE(contains(groups, "root"));
    EXPECT_TRUE(contains(InventoryOps::getLocalGroupMembers("root"), "root")); // primary group
    EXPECT_TRUE(contains(InventoryOps::getGroupsOfUser("root"), "root"));
    // Empty or unknown names give empty lists rather than an error.
    EXPECT_TRUE(InventoryOps::getLocalGroupMembers("").empty());
    EXPECT_TRUE(InventoryOps::getLocalGroupMembers("no-such-group-here").empty());
    EXPECT_TRUE(InventoryOps::getGroupsOfUser("no-such-user-here").empty());
}

} // namespace
