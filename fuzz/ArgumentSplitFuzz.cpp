#include "FuzzSupport.h"

#include "JobInstance/ArgumentSplit.h"

using namespace Quorix;
using FuzzSupport::require;

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The argument quoted so that the splitter gives it back whole.
std::string quoted(const std::string& argument) {
    const char quote = argument.find('"') == std::string::npos ? '"' : '\'';
    std::string text(1, quote);
    for (const char c : argument) {
        if (c == quote) {
            // Close, give the quote inside the other kind of quotes, reopen.
            const char other = quote == '"' ? '\'' : '"';
            text += std::string(1, quote) + other + c + other + quote;
        } else {
            text += c;
        }
    }
    return text + quote;
}

} // namespace

// Splitting never makes characters up, and arguments joined with quotes split back the same.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string line = FuzzSupport::text(data, size);
    const std::vector<std::string> arguments = splitArguments(line);
    std::size_t characters = 0;
    for (const std::string& argument : arguments)
        characters += argument.size();
    require(characters <= line.size());
    require(arguments.size() <= line.size());

    std::string joined;
    for (const std::string& argument : arguments)
        joined += (joined.empty() ? "" : " ") + quoted(argument);
    require(splitArguments(joined) == arguments);

    std::string plain;
    for (const char c : line)
        if (!isBlank(c) && c != '"' && c != '\'')
            plain += c;
    std::string unquoted;
    for (const std::string& argument : arguments)
        for (const char c : argument)
            if (!isBlank(c) && c != '"' && c != '\'')
                unquoted += c;
    require(unquoted == plain);
    return 0;
}
