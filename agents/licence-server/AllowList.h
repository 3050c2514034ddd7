#pragma once

#include "NetworkNames.h"

#include <string>
#include <vector>

namespace Quorix {

// Who may hand the licence server jobs, and the programs it may run with the arguments each
// may get. One entry a line; blank lines and lines starting with '#' are ignored.
//
// "client ADDRESS[/BITS] [any-host]": a peer address or network (IPv4 or IPv6) that may
// connect. Without any client line only loopback peers may. A job's "<host>" argument must
// be the peer's own host unless its entry says any-host.
//
// A program rule: the program's absolute path (in double quotes when it holds blanks), then one
// pattern per argument; "<name>" takes any one argument made only of letters, digits and
// . _ : @ / + , = - that does not begin with '-', any other pattern only itself.
class AllowList {
public:
    struct Client {
        NetworkNames::Address network{};
        int prefixBits = 0; // of the 128 of the IPv6 form
        bool anyHost = false;
    };

    // False, with the line and reason in error, for a file that cannot be read or a bad rule.
    bool load(const std::string& path, std::string& error);
    bool parse(const std::string& text, std::string& error);

    // The entry that lets the peer with this numeric address in; nothing when none does.
    const Client* client(const std::string& address) const;
    // host gets the argument in the "<host>" place of the rule that permits the job, empty
    // when that rule has none.
    bool permits(const std::string& program, const std::vector<std::string>& arguments,
                 std::string& host) const;
    std::size_t size() const { return rules_.size(); }

private:
    struct Rule {
        std::string program;
        std::vector<std::string> patterns;
    };
    std::vector<Rule> rules_;
    std::vector<Client> clients_;
};

} // namespace Quorix
