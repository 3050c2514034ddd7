/*
 * Reads licence manager status reports into a LicenseUsageTable keyed by "feature\version",
 * holding issued, in-use and vendor, and tells how many licences are free. readFlexReport runs a
 * FlexReader over a FLEXlm report: it skips to the vendor daemon status line, then reads each
 * "Users of" block of the wanted feature together with its version sections. When a block gives no
 * in-use total, the holder lines are counted instead. readLumReport reads each LUM product
 * section, taking the first two figures under the column header line. flexAvailable and
 * lumAvailable give issued minus in use, or -1 when no entry fits, and only the FLEXlm one falls
 * back to any version of the feature.
 */
#include "disabler/LicenseUsageTable.h"

#include "System/StringUtils.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace Quorix {

namespace {

// The report's lines, trimmed; empty ones stay, they end a FLEXlm holder list.
std::vector<std::string> reportLines(const std::string& report) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // The text is split at \n only, and a report ending in a newline gives no empty last line,
    // since the loop stops at the end of the text.
    while (start < report.size()) {
        std::size_t end = report.find('\n', start);
        if (end == std::string::npos)
            end = report.size();
        lines.push_back(trimmed(report.substr(start, end - start)));
        start = end + 1;
    }
    return lines;
}

// A decimal number up to the next blank; 0 when there is none or it does not fit.
int numberAt(std::string_view text) {
    int value = 0;
    const auto end = text.find(' ');
    const std::string_view digits = text.substr(0, end);
    // from_chars reads only leading digits, so "12abc" gives 12; a negative number, a number too
    // big for int, or text with no leading digit all give 0.
    if (std::from_chars(digits.data(), digits.data() + digits.size(), value).ec != std::errc() ||
        value < 0)
        return 0;
    return value;
}

std::vector<std::string_view> wordsOf(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < line.size()) {
        // The line is split at single blanks and the empty pieces left by runs of blanks are
        // dropped, so "a  b" gives "a" and "b"; tabs do not separate words.
        const std::size_t end = std::min(line.find(' ', at), line.size());
        if (end > at)
            words.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

// The licences a holder line takes from the in-use count when the block line has no total.
int holderLicences(const std::string& line) {
    const std::vector<std::string_view> words = wordsOf(line);
    // A line ending in "N licenses" takes N, one whose fourth word from the end is "queued" takes
    // none, and any other line takes one.
    if (words.size() >= 2 && words.back() == "licenses")
        return numberAt(words[words.size() - 2]);
    if (words.size() >= 4 && words[words.size() - 4] == "queued")
        return 0;
    return 1;
}

bool isServerEnd(const std::string& line) {
    // A line opening with 26 dashes ends a server's part of the report.
    return line.compare(0, 26, std::string(26, '-')) == 0;
}

class FlexReader {
public:
    // The pattern keeps only the part of the feature before a backslash, so "cad\2.0" looks for
    // the blocks of "cad", and an empty feature matches every block.
    FlexReader(const std::string& report, const std::string& feature)
        : lines_(reportLines(report)),
          blockPattern_("*Users of " +
                        (feature.empty() ? "*" : feature.substr(0, feature.find('\\'))) + ":*") {}

    LicenseUsageTable read() {
        std::size_t at = 0;
        while (at < lines_.size() && !wildcardMatch("Vendor daemon status (on *):", lines_[at]))
            ++at;
        // Reading starts after the vendor daemon status line, or at the top when there is no such
        // line.
        at = at < lines_.size() ? at + 1 : 0;
        while ((at = nextBlock(at)) < lines_.size())
            at = readBlock(at);
        return std::move(table_);
    }

private:
    std::size_t nextBlock(std::size_t at) const {
        while (at < lines_.size() && !wildcardMatch(blockPattern_, lines_[at]))
            ++at;
        return at;
    }

    std::size_t nextNonEmpty(std::size_t at) const {
        while (at < lines_.size() && lines_[at].empty())
            ++at;
        return at;
    }

    // Reads the block whose "Users of" line is at the index; gives where the search goes on.
    std::size_t readBlock(std::size_t at) {
        const std::string& head = lines_[at];
        // nextBlock matched this line against "*Users of *:*", so "Users of " is in it and the
        // offset 9 lands on the feature name.
        const std::string text = head.substr(head.find("Users of ") + 9);
        const std::size_t colon = text.find(':');
        const std::string feature = text.substr(0, colon);
        const std::string rest = colon == std::string::npos ? "" : trimmed(text.substr(colon + 1));
        // A block whose users could not be read adds nothing, and the search goes on from the next
        // line.
        if (rest.starts_with("Cannot get users of") || rest.starts_with("(Error:"))
            return at + 1;
        const std::size_t first = rest.find("Total of ");
        // The first "Total of" gives the issued count and the second the in-use count: "Total of
        // 10 licenses issued;  Total of 3 licenses in use" gives 10 and 3. Without any "Total of",
        // issued is 1 and the in-use count is left to the holders.
        const int issued = first == std::string::npos ? 1 : numberAt(rest.substr(first + 9));
        const std::size_t second =
            first == std::string::npos ? std::string::npos : rest.find("Total of ", first + 9);
        const bool hasInUse = second != std::string::npos;
        const int inUse = hasInUse ? numberAt(rest.substr(second + 9)) : 0;

        at = nextNonEmpty(at + 1);
        // A block with no version line under it is stored under "feature\" with an empty version,
        // which flexAvailable's fallback can still find.
        if (at >= lines_.size() || lines_[at][0] != '"')
            table_.try_emplace(feature + "\\", LicenseUsageEntry{issued, inUse, ""});
        // Other lines between sections (reservations, licence details) belong to the block.
        while (at < lines_.size() && !isServerEnd(lines_[at]) &&
               !wildcardMatch("*Users of *:*", lines_[at])) {
            // Only a line opening with a quote starts a version section; any other line is stepped
            // over.
            at = lines_[at][0] == '"'
                     ? readSection(at, issued, hasInUse ? std::optional<int>(inUse) : std::nullopt)
                     : at + 1;
            at = nextNonEmpty(at);
        }
        return at;
    }

    // Reads one version line with its licence type and holders; gives the index after them.
    std::size_t readSection(std::size_t at, int issued, std::optional<int> inUse) {
        const std::string& line = lines_[at];
        // The feature is the quoted text before the first quote followed by a blank; a line
        // without that pair is skipped.
        const std::size_t close = line.find("\" ", 1);
        if (close == std::string::npos)
            return at + 1;
        const std::string feature = line.substr(1, close - 1);
        std::string after = trimmed(line.substr(close + 2));
        if (after.starts_with("v"))
            after.erase(0, 1);
        std::string version = after.substr(0, after.find(','));
        trimTrailingZeros(version);
        std::string vendor;
        if (const std::size_t label = after.find("vendor: "); label != std::string::npos)
            vendor = trimmed(after.substr(label + 8, after.find(',', label) - label - 8));

        // Holders start two lines below the version line, after at most one empty line, and run to
        // the next empty line.
        std::size_t holder = at + 2;
        if (holder >= lines_.size())
            return lines_.size();
        if (lines_[holder].empty() && ++holder >= lines_.size())
            return lines_.size();
        long long held = 0;
        for (; holder < lines_.size() && !lines_[holder].empty(); ++holder)
            if (lines_[holder].find("RESERVATION") == std::string::npos)
                held += holderLicences(lines_[holder]);
        // The block's in-use total, when given, wins over the holder count; the holder sum is kept
        // in a long long and capped at INT_MAX.
        const int used = inUse ? *inUse : static_cast<int>(std::min<long long>(held, INT_MAX));
        // try_emplace keeps the first entry when the same key comes up again.
        table_.try_emplace(feature + "\\" + version, LicenseUsageEntry{issued, used, vendor});
        return holder;
    }

    const std::vector<std::string> lines_;
    const std::string blockPattern_;
    LicenseUsageTable table_;
};

// The text after a label found in the line, trimmed.
std::string afterLabel(const std::string& line, const std::string& label) {
    const std::size_t at = line.find(label);
    return at == std::string::npos ? std::string() : trimmed(line.substr(at + label.size()));
}

} // namespace

LicenseUsageTable readFlexReport(const std::string& report, const std::string& feature) {
    return FlexReader(report, feature).read();
}

LicenseUsageTable readLumReport(const std::string& report) {
    const std::vector<std::string> lines = reportLines(report);
    LicenseUsageTable table;
    // next gives the first line in [from, to) that matches the pattern, or to when none does.
    const auto next = [&](std::size_t from, std::size_t to, const char* pattern) {
        while (from < to && !wildcardMatch(pattern, lines[from]))
            ++from;
        return from;
    };
    std::size_t product = next(0, lines.size(), "*Product Name:*");
    while (product < lines.size()) {
        const std::size_t end = next(product + 1, lines.size(), "*Product Name:*");
        std::string vendor;
        // The vendor is the nearest "Vendor Name:" line at or above the product line, so it may
        // come from an earlier product's section.
        for (std::size_t back = product + 1; back-- > 0;)
            if (lines[back].find("Vendor Name:") != std::string::npos) {
                vendor = afterLabel(lines[back], "Vendor Name:");
                break;
            }
        const std::size_t version = next(product + 1, end, "*Product Version:*");
        std::size_t figures =
            next(version, end, "*--------    ------      ----------------  ----------*");
        // Empty lines after the column header are skipped, and the product is stored only when
        // both a version line and a figures line lie inside its section.
        while (figures + 1 < end && lines[figures + 1].empty())
            ++figures;
        if (version < end && figures + 1 < end) {
            const std::vector<std::string_view> words = wordsOf(lines[figures + 1]);
            const int issued = words.empty() ? 0 : numberAt(words[0]);
            const int inUse = words.size() < 2 ? 0 : numberAt(words[1]);
            table.try_emplace(afterLabel(lines[product], "Product Name:") + "\\" +
                                  afterLabel(lines[version], "Product Version:"),
                              LicenseUsageEntry{issued, inUse, vendor});
        }
        product = end;
    }
    return table;
}

int flexAvailable(const LicenseUsageTable& table, const std::string& key) {
    auto found = table.find(key);
    if (found == table.end()) {
        // With no exact key, any version of the feature counts: a missing "cad\3" falls back to
        // "cad\*", and the first match found while walking the table is used.
        const std::string pattern = key.substr(0, key.find('\\')) + "\\*";
        found = std::find_if(table.begin(), table.end(), [&](const auto& entry) {
            return wildcardMatch(pattern, entry.first);
        });
    }
    return found == table.end() ? -1 : found->second.issued - found->second.inUse;
}

// No fallback to other versions here: the key must match exactly.
int lumAvailable(const LicenseUsageTable& table, const std::string& key) {
    const auto found = table.find(key);
    return found == table.end() ? -1 : found->second.issued - found->second.inUse;
}

} // namespace Quorix
