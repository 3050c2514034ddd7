/*
 * Reads a rules file of BEGIN/END sections into a RulesSet: a global disable threshold,
 * application blocks separated by '-' lines, priorities per handle and numbered rules made of
 * triggers. read() skips the parse when the file's modification time and path equal those
 * recorded, otherwise empties the tables and hands each section to its reader. Application keys
 * collect in a Block that is checked for completeness and licence consistency before storeBlock
 * keeps it; blocks whose identity patterns exclude this machine go to ignoredHandles, so priority
 * and rule lines for them are skipped quietly. Applications must come before priorities and rules,
 * which look their handles up.
 */
#include "Torvane/RulesReader.h"

#include "File/FileException.h"
#include "File/FileOps.h"
#include "Logger/LogSettings.h"
#include "System/StringUtils.h"
#include "Time/TimeException.h"
#include "Time/TimeSpan.h"

#include <cctype>
#include <cstdlib>

namespace Quorix {

namespace {

// Message numbers passed to the logger's warning and error calls; each names one kind of problem
// in the rules file.
enum Message {
    CANNOT_OPEN = 10,
    OUTSIDE_SECTION = 11,
    INCOMPLETE_BLOCK = 12,
    BAD_METHOD = 14,
    BAD_LICENSE_MANAGER = 15,
    UNKNOWN_KEY = 16,
    SECTION_NOT_ENDED = 17,
    UNKNOWN_HANDLE = 18,
    BAD_PRIORITY = 19,
    NO_OPERATOR = 20,
    UNKNOWN_TRIGGER = 21,
    NO_VALUE = 22,
    BAD_OPERATOR = 23,
    BAD_RANGE = 24,
    BAD_LIST = 25,
    BAD_VALUE = 26,
    FILE_NOT_FOUND = 48,
    APPLICATION_WITHOUT_RULES = 49,
    LICENSE_USE_WITHOUT_MANAGER = 53,
    DUPLICATE_RULE = 54,
    MISSING_LICENSE_SOURCE = 57,
    LICENSES_DISAGREE = 62,
    NO_DISABLE_THRESHOLD = 70,
    BAD_DURATION = 71,
};

// A block is stored only when its counter reaches this: one handle line, the first exe line, a
// readable timeout and a known method, which counts twice, give 1+1+1+2 = 5. Repeated handle lines
// also count.
constexpr int completeBlock = 5;
// Characters that make up a trigger's comparison operator; the operator is the longest run of
// them.
const char* const operatorCharacters = "><=!";
// Characters allowed in trigger values: digits and the point, so no sign or exponent passes.
const char* const numberCharacters = "0123456789.";

struct NamedCode {
    const char* name;
    int code;
};

const NamedCode methods[] = {{"none", METHOD_NONE},       {"log", METHOD_LOG},
                             {"susp", METHOD_SUSPEND},    {"suspend", METHOD_SUSPEND},
                             {"term", METHOD_TERMINATE},  {"terminate", METHOD_TERMINATE},
                             {"corrupt", METHOD_CORRUPT}, {"uninstall", METHOD_UNINSTALL},
                             {"standby", METHOD_STANDBY}};
const NamedCode priorities[] = {{"low", PRIORITY_LOW},
                                {"normal", PRIORITY_NORMAL},
                                {"high", PRIORITY_HIGH},
                                {"total", PRIORITY_TOTAL}};
const NamedCode operators[] = {{"<", OP_LESS},           {">", OP_GREATER}, {"<=", OP_LESS_EQUAL},
                               {">=", OP_GREATER_EQUAL}, {"=", OP_EQUAL},   {"!=", OP_NOT_EQUAL}};
const NamedCode activityKeys[] = {{"keyboard", ACTIVITY_KEYBOARD},
                                  {"mouse", ACTIVITY_MOUSE},
                                  {"cpu", ACTIVITY_CPU},
                                  {"i/o", ACTIVITY_IO}};

// An exact, case-sensitive search, so callers lower-case names first; null when no entry matches.
template <std::size_t N>
const NamedCode* lookup(const NamedCode (&table)[N], const std::string& name) {
    for (const auto& entry : table)
        if (name == entry.name)
            return &entry;
    return nullptr;
}

// The longest leading decimal number: optional sign, digits, optional point and digits.
double leadingDecimal(const std::string& text) {
    // Example: "12.5 of 20" reads as 12.5, "1.2.3" as 1.2, and text with no leading digits as 0.
    std::size_t end = 0;
    if (end < text.size() && (text[end] == '+' || text[end] == '-'))
        ++end;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])))
        ++end;
    if (end < text.size() && text[end] == '.')
        for (++end; end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]));)
            ++end;
    return std::strtod(text.substr(0, end).c_str(), nullptr);
}

bool onlyNumberCharacters(const std::string& text) {
    return text.find_first_not_of(numberCharacters) == std::string::npos;
}

bool matches(const std::string& pattern, const std::string& name) {
    return wildcardMatch(pattern, name);
}

// The seconds of a duration in the "P" form; false when they are too many for a span.
bool spanSeconds(const std::string& text, int& seconds) {
    try {
        seconds = TimeSpan::fromText(text).seconds();
        return true;
    } catch (const TimeException&) {
        return false;
    }
}

} // namespace

// Left as written when it holds a character other than digits, point and dash, is a lone point or
// has no point; otherwise it passes through trimTrailingZeros and an empty result becomes "0".
std::string normaliseVersion(const std::string& version) {
    if (version.find_first_not_of("0123456789.-") != std::string::npos || version == "." ||
        version.find('.') == std::string::npos)
        return version;
    std::string normal = version;
    trimTrailingZeros(normal);
    return normal.empty() ? "0" : normal;
}

// Lower-cases and unquotes, then writes both slash kinds as '/' and collapses runs after the first
// character. Example: C:\Prog\\x.exe becomes c:/prog/x.exe, while a leading pair of separators
// stays as //.
std::string normaliseExecutable(const std::string& value) {
    std::string text = lowerCopy(value);
    unquote(text);
    std::string normal;
    bool lastWasSeparator = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool separator = text[i] == '/' || text[i] == '\\';
        if (i == 0 || !separator) {
            normal += separator ? '/' : text[i];
            lastWasSeparator = false;
        } else if (!lastWasSeparator) {
            normal += '/';
            lastWasSeparator = true;
        }
    }
    return normal;
}

// Splits on commas and drops items that are empty after trimming. An item starting with a quote
// runs to the closing quote, keeping the quotes and any commas inside, and text after it up to the
// next comma is dropped. Example: "a,b" x, c gives the quoted "a,b" and c.
std::vector<std::string> splitRestartCommands(const std::string& value) {
    std::vector<std::string> commands;
    std::size_t pos = 0;
    while (pos < value.size()) {
        std::size_t start = pos;
        while (start < value.size() && static_cast<unsigned char>(value[start]) <= 32)
            ++start;
        std::string item;
        std::size_t next;
        if (start < value.size() && value[start] == '"') {
            const auto close = value.find('"', start + 1);
            if (close != std::string::npos)
                item = value.substr(start, close - start + 1);
            // Without a closing quote the item stays empty and is dropped, and splitting resumes
            // at the next comma after the opening quote.
            next = value.find(',', close == std::string::npos ? start : close);
        } else {
            next = value.find(',', pos);
            item = value.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        }
        item = trimmed(item);
        if (!item.empty())
            commands.push_back(item);
        if (next == std::string::npos)
            break;
        pos = next + 1;
    }
    return commands;
}

RulesReader::RulesReader(const std::string& path, const Identity& identity, LoggerUnit& log,
                         RulesSet& rules)
    : path_(path), identity_(identity), log_(log), rules_(rules), file_(path) {}

// Message parameters holding the current line number and the file path, to which callers append
// details.
MessageParams RulesReader::at() const {
    return MessageParams().append(lineNumber_).append(path_);
}

RulesReader::Result RulesReader::read() {
    FileOps::FileInfo info;
    // A file whose modification time and path equal the recorded ones is not parsed again, and the
    // tables are kept as they are.
    if (FileOps::getFileInfo(path_, info)) {
        const std::int64_t modified = DateTime(info.written, true).seconds();
        if (modified == rules_.readModification && path_ == rules_.readPath) {
            log_.debug(1, "No need to re-read \"%s\".", MessageParams().append(path_));
            return UNCHANGED;
        }
        rules_.readModification = modified;
        rules_.readPath = path_;
    } else {
        // Without file information the read still goes on, and the open below decides whether it
        // fails.
        log_.warning(FILE_NOT_FOUND, MessageParams().append(path_));
    }
    // Emptied before parsing; rulesByHandle is cleared by the rules section, and global values are
    // only overwritten.
    rules_.applications.clear();
    rules_.rules.clear();
    rules_.ignoredHandles.clear();
    rules_.identityLines.clear();
    try {
        file_.open(FilePlain::READ);
    } catch (const FileException&) {
        log_.error(CANNOT_OPEN, MessageParams().append(path_));
        return FAILED;
    }
    try {
        std::string line;
        while (nextLine(line)) {
            // Outside a section only BEGIN lines count; the name is what follows the five letters,
            // so "BEGIN rules" and "BEGINrules" both open the rules section.
            if (line.size() < 5 || line.compare(0, 5, "BEGIN") != 0) {
                log_.warning(OUTSIDE_SECTION, at().append(line));
                continue;
            }
            const std::string section = trimmedLeft(line.substr(5));
            bool readOk = true;
            if (section == "global")
                readOk = readGlobalSection();
            else if (section == "applications")
                readOk = readApplicationsSection();
            else if (section == "priorities")
                readOk = readPrioritiesSection();
            else if (section == "rules")
                readOk = readRulesSection();
            else
                skipToEnd(section);
            // A failed section stops the whole read; what earlier sections stored stays in the
            // tables.
            if (!readOk) {
                file_.close();
                return FAILED;
            }
        }
        file_.close();
    } catch (const FileException&) {
        log_.error(CANNOT_OPEN, MessageParams().append(path_));
        return FAILED;
    }
    logUnusedApplications();
    // A threshold of zero, from no global line or an unreadable value, draws a warning, but the
    // read still succeeds.
    if (!rules_.global.disableThreshold)
        log_.warning(NO_DISABLE_THRESHOLD, MessageParams().append(path_));
    return READ;
}

bool RulesReader::nextLine(std::string& line) {
    // Every physical line is counted, blank and comment lines included, so at() names the file's
    // real line; lines are trimmed at both ends before use.
    while (!file_.atEnd()) {
        line = file_.readLine();
        ++lineNumber_;
        trim(line);
        if (!line.empty() && line[0] != '#')
            return true;
    }
    return false;
}

void RulesReader::skipToEnd(const std::string& section) {
    std::string line;
    log_.debug(1, "Unknown begin line \"%s\" in \"%s\". Skipping to next END line.",
               MessageParams().append(section).append(path_));
    // An unknown section's content is discarded up to END; reaching the end of the file here is
    // not an error.
    while (nextLine(line) && line != "END") {
    }
}

bool RulesReader::sectionEndedEarly() {
    // Called when the file ends inside a section; the false return makes read() fail.
    log_.error(SECTION_NOT_ENDED, at());
    return false;
}

void RulesReader::logUnusedApplications() {
    // Warns for each stored application whose handle no rule referenced.
    for (const auto& [handle, application] : rules_.applications)
        if (!rules_.rulesByHandle.count(handle))
            log_.warning(APPLICATION_WITHOUT_RULES, MessageParams().append(handle));
}

bool RulesReader::readGlobalSection() {
    log_.debug(3, "Reading global section...");
    std::string line;
    while (nextLine(line)) {
        if (line == "END") {
            log_.debug(3, "Got 'END' of global.");
            return true;
        }
        // Only lines beginning with disable-threshold, case-sensitive, are read; others are
        // skipped silently, and the last such line wins.
        if (line.size() < 17 || line.compare(0, 17, "disable-threshold") != 0)
            continue;
        const auto colon = line.find(':');
        // The value follows the first colon. Example: "disable-threshold: 0.8 load" gives 0.8, and
        // a line without a colon gives 0.
        const double threshold =
            colon == std::string::npos ? 0 : leadingDecimal(trimmedLeft(line.substr(colon + 1)));
        rules_.global.disableThreshold = threshold;
        log_.debug(5, "   disable-threshold=%i", MessageParams().append(threshold));
    }
    return sectionEndedEarly();
}

bool RulesReader::readApplicationsSection() {
    log_.debug(3, "Reading applications section...");
    Block block;
    std::string line;
    while (nextLine(line)) {
        if (line == "END") {
            closeBlockAtEnd(block);
            log_.debug(3, "Got 'END' of appliations.");
            return true;
        }
        // A line starting with '-' separates blocks; END closes the last one.
        if (line[0] == '-') {
            closeBlockAtSeparator(block);
            continue;
        }
        std::string value = line;
        // The key is the text before the first '=', trimmed and lower-cased; the value keeps its
        // case.
        const std::string key = lowerCopy(trimmedRight(splitHead(value, '=')));
        if (!readApplicationKey(key, trimmedLeft(value), block))
            return false;
    }
    return sectionEndedEarly();
}

// A duration in the "P" form, or a plain number of seconds.
bool RulesReader::readDuration(const std::string& key, const std::string& value, int& seconds) {
    // Plain seconds are limited to nine digits so that atoi cannot overflow. On failure the target
    // keeps its earlier value, since it is written only after a successful parse.
    const bool plainSeconds = !value.empty() && value.size() < 10 &&
                              value.find_first_not_of("0123456789") == std::string::npos;
    if (plainSeconds) {
        seconds = std::atoi(value.c_str());
    } else if (value.empty() || value[0] != 'P' || !spanSeconds(value, seconds)) {
        log_.error(BAD_DURATION, at().append(value));
        return false;
    }
    log_.debug(5, "   " + key + "=%i seconds", MessageParams().append(seconds));
    return true;
}

bool RulesReader::readApplicationKey(const std::string& key, const std::string& value,
                                     Block& block) {
    // Returns false, which ends the whole read, only for an unknown method or licence manager;
    // other bad values are logged and the block goes on. The counter steps here decide
    // completeness against completeBlock.
    Application& app = block.application;
    const std::string lower = lowerCopy(value);
    if (key == "handle") {
        app.handle = value;
        ++block.counter;
        log_.debug(5, "   handle=%s", MessageParams().append(value));
    } else if (key == "irq") {
        // The result is not checked: a bad irq is logged but leaves the block's completeness
        // untouched.
        readDuration(key, value, app.irqSeconds);
    } else if (key == "os") {
        matchPattern(key, value, identity_.os, block);
    } else if (key == "arch") {
        matchPattern(key, value, identity_.arch, block);
    } else if (key == "user") {
        // Identity keys decide whether the block applies to this machine; user and host lines are
        // also kept as written for storeBlock.
        matchPatternList(key, value, identity_.user, block);
        block.identityLines.push_back(key + "=" + value);
    } else if (key == "host") {
        matchPatternList(key, value, identity_.host, block);
        block.identityLines.push_back(key + "=" + value);
    } else if (key == "exe") {
        // Every exe is kept in normalised form, but only the first counts toward completeness.
        app.executables.push_back(normaliseExecutable(value));
        if (app.executables.size() == 1)
            ++block.counter;
        log_.debug(5, "   exe=%s", MessageParams().append(app.executables.back()));
    } else if (key == "match-children") {
        app.matchChildren = lower == "yes";
        log_.debug(5, "   match-children=%s",
                   MessageParams().append(app.matchChildren ? "yes" : "no"));
    } else if (key == "restart") {
        for (const auto& command : splitRestartCommands(lower)) {
            app.restartCommands.push_back(command);
            log_.debug(5, "   Restart=%s", MessageParams().append(command));
        }
    } else if (key == "multiple") {
        // Once any multiple line says yes, it stays true.
        app.multiple = app.multiple || lower == "yes";
        log_.debug(5, "   multiple=%s", MessageParams().append(lower));
    } else if (key == "exclude") {
        app.excludes.push_back(lower);
        log_.debug(5, "   exclude=%s", MessageParams().append(lower));
    } else if (key == "timeout") {
        if (readDuration(key, value, app.timeoutSeconds))
            ++block.counter;
    } else if (key == "method") {
        // Counted before and after the lookup, so a known method adds two.
        ++block.counter;
        const NamedCode* method = lookup(methods, lower);
        if (!method) {
            log_.error(BAD_METHOD, at().append(value));
            return false;
        }
        app.method = static_cast<ApplicationMethod>(method->code);
        ++block.counter;
        log_.debug(5, "   method=%s", MessageParams().append(methodName(method->code)));
    } else if (key == "term-excl") {
        // Compared as written, so only a lower-case yes sets it.
        app.termExcl = value == "yes";
        log_.debug(5, "   term-excl=%s", MessageParams().append(app.termExcl ? "yes" : "no"));
    } else if (key == "lm") {
        if (lower != "flex" && lower != "lum") {
            log_.error(BAD_LICENSE_MANAGER, at().append(value));
            return false;
        }
        app.licenseManager = lower == "flex" ? LM_FLEX : LM_LUM;
        log_.debug(5, "   lm=%s", MessageParams().append(lower));
    } else if (key == "std-delay") {
        readDuration(key, value, app.stdDelaySeconds);
    } else if (key == "std-level") {
        // Text that does not parse reads as 0 and so becomes 1, like any value outside 1 to 5.
        app.stdLevel = static_cast<int>(std::strtol(value.c_str(), nullptr, 10));
        if (app.stdLevel < 1 || app.stdLevel > 5) {
            log_.debug(3, "   Non-standard std-level '%s' (not 1-5), setting it to '1'",
                       MessageParams().append(value));
            app.stdLevel = 1;
        }
        log_.debug(5, "   std-level=%i", MessageParams().append(app.stdLevel));
    } else if (key == "feature") {
        // The part after the first backslash is a version and is normalised; a feature without a
        // backslash is kept whole.
        const auto backslash = value.find('\\');
        app.features.push_back(backslash == std::string::npos
                                   ? value
                                   : value.substr(0, backslash) + "\\" +
                                         normaliseVersion(value.substr(backslash + 1)));
        log_.debug(5, "   feature=%s", MessageParams().append(app.features.back()));
    } else if (key == "lmserver") {
        app.licenseSources.push_back(value);
        log_.debug(5, "   lmserver=%s", MessageParams().append(value));
    } else if (key == "license") {
        // A licence file is kept only if its path exists; otherwise an error is logged and the
        // block continues.
        if (FileOps::exists(value)) {
            app.licenseSources.push_back(value);
            log_.debug(5, "   license=%s", MessageParams().append(value));
        } else {
            log_.error(MISSING_LICENSE_SOURCE, MessageParams().append(value));
        }
    } else if (const NamedCode* activity = lookup(activityKeys, key)) {
        std::string weight = value;
        const std::string threshold = splitHead(weight, ' ');
        ActivityCriterion& criterion = app.activityCriteria[activity->code];
        criterion.threshold = leadingDecimal(threshold);
        criterion.weight = leadingDecimal(trimmedLeft(weight));
        ++app.activityCriterionCount;
        log_.debug(
            5, "   %s=%i %i",
            MessageParams().append(key).append(criterion.threshold).append(criterion.weight));
    } else {
        log_.error(UNKNOWN_KEY, at().append(key));
    }
    return true;
}

void RulesReader::matchPattern(const std::string& key, const std::string& value,
                               const std::string& name, Block& block) {
    std::string pattern = lowerCopy(value);
    const bool negated = !pattern.empty() && pattern[0] == '!';
    if (negated)
        pattern = trimmedLeft(pattern.substr(1));
    // The block is ignored when a plain pattern fails to match or a negated one matches. Example:
    // os=!linux on an os of linux ignores it. The flag stays set for the rest of the block.
    const bool ignoreNow = negated == matches(pattern, name);
    block.ignored = block.ignored || ignoreNow;
    log_.debug(5, "   " + key + "=(%s) %s%s",
               MessageParams()
                   .append(ignoreNow ? "IGNORE" : "MATCHING")
                   .append(negated ? "! " : "")
                   .append(pattern));
}

void RulesReader::matchPatternList(const std::string& key, const std::string& value,
                                   const std::string& name, Block& block) {
    const std::string list = lowerCopy(value);
    std::vector<std::string> items;
    splitToList(list, ',', items, 0);
    bool negatedSeen = false;
    // Example: user=!root, ann, bob admits ann and bob, ignores root through the negated item, and
    // ignores any other user because no item matches.
    for (std::string item : items) {
        trim(item);
        const bool negated = !item.empty() && item[0] == '!';
        const std::string pattern = negated ? trimmedLeft(item.substr(1)) : item;
        negatedSeen = negatedSeen || negated;
        if (!matches(pattern, name))
            continue;
        // The first item that matches decides: a negated one excludes, a plain one admits.
        block.ignored = block.ignored || negated;
        log_.debug(5, "   " + key + "=(%s) %s%s",
                   MessageParams()
                       .append(negated ? "IGNORE" : "MATCHING")
                       .append(negatedSeen ? "! " : "")
                       .append(pattern));
        return;
    }
    // No item matched, so the block does not apply here.
    block.ignored = true;
    log_.debug(5, "   " + key + "=(%s) %s", MessageParams().append("IGNORE").append(list));
}

void RulesReader::closeBlockAtSeparator(Block& block) {
    // A separator with no counted lines before it, such as a leading or doubled one, closes
    // nothing.
    if (block.counter == 0)
        return;
    const Application& app = block.application;
    log_.debug(3, "End of application \"%s\".", MessageParams().append(app.handle));
    // Licence keys go together: features, sources and a manager are all present or all absent.
    const bool withoutLicences =
        app.features.empty() && app.licenseSources.empty() && app.licenseManager == LM_NONE;
    const bool withLicences =
        !app.features.empty() && !app.licenseSources.empty() && app.licenseManager != LM_NONE;
    if (block.counter < completeBlock)
        log_.error(INCOMPLETE_BLOCK, at().append(block.counter));
    else if (!withoutLicences && !withLicences)
        log_.error(LICENSES_DISAGREE, at().append(app.handle));
    else
        storeBlock(block);
    // A rejected block leaves nothing behind for the next one.
    block = Block();
}

void RulesReader::closeBlockAtEnd(Block& block) {
    // At END only completeness is checked; a block with nothing counted is dropped without a
    // message.
    if (block.counter > 0 && block.counter < completeBlock)
        log_.error(INCOMPLETE_BLOCK, at().append(block.counter));
    else if (block.counter >= completeBlock)
        storeBlock(block);
    block = Block();
}

void RulesReader::storeBlock(Block& block) {
    Application& app = block.application;
    // Identity lines are kept even for an ignored block.
    if (!block.identityLines.empty())
        rules_.identityLines[app.handle] = block.identityLines;
    if (block.ignored) {
        // Ignored handles are remembered, so priority and rule lines naming them are skipped
        // without an unknown-handle error.
        rules_.ignoredHandles.insert(app.handle);
        log_.debug(4, "Ignored application \"%s\".", MessageParams().append(app.handle));
        return;
    }
    log_.debug(4, "Added valid application \"%s\".", MessageParams().append(app.handle));
    // An application without licence sources gets one empty source, so it always has at least one.
    if (app.licenseSources.empty())
        app.licenseSources.push_back("");
    rules_.applications.emplace(app.handle, app);
}

bool RulesReader::readPrioritiesSection() {
    log_.debug(3, "Reading priorities section...");
    std::string line;
    while (nextLine(line)) {
        if (line == "END") {
            log_.debug(3, "Got 'END' of priorities.");
            return true;
        }
        std::vector<std::string> fields;
        // Padded to five fields so that missing ones are empty: the handle, then three fields the
        // log names host, user and group, then the priority. Only the handle keeps its case.
        splitToList(line, ',', fields, 5);
        fields.resize(5);
        for (auto& field : fields)
            trim(field);
        const std::string& handle = fields[0];
        if (rules_.ignoredHandles.count(handle)) {
            log_.debug(5, "   Ignored \"%s\".", MessageParams().append(handle));
            continue;
        }
        // The handle must already be stored, so the applications section has to come first.
        const auto application = rules_.applications.find(handle);
        if (application == rules_.applications.end()) {
            log_.error(UNKNOWN_HANDLE, at().append(handle));
            continue;
        }
        for (std::size_t i = 1; i < 5; ++i)
            toLower(fields[i]);
        const NamedCode* priority = lookup(priorities, fields[4]);
        // Unknown handles and priorities are logged and the line is skipped; only a missing END
        // fails this section.
        if (!priority) {
            log_.error(BAD_PRIORITY, at().append(fields[4]));
            continue;
        }
        application->second.priorities.push_back(
            {fields[1], fields[2], fields[3], static_cast<Priority>(priority->code)});
        log_.debug(5, "   Handle=%s, Priority=%s, user=%s, host=%s, group=%s",
                   MessageParams()
                       .append(handle)
                       .append(fields[4])
                       .append(fields[2])
                       .append(fields[1])
                       .append(fields[3]));
    }
    return sectionEndedEarly();
}

bool RulesReader::readRulesSection() {
    log_.debug(3, "Reading rules section...");
    // Rule references are rebuilt from this section alone.
    rules_.rulesByHandle.clear();
    std::string line;
    while (nextLine(line)) {
        if (line == "END") {
            log_.debug(3, "Got 'END' of rules.");
            return true;
        }
        readRuleLine(line);
    }
    return sectionEndedEarly();
}

void RulesReader::readRuleLine(const std::string& line) {
    // Line form: number, handle, then triggers joined by '+'. A number that does not parse reads
    // as 0.
    std::string rest = line;
    const std::string numberText = trimmed(splitHead(rest, ','));
    const int number = static_cast<int>(std::strtol(numberText.c_str(), nullptr, 10));
    trimLeft(rest);
    // A repeated number is rejected even when its handle would be ignored, because this check
    // comes first.
    if (rules_.rules.count(number)) {
        log_.error(DUPLICATE_RULE, at().append(numberText));
        return;
    }
    const std::string handle = trimmedRight(splitHead(rest, ','));
    trimLeft(rest);
    log_.debug(5, "   handle=%s", MessageParams().append(handle));
    if (rules_.ignoredHandles.count(handle)) {
        log_.debug(5, "      Ignored");
        return;
    }
    const auto application = rules_.applications.find(handle);
    if (application == rules_.applications.end()) {
        log_.error(UNKNOWN_HANDLE, at().append(handle));
        return;
    }
    Rule rule;
    rule.number = number;
    rule.handle = handle;
    std::vector<std::string> parts;
    splitToList(rest, '+', parts, 0);
    // Triggers that fail to parse are logged and left out; the rule is stored even with none.
    for (const auto& part : parts) {
        Trigger trigger;
        if (parseTrigger(trimmed(part), application->second, trigger))
            rule.triggers.push_back(trigger);
    }
    rules_.rules[number] = rule;
    rules_.rulesByHandle[handle].push_back(number);
    log_.debug(4, "Added rule %i for handle %s", MessageParams().append(number).append(handle));
    // The rule is rendered only at debug level 5, where it would be logged.
    if (debugLevel() >= 5)
        log_.debug(5, renderRule(rule));
}

bool RulesReader::parseTrigger(const std::string& text, const Application& application,
                               Trigger& trigger) {
    // The trigger name is the text before the first operator character and must be a key of
    // rules_.triggerNames.
    const auto operatorStart = text.find_first_of(operatorCharacters);
    if (operatorStart == std::string::npos) {
        log_.error(NO_OPERATOR, at());
        return false;
    }
    const std::string name = trimmedRight(text.substr(0, operatorStart));
    const auto kind = rules_.triggerNames.find(name);
    if (kind == rules_.triggerNames.end()) {
        log_.error(UNKNOWN_TRIGGER, at().append(name));
        return false;
    }
    // A licence-use trigger needs an application with a licence manager.
    if (kind->second == TRIGGER_LICENSE_USE && application.licenseManager == LM_NONE) {
        log_.error(LICENSE_USE_WITHOUT_MANAGER, at());
        return false;
    }
    // The operator is the whole run of operator characters, so a pair like => or <> is taken whole
    // and then rejected as unknown.
    auto operatorEnd = text.find_first_not_of(operatorCharacters, operatorStart);
    if (operatorEnd == std::string::npos)
        operatorEnd = text.size();
    const std::string operatorText =
        trimmedRight(text.substr(operatorStart, operatorEnd - operatorStart));
    const std::string value = trimmedLeft(text.substr(operatorEnd));
    // An empty value is reported before the operator is validated.
    if (value.empty()) {
        log_.error(NO_VALUE, at());
        return false;
    }
    const NamedCode* op = lookup(operators, operatorText);
    if (!op) {
        log_.error(BAD_OPERATOR, at().append(operatorText));
        return false;
    }
    trigger.kind = kind->second;
    trigger.op = static_cast<TriggerOperator>(op->code);
    // [a-b] gives a range and [a,b,...] a list; anything else must be one plain number. Example: x
    // >= 2.5 gives operator >= and value 2.5.
    if (value.size() >= 2 && value.front() == '[' && value.back() == ']') {
        const std::string inner = value.substr(1, value.size() - 2);
        const auto dash = inner.find('-');
        if (dash != std::string::npos) {
            const std::string first = trimmedRight(inner.substr(0, dash));
            const std::string last = trimmedLeft(inner.substr(dash + 1));
            // Ends may hold only digits and points; an empty first end passes and reads as 0, so [
            // -5] is the range 0 to 5.
            if (last.empty() || !onlyNumberCharacters(first) || !onlyNumberCharacters(last)) {
                log_.error(BAD_RANGE, at());
                return false;
            }
            trigger.values = {leadingDecimal(first), leadingDecimal(last)};
            trigger.isRange = true;
            return true;
        }
        std::vector<std::string> items;
        splitToList(inner, ',', items, 0);
        for (std::string item : items) {
            trim(item);
            if (!onlyNumberCharacters(item)) {
                log_.error(BAD_LIST, at());
                return false;
            }
            trigger.values.push_back(leadingDecimal(item));
        }
        return true;
    }
    // Only digits and points pass, so a sign is rejected, while 1.2.3 passes and reads as 1.2
    // through leadingDecimal.
    if (!onlyNumberCharacters(value)) {
        log_.error(BAD_VALUE, at());
        return false;
    }
    trigger.values = {leadingDecimal(value)};
    return true;
}

} // namespace Quorix
