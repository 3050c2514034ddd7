/*
 * Polls the licence managers' status commands and answers from their reports: who holds a feature
 * and what share of its licences is in use. LicenseUsage runs a configured status command through
 * its runner and hands the output to parseFlexOutput or parseLumOutput. These fill two maps kept
 * between calls: holders under a key of manager, host, feature and user (plus source for flex),
 * and usage percentages under usageId. Later calls answer from those maps and poll again only on a
 * miss, so one poll serves every feature its report lists. Return statements and check specs are
 * built from the configured command texts by placeholder substitution.
 */
#include "Torvane/LicenseUsage.h"

#include "JobInstance/JobRunner.h"
#include "System/StringUtils.h"
#include "Torvane/RulesReader.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <optional>
#include <string_view>

namespace Quorix {

namespace {

// Message numbers for the logger's error and warning calls; poll maps runner failure codes 1 to 4
// onto the last four in order.
enum Message {
    NO_COMMANDS = 40,
    NO_HOLDER = 41,
    NO_PIPE = 42,
    CANNOT_START = 43,
    CANNOT_READ = 44,
    CANNOT_STOP = 45,
};

// Separates the parts of holder keys and usage ids; a control character, not a printable one, so
// parts holding blanks or ':' stay apart.
constexpr char RS = '\x1E';
// Time limits handed to the runner for a status poll, in seconds; a flex poll gets thirty times
// the LUM limit.
constexpr int flexLimitSeconds = 300;
constexpr int lumLimitSeconds = 10;

// Patterns for wildcardMatch: a flex feature's version line, one of its holder lines, and the
// dashed underline of a LUM count table, whose next line holds the counts.
const char* const flexVersionLine = "\"*\" v*, vendor*";
const char* const flexHolderLine = "* * * (v*) (*/* *), start * */* *:*";
const char* const lumTableLine = "--------    ------      ----------------  ----------*";

// The output's lines, trimmed, without the empty ones.
std::vector<std::string> outputLines(const std::string& output) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // "<=" also takes the piece after the last line feed, which may be empty and is then dropped.
    while (start <= output.size()) {
        auto end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        std::string line = output.substr(start, end - start);
        trim(line);
        if (!line.empty())
            lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

// The leading decimal number of a report's count (0 without one); none when it does not fit an
// int, which makes the line unreadable.
std::optional<int> countOf(std::string_view text) {
    int count = 0;
    // from_chars stops at the first non-digit, so "12 licenses" gives 12; with no leading digit it
    // fails with invalid_argument and count stays 0; only an overflow gives none.
    if (std::from_chars(text.data(), text.data() + text.size(), count).ec ==
        std::errc::result_out_of_range)
        return std::nullopt;
    return count;
}

// The number after the n-th "Total of " of a "Users of" line, if there is a readable one.
std::optional<int> totalAfter(const std::string& line, int occurrence) {
    std::size_t at = std::string::npos;
    for (int i = 0; i < occurrence; ++i) {
        // Each search starts one past the previous hit, so the loop finds the n-th occurrence.
        // Example "Users of f: (Total of 10 licenses issued; Total of 3 licenses in use)":
        // occurrence 1 gives 10, occurrence 2 gives 3.
        at = line.find("Total of ", at == std::string::npos ? 0 : at + 1);
        if (at == std::string::npos)
            return std::nullopt;
    }
    const std::string rest = line.substr(at + 9);
    const std::string number = rest.substr(0, rest.find(' '));
    // The number ends at the next blank and must be digits only, so "10;" or an empty number reads
    // as none.
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return countOf(number);
}

// The blank-separated tokens of a line, up to the first one that begins with the stop
// character (a holder line's fields end at its "(v" part); all of them without one.
std::vector<std::string_view> tokensOf(std::string_view line, char stop = 0) {
    std::vector<std::string_view> tokens;
    std::size_t at = 0;
    while (at < line.size()) {
        // Every byte up to 32, blanks, tabs and control characters, separates tokens.
        while (at < line.size() && static_cast<unsigned char>(line[at]) <= 32)
            ++at;
        const std::size_t start = at;
        while (at < line.size() && static_cast<unsigned char>(line[at]) > 32)
            ++at;
        if (at == start)
            break;
        // The stop applies only after three tokens, so a user name starting with '(' still counts;
        // "ann pc1 :0 (v2.0) ..." stops at "(v2.0)" with three tokens.
        if (stop && line[start] == stop && tokens.size() >= 3)
            break;
        tokens.push_back(line.substr(start, at - start));
    }
    return tokens;
}

// The licences a holder line takes: ", 5 licenses" after its start time, else one; none when
// the line is unreadable.
std::optional<int> licencesOfHolder(const std::string& line) {
    const auto start = line.find("), start ");
    // Searching from the start time keeps a " license" in earlier fields out; without "), start "
    // the whole line is searched.
    const auto word = line.find(" license", start == std::string::npos ? 0 : start);
    if (word == std::string::npos)
        return 1;
    std::size_t digits = word;
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(line[digits - 1])))
        --digits;
    // Only digits directly after ", " count, as in "..., 5 licenses" giving 5; any other "
    // license" text means one licence.
    if (digits == word || digits < 2 || line.compare(digits - 2, 2, ", ") != 0)
        return 1;
    // None only when the digits overflow an int.
    return countOf(std::string_view(line).substr(digits, word - digits));
}

int share(long long inUse, long long issued) {
    // A percentage rounded down: 3 of 10 gives 30, 2 of 3 gives 66; no issued licences reads as
    // full use, 100.
    return issued <= 0 ? 100
                       : static_cast<int>(std::clamp<long long>(inUse * 100 / issued, 0, INT_MAX));
}

std::string textAfterColon(const std::string& line) {
    // Without a ':' find gives npos, and npos + 1 wraps to 0, so the whole line is kept.
    return trimmedLeft(line.substr(line.find(':') + 1));
}

void replaceFirst(std::string& text, const std::string& placeholder, const std::string& value) {
    // Only the first occurrence is replaced; a text without the placeholder stays as it is.
    const auto at = text.find(placeholder);
    if (at != std::string::npos)
        text.replace(at, placeholder.size(), value);
}

// Values from a status report go into a command line: quotes in them could add arguments.
std::string withoutQuotes(std::string value) {
    removeChars(value, "\"'");
    return value;
}

} // namespace

std::string flexHolderKey(const std::string& host, const std::string& feature,
                          const std::string& user, const std::string& source) {
    std::string key;
    // Eight is "flex" plus its four separators.
    key.reserve(8 + host.size() + feature.size() + user.size() + source.size());
    key.append("flex")
        .append(1, RS)
        .append(host)
        .append(1, RS)
        .append(feature)
        .append(1, RS)
        .append(user);
    // The source part keeps the same user and feature apart per licence source; LUM keys have
    // none.
    key.append(1, RS).append(source);
    return key;
}

std::string lumHolderKey(const std::string& host, const std::string& feature,
                         const std::string& user) {
    return std::string("lum") + RS + host + RS + feature + RS + user;
}

std::string usageId(int licenseManager, const std::string& host, const std::string& feature,
                    const std::string& source) {
    // LUM ids are built with an empty source.
    return std::to_string(licenseManager) + RS + host + RS + feature + RS + source;
}

void parseFlexOutput(const std::string& output, const std::string& source,
                     const std::string& hostName, LicenseHolders& holders, LicenseUseCache& cache) {
    const std::vector<std::string> lines = outputLines(output);
    holders.reserve(holders.size() + lines.size()); // most lines of a large report are holders
    std::size_t index = 0;
    // Lines before the first "Users of " line are report preamble and are skipped.
    while (index < lines.size() &&
           !(lines[index].size() >= 9 && lines[index].compare(0, 9, "Users of ") == 0))
        ++index;
    while (index < lines.size()) {
        const std::string& head = lines[index++];
        // The feature name lies between "Users of " and the first ':', or runs to the line end
        // without one.
        const std::string feature = head.substr(
            9, head.find(':') == std::string::npos ? std::string::npos : head.find(':') - 9);
        // No issued total gives 0, which share turns into 100; a missing in-use total falls back
        // to the holders counted below.
        const int issued = totalAfter(head, 1).value_or(0);
        const std::optional<int> inUse = totalAfter(head, 2);
        std::string version;
        // The key "<feature>\<version>" changes at each version line, so holder lines are keyed by
        // the last version above them, and those before any version line by "<feature>\" alone.
        std::string versioned = feature + "\\";
        long long held = 0;
        for (; index < lines.size() && lines[index].compare(0, 9, "Users of ") != 0; ++index) {
            const std::string& line = lines[index];
            if (wildcardMatch(flexVersionLine, line)) {
                const auto at = line.find("\" v");
                version = normaliseVersion(line.substr(at + 3, line.find(',', at) - at - 3));
                versioned = feature + "\\" + version;
            } else if (wildcardMatch(flexHolderLine, line)) {
                const std::optional<int> licences = licencesOfHolder(line);
                if (!licences)
                    continue;
                // Capped at INT_MAX. Lines with an unreadable count were skipped before this;
                // lines with too few tokens below are still counted.
                held = std::min<long long>(held + *licences, INT_MAX);
                // A user name may hold blanks: the last two fields before the "(v" part are
                // host and display, the ones before them the user.
                const std::vector<std::string_view> tokens = tokensOf(line, '(');
                if (tokens.size() < 3)
                    continue;
                std::string user(tokens[0]);
                for (std::size_t i = 1; i + 2 < tokens.size(); ++i)
                    user += " " + std::string(tokens[i]);
                const std::string host(tokens[tokens.size() - 2]);
                const std::string display(tokens.back());
                // Holders are keyed by the short lower-case host, the part before the first '.',
                // with the printed form kept for return statements; a later line with the same key
                // replaces the earlier one.
                std::string shortHost = host.substr(0, host.find('.'));
                toLower(shortHost);
                toLower(user);
                holders.insert_or_assign(flexHolderKey(shortHost, versioned, user, source),
                                         LicenseHolder{shortHost, host, display});
            }
        }
        // One usage entry per block, under the version seen last in it and the host name passed
        // in, not the holders' hosts.
        cache[usageId(LM_FLEX, hostName, versioned, source)] = share(inUse.value_or(held), issued);
    }
}

void parseLumOutput(const std::string& output, const std::string& hostName, LicenseHolders& holders,
                    LicenseUseCache& cache,
                    const std::function<void(const std::string&)>& traceCached) {
    std::string text = output;
    removeChars(text, "\r");
    const std::vector<std::string> lines = outputLines(text);
    std::size_t index = 0;
    // search advances index past the matching line and returns it, or null at the end, so each
    // search starts after the previous match.
    const auto search = [&](const char* pattern) -> const std::string* {
        while (index < lines.size())
            if (wildcardMatch(pattern, lines[index++]))
                return &lines[index - 1];
        return nullptr;
    };
    // Declared outside the product loop, so these keep their last values across entries and
    // products.
    std::string user, group, node;
    for (;;) {
        const std::string* name = search("*Product Name:*");
        const std::string* versionLine = name ? search("*Product Version:*") : nullptr;
        // Parsing stops when a product lacks its version line, its table underline, or a line
        // after the underline.
        if (!versionLine || !search(lumTableLine) || index >= lines.size())
            return;
        const std::string product = textAfterColon(*name);
        const std::string feature = product + "\\" + normaliseVersion(textAfterColon(*versionLine));
        // The line after the underline: first token the licence count, second the count in use; a
        // missing token reads as 0, an overflowing one as none.
        const std::vector<std::string_view> counts = tokensOf(lines[index++]);
        const auto number = [&](std::size_t i) {
            return i < counts.size() ? countOf(counts[i]) : 0;
        };
        const std::optional<int> licences = number(0), used = number(1);
        // Without a user section the function returns before this product's usage is cached.
        if (!search("*---- User Information -----*"))
            return;
        bool inEntry = false;
        const auto store = [&] {
            holders[lumHolderKey(lowerCopy(node), feature, user)] =
                LicenseHolder{lowerCopy(node), "", group};
            inEntry = false;
        };
        while (index < lines.size()) {
            const std::string& line = lines[index];
            // A "=====" line ends the user section only between entries, at the first line or
            // right after a Node line stored one; inside an entry it is consumed like any other
            // line.
            if (!inEntry && wildcardMatch("=============*", line))
                break;
            ++index;
            inEntry = true;
            if (wildcardMatch("*User:*License*", line)) {
                const std::string rest = textAfterColon(line);
                user = rest.substr(0, rest.find(' '));
            } else if (wildcardMatch("*Group:*", line)) {
                const std::string rest = textAfterColon(line);
                group = rest.substr(0, rest.find("  "));
            } else if (wildcardMatch("*Node:*", line)) {
                node = textAfterColon(line);
                // A Node line completes an entry: store records the holder and clears inEntry.
                store();
            }
        }
        // Lines after the last Node line form an entry too, stored with the values read last.
        if (inEntry)
            store();
        // Example: a count line "5 2" gives share(2, 5) = 40.
        const std::string id = usageId(LM_LUM, hostName, feature, "");
        if (traceCached)
            traceCached("Adding license use of feature \"" + feature + "\", on host \"" + hostName +
                        "\" to cache.");
        // An unreadable count line reads as one without numbers.
        cache[id] = licences && used ? share(*used, *licences) : share(0, 0);
    }
}

LicenseUsage::LicenseUsage(CountedHandle<LoggerUnit> log, const std::string& hostName,
                           const LicenseManagerCommandSets& commands, Runner runner)
    : log_(std::move(log)), hostName_(hostName), commands_(commands), runner_(std::move(runner)) {}

// Returns a pointer into commands_, valid while that map is unchanged; each lookup that misses
// logs NO_COMMANDS and gives null.
const LicenseManagerCommands* LicenseUsage::commandsFor(const char* name) {
    const auto found = commands_.find(name);
    if (found != commands_.end())
        return &found->second;
    log_->error(NO_COMMANDS, MessageParams().append(name));
    return nullptr;
}

bool LicenseUsage::poll(const LicenseManagerCommands& commands, const std::string& arguments,
                        int limitSeconds, std::string& output) {
    log_->debug(3, "Running \"%s %s\"...",
                MessageParams().append(commands.statusCommand).append(arguments));
    const int result = runner_(commands.statusCommand, arguments, limitSeconds, output);
    // A finished and a stopped run both count as a poll whose output is parsed.
    if (result == RUN_FINISHED || result == RUN_STOPPED)
        return true;
    // Runner failures 1 to 4 pick their message by index; any other result logs CANNOT_START.
    const int codes[] = {0, NO_PIPE, CANNOT_START, CANNOT_READ, CANNOT_STOP};
    log_->error(result >= 1 && result <= 4 ? codes[result] : CANNOT_START,
                MessageParams().append(commands.statusCommand).append(arguments));
    return false;
}

bool LicenseUsage::getFlexLicenseData(const std::string& feature, const std::string& user,
                                      const std::string& source, LicenseHolder& holder) {
    log_->debug(2, "Getting FLEX license data...");
    // Holders are looked up under this instance's host name.
    const std::string key = flexHolderKey(hostName_, feature, user, source);
    if (const auto known = holders_.find(key); known != holders_.end()) {
        holder = known->second;
        log_->debug(3, "   Found existing flex license data");
        return true;
    }
    // A usage entry without a holder means the feature was already polled and this user holds
    // none, so it answers with an empty holder instead of polling again.
    if (cache_.count(usageId(LM_FLEX, hostName_, feature, source))) {
        holder = LicenseHolder();
        log_->debug(3, "   Found existing flex license data, but no usage");
        return true;
    }
    log_->debug(3, "   We don't have existing data, so we must run a poll.");
    const LicenseManagerCommands* commands = commandsFor("flex");
    if (!commands)
        return false;
    std::string arguments = commands->statusArguments;
    // Only the first "$license" in the arguments is replaced, by the quoted source.
    replaceFirst(arguments, "$license", "\"" + source + "\"");
    std::string output;
    if (!poll(*commands, arguments, flexLimitSeconds, output))
        return false;
    log_->debug(5, "Output from lm status command:\n%s", MessageParams().append(output));
    // Parsing fills holders_ and cache_ for every feature of the report, so later calls for those
    // features skip the poll.
    parseFlexOutput(output, source, hostName_, holders_, cache_);
    if (const auto known = holders_.find(key); known != holders_.end()) {
        holder = known->second;
        return true;
    }
    log_->debug(1,
                "Could not find data for feature \"%s\", user \"%s\", host \"%s\", license \"%s\".",
                MessageParams().append(feature).append(user).append(hostName_).append(source));
    return false;
}

// A holder only known to hold nothing gives no return statement: it would name no host.
std::string LicenseUsage::getFlexReturnStatement(const std::string& feature,
                                                 const std::string& user,
                                                 const Application& application) {
    log_->debug(4, "Getting FLEX license return statement...");
    const LicenseManagerCommands* commands = commandsFor("flex");
    if (!commands)
        return {};
    // Sources are tried in order; the first that yields a holder with a printed host builds the
    // statement, and sources whose lookup fails are skipped.
    for (const std::string& source : application.licenseSources) {
        LicenseHolder holder;
        if (!getFlexLicenseData(feature, user, source, holder) || holder.hostAsPrinted.empty())
            continue;
        std::string statement = "\"" + commands->returnCommand + "\" " + commands->returnArguments;
        replaceFirst(statement, "$license", "\"" + source + "\"");
        // "$feature" gets the name without its "\<version>" part; a user with a blank is quoted
        // after its quotes are stripped, so it stays one argument.
        replaceFirst(statement, "$feature", feature.substr(0, feature.find('\\')));
        replaceFirst(statement, "$user",
                     user.find(' ') == std::string::npos ? withoutQuotes(user)
                                                         : "\"" + withoutQuotes(user) + "\"");
        replaceFirst(statement, "$host", withoutQuotes(holder.hostAsPrinted));
        replaceFirst(statement, "$display", withoutQuotes(holder.display));
        return statement;
    }
    log_->warning(NO_HOLDER, MessageParams().append("flex").append(feature).append(user));
    return {};
}

std::string LicenseUsage::getFlexCheckSpec(const std::string& feature,
                                           const Application& application) {
    const LicenseManagerCommands* commands = commandsFor("flex");
    if (!commands)
        return {};
    std::string checkText;
    // One "flex\t<command>\t<source>\t<feature>" part per source, joined by two tabs; no sources
    // give an empty text.
    for (const std::string& source : application.licenseSources)
        checkText += (checkText.empty() ? "" : "\t\t") + std::string("flex\t") +
                     commands->statusCommand + "\t" + source + "\t" + feature;
    return checkText;
}

bool LicenseUsage::getLumLicenseData(const std::string& feature, const std::string& user,
                                     LicenseHolder& holder) {
    // Unlike flex there is no answer from cache_ alone: a holder miss always polls.
    const std::string key = lumHolderKey(hostName_, feature, user);
    if (const auto known = holders_.find(key); known != holders_.end()) {
        holder = known->second;
        return true;
    }
    const LicenseManagerCommands* commands = commandsFor("lum");
    std::string output;
    if (!commands || !poll(*commands, commands->statusArguments, lumLimitSeconds, output))
        return false;
    removeChars(output, "\r");
    log_->debug(5, "LUM status output:\n%s", MessageParams().append(output));
    parseLumOutput(output, hostName_, holders_, cache_,
                   [this](const std::string& line) { log_->debug(5, line); });
    if (const auto known = holders_.find(key); known != holders_.end()) {
        holder = known->second;
        return true;
    }
    return false;
}

std::string LicenseUsage::getLumCheckSpec(const std::string& feature, const Application&) {
    const LicenseManagerCommands* commands = commandsFor("lum");
    // LUM specs carry no source part.
    return commands ? "lum\t" + commands->statusCommand + "\t" + feature : std::string();
}

std::string LicenseUsage::getLumReturnStatement(const std::string&, const std::string&,
                                                const Application&) {
    // No placeholders are replaced here; feature, user and application are not used.
    const LicenseManagerCommands* commands = commandsFor("lum");
    return commands ? commands->returnCommand + " " + commands->returnArguments : std::string();
}

int LicenseUsage::getCachedLicenseUse(int licenseManager, const std::string& feature,
                                      const Application& application) {
    // Needs at least one licence source, since front() on an empty list is undefined; the id uses
    // the first one.
    const std::string id =
        usageId(licenseManager, hostName_, feature, application.licenseSources.front());
    // Checking wants(5) first avoids building the parameters when level 5 is not logged.
    if (LoggerUnit::wants(5))
        log_->debug(5,
                    "Getting cached license use for application \"%s\", feature \"%s\", on host "
                    "\"%s\". (id=\"%s\".)",
                    MessageParams()
                        .append(application.handle)
                        .append(feature)
                        .append(hostName_)
                        .append(id));
    const auto found = cache_.find(id);
    log_->debug(5, found == cache_.end() ? "   Not found." : "   Found it.");
    // -1 means no entry; otherwise the percentage share stored.
    return found == cache_.end() ? -1 : found->second;
}

int LicenseUsage::getLicenseUsage(int licenseManager, const std::string& feature,
                                  const Application& application) {
    log_->debug(4, "Getting license usage...");
    if (licenseManager == LM_NONE) {
        log_->debug(4, "Got not license type - cannot get license usage.");
        return -1;
    }
    log_->debug(4, "Checking if we have cached license usage data...");
    const int cached = getCachedLicenseUse(licenseManager, feature, application);
    if (cached >= 0) {
        log_->debug(4, "Found cached license usage data...");
        return cached;
    }
    log_->debug(4, "Found no cached license usage data...");
    LicenseHolder ignored;
    // The poll runs with an empty user only to fill cache_; its result and the holder are ignored,
    // and the cache is read again below.
    if (licenseManager == LM_FLEX) {
        log_->debug(4, "Getting flex license usage data...");
        getFlexLicenseData(feature, "", application.licenseSources.front(), ignored);
    } else if (licenseManager == LM_LUM) {
        log_->debug(4, "Getting IBM LUM license usage data...");
        getLumLicenseData(feature, "", ignored);
    } else {
        // Any other manager gives -1 without a poll.
        return -1;
    }
    return getCachedLicenseUse(licenseManager, feature, application);
}

} // namespace Quorix
