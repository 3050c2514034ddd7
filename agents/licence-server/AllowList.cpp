/*
 * Reads the allow-list text into client networks and program rules, then answers two questions for
 * the licence server: which client entry a peer address falls in, and whether a program call
 * matches a rule. Parsing fills local lists and puts them in place only when the whole text is
 * good. Addresses are compared bit by bit in the 128-bit form, with IPv4 networks counted from bit
 * 96.
 */
#include "AllowList.h"

#include "JobInstance/ArgumentSplit.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace Quorix {

namespace {

// A file longer than this is refused rather than read in part.
constexpr std::size_t maximumFileBytes = 64 * 1024;

bool placeholder(const std::string& pattern) {
    // At least one character must stand between the angle brackets; "<>" matches only itself.
    return pattern.size() > 2 && pattern.front() == '<' && pattern.back() == '>';
}

bool plainValue(const std::string& argument) {
    // An empty argument or one starting with '-' never fills a placeholder, so a placeholder
    // cannot pass an option.
    if (argument.empty() || argument.front() == '-')
        return false;
    for (const char c : argument) {
        const bool letterOrDigit =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letterOrDigit && std::string_view("._:@/+,=-").find(c) == std::string_view::npos)
            return false;
    }
    return true;
}

const std::string hostPattern = "<host>";

// Empty when the words make a client entry, else why not.
std::string parseClient(const std::vector<std::string>& words, AllowList::Client& client) {
    const std::string shape = "a client is an address or ADDRESS/BITS, then any-host or nothing";
    if (words.size() < 2 || words.size() > 3 || (words.size() == 3 && words[2] != "any-host"))
        return shape;
    client.anyHost = words.size() == 3;
    const std::string& text = words[1];
    const auto slash = text.find('/');
    if (!NetworkNames::parseAddress(text.substr(0, slash), client.network))
        return shape;
    // The family is told by a colon in the text and sets the most bits allowed, 32 or 128, so
    // "/33" on an IPv4 address is refused.
    const bool v4 = text.find(':') == std::string::npos;
    const int width = v4 ? 32 : 128;
    int bits = width;
    if (slash != std::string::npos) {
        const std::string number = text.substr(slash + 1);
        // One to three digits only, which keeps signs, blanks and numbers too big for stoi away
        // from it.
        if (number.empty() || number.size() > 3 ||
            number.find_first_not_of("0123456789") != std::string::npos)
            return shape;
        bits = std::stoi(number);
        if (bits > width)
            return shape;
    }
    // Fewer bits of an IPv4-mapped network would take in every IPv4 peer and IPv6 ones too.
    if (!v4 && bits < 96 && NetworkNames::isMapped(client.network))
        return "an IPv4-mapped network needs 96 bits or more (or write it as IPv4)";
    // IPv4 bits are counted after the first 96 bits of the 128-bit form.
    client.prefixBits = bits + (v4 ? 96 : 0);
    return {};
}

bool inNetwork(const NetworkNames::Address& address, const AllowList::Client& client) {
    // Compares the first prefixBits bits, the high bit of each byte first; with 112 bits the first
    // 14 bytes must be equal.
    for (int bit = 0; bit < client.prefixBits; ++bit) {
        const unsigned char mask = static_cast<unsigned char>(0x80 >> (bit % 8));
        if ((address[bit / 8] & mask) != (client.network[bit / 8] & mask))
            return false;
    }
    return true;
}

std::vector<AllowList::Client> loopbackClients() {
    std::vector<AllowList::Client> clients(2);
    parseClient({"client", "127.0.0.0/8"}, clients[0]);
    parseClient({"client", "::1"}, clients[1]);
    return clients;
}

} // namespace

bool AllowList::load(const std::string& path, std::string& error) {
    // Binary mode reads the bytes as they are.
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = path + ": cannot be read";
        return false;
    }
    // Reads one byte more than allowed, so a file of exactly the limit passes and any longer one
    // is seen as too large.
    std::string text(maximumFileBytes + 1, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    if (text.size() > maximumFileBytes) {
        error = path + ": larger than " + std::to_string(maximumFileBytes) + " bytes";
        return false;
    }
    // parse reports the line and reason; the path is put in front of them.
    if (!parse(text, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

bool AllowList::parse(const std::string& text, std::string& error) {
    std::vector<Rule> rules;
    std::vector<Client> clients;
    std::istringstream lines(text);
    std::string line;
    // Line numbers start at 1 and count blank and comment lines, so they match the file.
    for (int number = 1; std::getline(lines, line); ++number) {
        auto words = splitArguments(line);
        // Lines without words and lines whose first word starts with '#' are skipped.
        if (words.empty() || words.front().front() == '#')
            continue;
        if (words.front() == "client") {
            Client client;
            const std::string why = parseClient(words, client);
            if (!why.empty()) {
                error = "line " + std::to_string(number) + ": " + why;
                return false;
            }
            clients.push_back(client);
            continue;
        }
        // Every other line is a program rule, and its first word must be an absolute path.
        if (words.front().front() != '/') {
            error = "line " + std::to_string(number) + ": the program needs an absolute path";
            return false;
        }
        Rule rule{words.front(), {}};
        // All words after the path are patterns, one per argument.
        rule.patterns.assign(words.begin() + 1, words.end());
        rules.push_back(std::move(rule));
    }
    // Only reached when every line was good, so a failing parse leaves the previous lists in
    // force.
    rules_ = std::move(rules);
    // Without any client line only loopback peers are let in.
    clients_ = clients.empty() ? loopbackClients() : std::move(clients);
    return true;
}

// The pointer points into clients_, so it holds only until the next successful parse or load.
const AllowList::Client* AllowList::client(const std::string& address) const {
    NetworkNames::Address parsed;
    if (!NetworkNames::parseAddress(NetworkNames::withoutZone(address), parsed))
        return nullptr;
    // The first matching client line wins, in file order.
    for (const Client& client : clients_)
        if (inNetwork(parsed, client))
            return &client;
    return nullptr;
}

// The first rule with this program and argument count whose patterns all match permits the job;
// e.g. rule "/opt/q/run <host> restart" with arguments "alpha restart" gives true and host
// "alpha".
bool AllowList::permits(const std::string& program, const std::vector<std::string>& arguments,
                        std::string& host) const {
    for (const auto& rule : rules_) {
        if (rule.program != program || rule.patterns.size() != arguments.size())
            continue;
        bool matches = true;
        for (std::size_t index = 0; matches && index < arguments.size(); ++index) {
            const auto& pattern = rule.patterns[index];
            matches =
                placeholder(pattern) ? plainValue(arguments[index]) : pattern == arguments[index];
        }
        if (!matches)
            continue;
        // Only the first "<host>" pattern sets host; other placeholders just take any plain value.
        const auto place = std::find(rule.patterns.begin(), rule.patterns.end(), hostPattern);
        host = place == rule.patterns.end()
                   ? std::string()
                   : arguments[static_cast<std::size_t>(place - rule.patterns.begin())];
        return true;
    }
    return false;
}

} // namespace Quorix
