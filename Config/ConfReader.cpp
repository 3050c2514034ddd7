/*
 * Builds a ConfNode tree from configuration text and answers typed lookups on it. Text goes
 * through tokenizeConf and then the local Parser, which walks the tokens and attaches each entry
 * under its parent; buildFromFile only reads the file and hands the text to buildFromText. A
 * lookup resolves a dotted path with find, checks the stored type, expands "${path}" references
 * against the same tree, and then converts the text for the requested type. Failures are logged
 * through log_ and returned as Result codes. root_ is the only state the lookups share, and
 * buildFromText replaces it whole.
 */
#include "Config/ConfReader.h"

#include "Config/ConfTokenizer.h"
#include "Config/ConfigException.h"
#include "File/FileException.h"
#include "File/FilePlain.h"
#include "File/FileUtils.h"
#include "System/StringUtils.h"
#include "Time/TimeException.h"

#include <algorithm>
#include <cstdlib>

namespace Quorix {

namespace {

// Module and message numbers handed to the logger; log_.error takes a message number followed by
// its parameters.
constexpr int moduleConfiguration = 1;
constexpr int messageCannotRead = 1;
constexpr int messageSyntax = 2;
constexpr int messageBadReference = 3;
// More replacements than this mean that the references lead back to themselves.
constexpr int maximumReferences = 64;
// Entries nest by recursion: a bound keeps a hostile file from exhausting the stack.
constexpr int maximumNesting = 64;

const std::string debugPrefix = "ConfReader: ";

MessageParams params(const std::string& a) {
    return MessageParams().append(a);
}
MessageParams params(const std::string& a, const std::string& b) {
    return MessageParams().append(a).append(b);
}

// Recursive-descent reader over the token list. It holds a reference to the tokens, so they must
// outlive it, and index_ only moves forward.
class Parser {
public:
    Parser(const std::vector<ConfToken>& tokens) : tokens_(tokens) {}

    // Raises ConfigException CF_CONF at a syntax error; offset() tells where.
    void parseEntries(ConfNode& parent, int level = 1) {
        // Each round reads one entry 'name ( [type] ) = value {' and then recurses for its
        // children, which end at the matching '}'. A '}' or the end of the tokens ends the current
        // level, so at the top level a '}' stops the whole parse and any text after it is not
        // read. An entry cut short by the end of text before its '{' is dropped, because the node
        // joins its parent only after that brace.
        for (;;) {
            const ConfToken* name = next();
            if (!name || name->text == "}")
                return;
            // level is the depth of the entry about to be read, and root's children are 1, so the
            // 65th nested level throws. The check comes after the name is read, which makes
            // offset() point at that name.
            if (level > maximumNesting)
                throw ConfigException(ConfigException::CF_CONF,
                                      "ConfReader: Entries nested deeper than " +
                                          std::to_string(maximumNesting) + " levels.",
                                      QUORIX_HERE);
            auto node = std::make_unique<ConfNode>();
            node->name = name->text;
            if (!expect("("))
                return;
            const ConfToken* type = next();
            if (!type)
                return;
            // An empty '()' leaves type empty, which marks a container; getValue then answers
            // NO_VALUE for it.
            if (type->text != ")") {
                node->type = type->text;
                if (!expect(")"))
                    return;
            }
            if (!expect("="))
                return;
            const ConfToken* value = next();
            if (!value)
                return;
            node->value = valueOf(value->text);
            if (!expect("{"))
                return;
            // The reference is taken before the move, so the children can still be parsed into the
            // node that parent.children now owns.
            ConfNode& added = *node;
            parent.children.push_back(std::move(node));
            parseEntries(added, level + 1);
        }
    }

    // Offset of the last token next() handed out, including the token that failed expect, which is
    // where a syntax error is placed.
    std::size_t offset() const { return offset_; }

private:
    // Newlines and comments have no place in an entry and are passed over.
    const ConfToken* next() {
        while (index_ < tokens_.size()) {
            const ConfToken& token = tokens_[index_++];
            offset_ = token.offset;
            if (token.text != "\n" && !token.isComment)
                return &token;
        }
        return nullptr;
    }

    // False at the end of the text, which ends the parse without error.
    bool expect(const char* wanted) {
        const ConfToken* token = next();
        if (!token)
            return false;
        if (token->text != wanted)
            throw ConfigException(ConfigException::CF_CONF,
                                  std::string("ConfReader: Missing '") + wanted + "'.",
                                  QUORIX_HERE);
        return true;
    }

    // Strips one pair of matching outer quotes, then keeps each backslash but drops the character
    // after it. The token 'C:\\dir' in single quotes becomes C:\\dir without its quotes, and then
    // C:\dir. A value without a matching quote pair is kept as written, apart from that backslash
    // rule.
    static std::string valueOf(std::string text) {
        if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
            text.back() == text.front())
            text = text.substr(1, text.size() - 2);
        std::string value;
        for (std::size_t i = 0; i < text.size(); ++i) {
            value += text[i];
            if (text[i] == '\\')
                ++i; // a backslash and the character after it make one backslash
        }
        return value;
    }

    const std::vector<ConfToken>& tokens_;
    std::size_t index_ = 0;
    std::size_t offset_ = 0;
};

} // namespace

ConfReader::ConfReader(CountedHandle<Logger> logger)
    : log_(std::move(logger), moduleConfiguration) {
    log_.debug(1, "ConfReader: Created.");
}

ConfReader::~ConfReader() {
    log_.debug(1, "ConfReader: Destroyed.");
}

// Reads the whole file in 8192-byte chunks before parsing. Any read failure is logged and returns
// before buildFromText, so root_ keeps the previous tree. fileName becomes the origin named in
// syntax messages.
void ConfReader::buildFromFile(const std::string& fileName) {
    log_.debug(2, "ConfReader: Building DOM tree from file \"%s\"...", params(fileName));
    buildLock_.lock();
    std::string text;
    try {
        FilePlain file(fileName);
        file.open(FilePlain::READ);
        char buffer[8192];
        while (!file.atEnd())
            text.append(buffer, file.read(buffer, sizeof buffer));
        file.close();
    } catch (const FileException& failure) {
        log_.error(messageCannotRead, params(fileName, failure.codeText()));
        log_.debug(1, "ConfReader: %s", params(failure.fullText()));
        buildLock_.unlock();
        return;
    } catch (...) {
        log_.error(messageCannotRead, params(fileName, "Unknown"));
        log_.debug(1, "ConfReader: Unknown error while building DOM tree from file \"%s\".",
                   params(fileName));
        buildLock_.unlock();
        return;
    }
    buildFromText(text, fileName);
    buildLock_.unlock();
}

void ConfReader::buildFromText(const std::string& text, const std::string& origin) {
    buildLock_.lock();
    // root_ is replaced before parsing, so after a syntax error lookups see only the entries read
    // before it, never the previous tree.
    root_ = std::make_unique<ConfNode>();
    root_->name = "Root";
    const auto tokens = tokenizeConf(text);
    Parser parser(tokens);
    try {
        parser.parseEntries(*root_);
        log_.debug(2, "ConfReader: DOM tree built.");
    } catch (const ConfigException& failure) {
        log_.debug(1, failure.message());
        const auto line =
            1 + std::count(text.begin(), text.begin() + static_cast<long>(parser.offset()), '\n');
        // The parser's own words tell the administrator what to mend, the line where.
        std::string reason = failure.message();
        // The administrator's message drops the debug prefix and keeps only the parser's reason.
        if (reason.starts_with(debugPrefix))
            reason.erase(0, debugPrefix.size());
        log_.error(messageSyntax, params(origin, failure.codeText()).append(line).append(reason));
        log_.debug(1, "ConfReader: %s, line %i.",
                   MessageParams().append(failure.fullText()).append(line));
    }
    buildLock_.unlock();
}

// Each round takes the next component off rest and moves to the child with that name, stopping
// once rest is empty. With duplicate names the first child in file order wins. A missing component
// makes node null, which ends the loop. An empty path gives null, and root_ itself is never
// returned.
const ConfNode* ConfReader::find(const std::string& path) const {
    if (!root_ || path.empty())
        return nullptr;
    const ConfNode* node = root_.get();
    std::string rest = path;
    while (node) {
        const std::string part = splitHead(rest, '.');
        node = node->child(part);
        if (rest.empty())
            return node;
    }
    return nullptr;
}

// Appends the child names in file order without clearing names first. A leaf still gives FOUND and
// adds nothing.
int ConfReader::getSubObjects(const std::string& path, std::vector<std::string>& names) const {
    const ConfNode* node = find(path);
    if (!node)
        return NOT_FOUND;
    for (const auto& child : node->children)
        names.push_back(child->name);
    return FOUND;
}

bool ConfReader::exists(const std::string& path) const {
    return find(path) != nullptr;
}

// Checks in order that the node exists, that it has a type, that the type equals the requested one
// exactly, and then expands references; value is written only on FOUND. A non-empty DirName is
// normalized and gets a trailing separator, while a FileName is only normalized.
int ConfReader::getValue(const std::string& path, const std::string& type,
                         std::string& value) const {
    log_.debug(5, "ConfReader: Getting %s %s...", params(type, path));
    const ConfNode* node = find(path);
    if (!node) {
        log_.debug(5, "ConfReader: Not found.");
        return NOT_FOUND;
    }
    if (node->type.empty()) {
        log_.debug(5, "ConfReader: Found, but has no value.");
        return NO_VALUE;
    }
    if (node->type != type) {
        log_.debug(1, "ConfReader: Found, but type is \"%s\", not \"%s\".",
                   params(node->type, type));
        return WRONG_TYPE;
    }
    std::string result = node->value;
    log_.debug(5, "ConfReader: Got raw value \"%s\".", params(result));
    const int expanded = expandReferences(path, result);
    if (expanded != FOUND)
        return expanded;
    if (type == "DirName" && !result.empty())
        result = FileUtils::addTrailingSeparator(FileUtils::normalizePath(result));
    else if (type == "FileName")
        result = FileUtils::normalizePath(result);
    log_.debug(5, "ConfReader: Got final value \"%s\".", params(result));
    value = result;
    return FOUND;
}

// Replaces the first "${...}" in each round and then rescans from the start, so a replacement that
// holds its own reference is expanded as well. With a = "${b}/x", b = "${c}" and c = "d", the
// value goes to "${c}/x" and then to "d/x". A value that keeps producing references, such as a =
// "${a}", fails with BAD_REFERENCE after 64 replacements.
int ConfReader::expandReferences(const std::string& path, std::string& value) const {
    for (int replaced = 0;; ++replaced) {
        const auto open = value.find("${");
        if (open == std::string::npos)
            return FOUND;
        const auto close = value.find('}', open + 2);
        if (close == std::string::npos || replaced >= maximumReferences) {
            log_.error(messageBadReference, params(path));
            return BAD_REFERENCE;
        }
        const std::string reference = value.substr(open + 2, close - open - 2);
        const ConfNode* node = find(reference);
        // A missing or valueless target gives the same codes as a missing or valueless path, and
        // is logged only at debug level.
        if (!node) {
            log_.debug(5, "ConfReader: Found, but reference inside value was not.");
            return NOT_FOUND;
        }
        if (node->type.empty()) {
            log_.debug(5, "ConfReader: Found, but reference inside value didn't have a value.");
            return NO_VALUE;
        }
        // The target's raw value is used whatever its non-empty type; only a DirName target gets a
        // trailing separator, and it is not normalized here.
        std::string replacement = node->value;
        if (node->type == "DirName")
            replacement = FileUtils::addTrailingSeparator(replacement);
        log_.debug(5, "ConfReader: Reference \"%s\" = \"%s\".", params(reference, replacement));
        value.replace(open, close - open + 1, replacement);
    }
}

int ConfReader::getString(const std::string& path, std::string& value, bool trim,
                          bool lowerCase) const {
    std::string text;
    const int result = getValue(path, "String", text);
    if (result != FOUND)
        return result;
    // Trimming and lower-casing act on the text after expansion; value stays untouched unless the
    // lookup is FOUND.
    if (trim)
        Quorix::trim(text);
    if (lowerCase)
        toLower(text);
    value = text;
    return FOUND;
}

int ConfReader::getBool(const std::string& path, bool& value) const {
    std::string text;
    const int result = getValue(path, "Bool", text);
    if (result != FOUND)
        return result;
    // Only the exact lower-case words are accepted: "True" or " true" gives BAD_BOOL.
    if (text != "true" && text != "false")
        return BAD_BOOL;
    value = text == "true";
    return FOUND;
}

int ConfReader::getInteger(const std::string& path, long& value) const {
    std::string text;
    const int result = getValue(path, "Integer", text);
    if (result == FOUND)
        value = std::strtol(text.c_str(), nullptr, 10);
    return result;
}

int ConfReader::getReal(const std::string& path, double& value) const {
    std::string text;
    const int result = getValue(path, "Real", text);
    // strtod follows the same rule: text that does not start with a number gives 0.0 and FOUND.
    if (result == FOUND)
        value = std::strtod(text.c_str(), nullptr);
    return result;
}

int ConfReader::getTrimmed(const std::string& path, const char* type, std::string& value) const {
    std::string text;
    const int result = getValue(path, type, text);
    // Trimming comes after getValue's path handling, so for DirName and FileName the normalizing
    // sees the untrimmed text.
    if (result == FOUND)
        value = trimmed(text);
    return result;
}

int ConfReader::getDirName(const std::string& path, std::string& value) const {
    return getTrimmed(path, "DirName", value);
}
int ConfReader::getFileName(const std::string& path, std::string& value) const {
    return getTrimmed(path, "FileName", value);
}
int ConfReader::getNetworkAddress(const std::string& path, std::string& value) const {
    return getTrimmed(path, "NetworkAddress", value);
}
int ConfReader::getNetworkIP(const std::string& path, std::string& value) const {
    return getTrimmed(path, "NetworkIP", value);
}
int ConfReader::getNetworkPort(const std::string& path, std::string& value) const {
    return getTrimmed(path, "NetworkPort", value);
}

// Only a TimeException from parse becomes BAD_TIME. Each lambda assigns only after its conversion
// succeeds, so value keeps its old contents when parsing throws.
template <class Parse>
int ConfReader::getParsed(const std::string& path, const char* type, Parse parse) const {
    std::string text;
    const int result = getValue(path, type, text);
    if (result != FOUND)
        return result;
    try {
        parse(text);
    } catch (const TimeException&) {
        return BAD_TIME;
    }
    return FOUND;
}

int ConfReader::getDateTime(const std::string& path, DateTime& value) const {
    return getParsed(path, "DateTime", [&](const std::string& text) { value = DateTime(text); });
}
int ConfReader::getDate(const std::string& path, DateTime& value) const {
    return getParsed(path, "Date", [&](const std::string& text) {
        value = DateTime(DateTime::parseDate(text), true);
    });
}
int ConfReader::getTime(const std::string& path, DateTime& value) const {
    return getParsed(path, "Time", [&](const std::string& text) {
        value = DateTime(DateTime::parseTime(text), true);
    });
}
int ConfReader::getTimeSpan(const std::string& path, TimeSpan& value) const {
    return getParsed(path, "TimeSpan",
                     [&](const std::string& text) { value = TimeSpan::fromText(text); });
}

} // namespace Quorix
