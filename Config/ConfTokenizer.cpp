/*
 * Splits configuration text in one left-to-right pass. The character at pos_ decides which scanner
 * handles the run that starts there, and each scanner emits one token with its start offset and
 * moves pos_ to its end. Newline is an operator token so the parser can skip it, while space and
 * other control characters only separate tokens.
 */
#include "Config/ConfTokenizer.h"

namespace Quorix {

namespace {

bool isOperator(char c) {
    return c == '=' || c == '(' || c == ')' || c == '{' || c == '}' || c == '\n';
}
bool isSpace(char c) {
    // Bytes of 0x80 and above are cast to unsigned first, so they count as word characters, not as
    // space. A '\r' counts as space.
    return static_cast<unsigned char>(c) < '!' && c != '\n';
}
bool isQuote(char c) {
    return c == '"' || c == '\'';
}

class Tokenizer {
public:
    explicit Tokenizer(const std::string& text) : text_(text) {}

    std::vector<ConfToken> run() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (isSpace(c))
                ++pos_;
            else if (isOperator(c))
                emit(pos_, pos_ + 1, false);
            else if (isQuote(c))
                quoted(c);
            else if (startsComment(pos_) || c == '#')
                comment();
            else
                word();
        }
        return tokens_;
    }

private:
    bool startsComment(std::size_t at) const {
        return text_[at] == '/' && at + 1 < text_.size() &&
               (text_[at + 1] == '/' || text_[at + 1] == '*');
    }

    void emit(std::size_t start, std::size_t end, bool isComment) {
        tokens_.push_back({text_.substr(start, end - start), start, isComment});
        pos_ = end;
    }

    void quoted(char quote) {
        std::size_t end = pos_ + 1;
        while (end < text_.size() && text_[end] != quote)
            end += text_[end] == '\\' ? 2 : 1;
        emit(pos_, std::min(end + 1, text_.size()), false);
    }

    void comment() {
        std::size_t end;
        if (text_.compare(pos_, 2, "/*") == 0) {
            const auto close = text_.find("*/", pos_ + 2);
            end = close == std::string::npos ? text_.size() : close + 2;
        } else {
            end = text_.find('\n', pos_);
            if (end == std::string::npos)
                end = text_.size();
            // The newline, together with any '\r' before it, stays out of the comment, so it still
            // becomes its own token.
            if (end > pos_ && text_[end - 1] == '\r')
                --end;
        }
        emit(pos_, end, true);
    }

    void word() {
        std::size_t end = pos_;
        // '#' starts a comment only at the start of a token: "a#b" is one word.
        while (end < text_.size() && !isSpace(text_[end]) && !isOperator(text_[end]) &&
               !isQuote(text_[end]) && !startsComment(end))
            ++end;
        emit(pos_, end, false);
    }

    const std::string& text_;
    std::size_t pos_ = 0;
    std::vector<ConfToken> tokens_;
};

} // namespace

std::vector<ConfToken> tokenizeConf(const std::string& text) {
    return Tokenizer(text).run();
}

} // namespace Quorix
