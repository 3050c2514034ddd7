#include "AllowList.h"

#include "JobInstance/ArgumentSplit.h"

#include <fstream>
#include <sstream>

namespace Quorix {

namespace {

constexpr std::size_t maximumFileBytes = 64 * 1024;

bool placeholder(const std::string& pattern) {
    return pattern.size() > 2 && pattern.front() == '<' && pattern.back() == '>';
}

bool plainValue(const std::string& argument) {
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

} // namespace

bool AllowList::load(const std::string& path, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = path + ": cannot be read";
        return false;
    }
    std::string text(maximumFileBytes + 1, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    if (text.size() > maximumFileBytes) {
        error = path + ": larger than " + std::to_string(maximumFileBytes) + " bytes";
        return false;
    }
    if (!parse(text, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

bool AllowList::parse(const std::string& text, std::string& error) {
    std::vector<Rule> rules;
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        auto words = splitArguments(line);
        if (words.empty() || words.front().front() == '#')
            continue;
        if (words.front().front() != '/') {
            error = "line " + std::to_string(number) + ": the program needs an absolute path";
            return false;
        }
        Rule rule{words.front(), {}};
        rule.patterns.assign(words.begin() + 1, words.end());
        rules.push_back(std::move(rule));
    }
    rules_ = std::move(rules);
    return true;
}

bool AllowList::permits(const std::string& program,
                        const std::vector<std::string>& arguments) const {
    for (const auto& rule : rules_) {
        if (rule.program != program || rule.patterns.size() != arguments.size())
            continue;
        bool matches = true;
        for (std::size_t index = 0; matches && index < arguments.size(); ++index) {
            const auto& pattern = rule.patterns[index];
            matches =
                placeholder(pattern) ? plainValue(arguments[index]) : pattern == arguments[index];
        }
        if (matches)
            return true;
    }
    return false;
}

} // namespace Quorix
