/*
 * Turns a command line into ordered name and value pairs. parseCommandLine joins argv into one
 * line, quoting every argument that does not start with '-', and hands it to a Scanner, which
 * walks the line once, character by character. The scanner keeps a pending name and value. A value
 * stays pending until the next option starts or the line ends; completeOption then stores the
 * pair, or drops a value that has no name. Lookups search the stored pairs from the front, so the
 * first pair of a repeated name wins.
 */
#include "System/CommandLineOptions.h"

#include <algorithm>

namespace Quorix {

namespace {

const std::string prefixCharacters = "-";
const std::string quoteCharacters = "\"'";

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
bool isPrefix(char c) {
    return prefixCharacters.find(c) != std::string::npos;
}
bool isQuote(char c) {
    return quoteCharacters.find(c) != std::string::npos;
}

class Scanner {
public:
    Scanner(const std::string& line, CommandLineOptions& options)
        : line_(line), options_(options) {}

    // For the line "prog" -c "a b" --long "v", the scan drops prog, stores c with a b when --long
    // begins, and stores long with v at the end.
    void scan() {
        for (pos_ = 0; pos_ < line_.size(); ++pos_) {
            const char c = line_[pos_];
            // Inside quotes only the matching closing quote counts: blanks, prefixes and the other
            // quote character all stay in the value.
            if (openQuote_) {
                if (c == openQuote_) {
                    value_ = line_.substr(tokenStart_, pos_ - tokenStart_);
                    openQuote_ = 0;
                    betweenTokens_ = true;
                }
                continue;
            }
            if (betweenTokens_) {
                if (isBlank(c))
                    continue;
                // A prefix at the start of a token stores the pending option before the new name
                // begins.
                if (isPrefix(c))
                    completeOption();
                betweenTokens_ = false;
                tokenStart_ = pos_;
            }
            inToken(c);
        }
        finish();
    }

private:
    void inToken(char c) {
        // A blank ends a token: a long name becomes the pending name, and any other non-empty text
        // becomes the pending value.
        if (isBlank(c)) {
            if (readingLongName_)
                name_ = tokenText();
            else if (pos_ > tokenStart_)
                value_ = tokenText();
            readingLongName_ = false;
            betweenTokens_ = true;
        } else if (isQuote(c)) {
            if (pos_ > tokenStart_)
                value_ = tokenText();
            openQuote_ = c;
            tokenStart_ = pos_ + 1;
        } else if (isPrefix(c) && !readingLongName_) {
            startOptionName();
        }
    }

    // A prefix inside a value cuts it there: the text before it completes the pending option.
    void startOptionName() {
        if (pos_ > tokenStart_) {
            // For -x ab-c, the value ab completes x before c becomes the new name.
            value_ = tokenText();
            completeOption();
        }
        const std::size_t next = pos_ + 1;
        // A second prefix starts a long name, read up to the next blank. Otherwise the one
        // character after the prefix is the name, and text joined to it, as in -cvalue, is read
        // next as the value token. A prefix as the last character gives an empty name, which
        // completeOption drops.
        if (next < line_.size() && isPrefix(line_[next])) {
            readingLongName_ = true;
            pos_ = next;
            tokenStart_ = next + 1;
            return;
        }
        name_ = next < line_.size() ? line_.substr(next, 1) : std::string();
        pos_ = next;
        betweenTokens_ = true;
    }

    std::string tokenText() const { return line_.substr(tokenStart_, pos_ - tokenStart_); }

    // Also drops a value that no name claimed, such as the program path at the front.
    void completeOption() {
        if (!name_.empty())
            options_.add(name_, value_);
        name_.clear();
        value_.clear();
    }

    void finish() {
        // A line that ends inside a token or an unclosed quote gives the rest of the line to the
        // long name or the value: -c "ab with no closing quote gives c the value ab.
        if (!betweenTokens_ && tokenStart_ < line_.size()) {
            const std::string rest = line_.substr(tokenStart_);
            if (readingLongName_)
                name_ = rest;
            else
                value_ = rest;
        }
        completeOption();
    }

    const std::string& line_;
    CommandLineOptions& options_;
    std::size_t pos_ = 0;
    std::size_t tokenStart_ = 0;
    std::string name_;
    std::string value_;
    char openQuote_ = 0;
    bool betweenTokens_ = true;
    bool readingLongName_ = false;
};

} // namespace

void CommandLineOptions::add(std::string name, std::string value) {
    pairs_.emplace_back(std::move(name), std::move(value));
}

std::vector<std::pair<std::string, std::string>>::iterator
CommandLineOptions::find(const std::string& name) {
    return std::find_if(pairs_.begin(), pairs_.end(),
                        [&](const auto& pair) { return pair.first == name; });
}

// hasOption and getOption search the pairs themselves, because find returns a mutable iterator and
// cannot be called from a const method.
bool CommandLineOptions::hasOption(const std::string& name) const {
    return std::any_of(pairs_.begin(), pairs_.end(),
                       [&](const auto& pair) { return pair.first == name; });
}

bool CommandLineOptions::getOption(const std::string& name, std::string& value) const {
    for (const auto& pair : pairs_) {
        if (pair.first == name) {
            value = pair.second;
            return true;
        }
    }
    return false;
}

// Removes only the first pair of that name; later pairs with the same name stay.
bool CommandLineOptions::takeOption(const std::string& name, std::string& value) {
    const auto found = find(name);
    if (found == pairs_.end())
        return false;
    value = found->second;
    pairs_.erase(found);
    return true;
}

bool CommandLineOptions::removeOption(const std::string& name) {
    const auto found = find(name);
    if (found == pairs_.end())
        return false;
    pairs_.erase(found);
    return true;
}

void scanCommandLine(const std::string& line, CommandLineOptions& options) {
    Scanner(line, options).scan();
}

void parseCommandLine(int argc, const char* const* argv, CommandLineOptions& options) {
    std::string line;
    for (int i = 0; i < argc; ++i) {
        // A null argument is taken as empty, and quoting it gives an empty value.
        const std::string argument = argv[i] ? argv[i] : "";
        if (i > 0)
            line += ' ';
        if (!argument.empty() && isPrefix(argument[0]))
            line += argument;
        else
            line += '"' + argument + '"';
    }
    scanCommandLine(line, options);
}

} // namespace Quorix
