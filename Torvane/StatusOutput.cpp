/*
 * Renders a StatusReport either as aligned text tables or as one JSON line. Text chosen by other
 * accounts goes through displayText for the terminal and through jsonString for JSON. Both walk
 * the bytes and use utf8Length to pass whole valid UTF-8 sequences unchanged. Table measures each
 * column in characters, not bytes, so that padding lines up. Both printers draw on the same shared
 * helpers for times, states and the head of a file's entry.
 */
#include "Torvane/StatusOutput.h"

#include "System/StringUtils.h"
#include "Time/DateTime.h"
#include "Time/TimeException.h"

#include <cstdio>
#include <vector>

namespace Quorix {

namespace {

std::string hexEscape(const char* form, unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, form, value);
    return text;
}

// Characters, not bytes, for the column widths.
std::size_t shownWidth(const std::string& text) {
    // Counts every byte except UTF-8 continuation bytes (10xxxxxx), so the two bytes of "é" count
    // as 1.
    std::size_t width = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++width;
    return width;
}

// The first row is the header; it fixes the number of columns, so no row may have more cells than
// it.
class Table {
public:
    explicit Table(std::vector<std::string> header) { rows_.push_back(std::move(header)); }
    void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }

    void print(std::ostream& out) const {
        std::vector<std::size_t> widths(rows_.front().size(), 0);
        for (const auto& row : rows_)
            for (std::size_t i = 0; i < row.size(); ++i)
                widths[i] = std::max(widths[i], shownWidth(row[i]));
        for (const auto& row : rows_) {
            std::string line;
            for (std::size_t i = 0; i < row.size(); ++i) {
                line += row[i];
                if (i + 1 < row.size())
                    line += std::string(widths[i] - shownWidth(row[i]) + 2, ' ');
            }
            // Drops trailing spaces left by empty last cells. A line of only spaces gives npos,
            // and npos + 1 is 0, so the whole line is erased.
            line.erase(line.find_last_not_of(' ') + 1);
            out << line << "\n";
        }
    }

private:
    std::vector<std::vector<std::string>> rows_;
};

std::string timeText(std::int64_t seconds) {
    try {
        // When DateTime throws a TimeException, the raw count of seconds is shown instead.
        return DateTime(static_cast<int>(seconds)).toString(false, false, false);
    } catch (const TimeException&) {
        return std::to_string(seconds);
    }
}

std::string agoText(std::int64_t then, std::int64_t now) {
    // The difference is now minus then, so a time in the future reads "in …" before " ago".
    return timeText(then) + " (" + durationText(now - then) + " ago)";
}

// Codes 0 to 2 are named; any other code is shown as its number.
std::string stateText(int state) {
    switch (state) {
    case 0:
        return "active";
    case 1:
        return "disabled";
    case 2:
        return "on irq";
    default:
        return std::to_string(state);
    }
}

std::string idleText(const std::string& seconds) {
    // When digitsValue yields a number, it is shown as a duration; otherwise the raw text is shown
    // escaped.
    const auto value = digitsValue(seconds);
    return value ? durationText(static_cast<std::int64_t>(*value)) : displayText(seconds);
}

// Joins with commas and no spaces. An empty first item leaves text empty, so the next item gets no
// comma: {"", "5"} gives "5".
std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items)
        text += (text.empty() ? "" : ",") + item;
    return text;
}

void printProcesses(const StatusReport& report, std::ostream& out, std::int64_t now) {
    out << "Processes\n";
    if (report.processes.empty()) {
        out << "none\n";
        return;
    }
    Table table({"PROCESS", "APPLICATION", "USER", "STATE", "SINCE", "IDLE", "LAST RUN"});
    for (const ProcessLine& process : report.processes) {
        // A process missing from the last run gets an empty row, so its application, user, idle
        // and last-run cells stay empty.
        const FreezeLogRow row = process.lastRun.value_or(FreezeLogRow{});
        table.add(
            {std::to_string(process.saved.pid), displayText(row.application), displayText(row.user),
             stateText(process.saved.state), agoText(process.saved.since, now),
             row.idleTime.empty() ? "" : idleText(row.idleTime),
             process.lastRun ? displayText(row.type + " (disable " + row.disable + ")") : ""});
    }
    table.print(out);
}

std::string fileNote(const ListedFile& file) {
    return file.skipped.empty() ? std::string() : "skipped: " + file.skipped;
}

void printFiles(const char* title, const FileListing& listing, bool requests, std::ostream& out) {
    out << title << "\n";
    if (listing.files.empty()) {
        out << "none\n";
        return;
    }
    Table table({"NAME", "OWNER", "WRITTEN", requests ? "ABOUT" : "LINES"});
    for (const ListedFile& file : listing.files) {
        const std::string name = displayText(file.name);
        const std::string owner = displayText(file.owner);
        const std::string written = timeText(file.modified);
        // A skipped file shows only its note, whichever listing it is in.
        if (!file.skipped.empty()) {
            table.add({name, owner, written, fileNote(file)});
        } else if (requests) {
            const RequestSummary& request = file.request;
            table.add({name, owner, written,
                       displayText("application " + request.application + ", processes " +
                                   joined(request.processes) + ", user " + request.user +
                                   ", method " + request.method)});
        } else if (file.replies.empty()) {
            table.add({name, owner, written, "no lines"});
        } else {
            // Each reply line takes its own row; the name, owner and time appear only on the first
            // row.
            for (std::size_t i = 0; i < file.replies.size(); ++i) {
                const ReplyLine& reply = file.replies[i];
                std::string text =
                    reply.application + " processes " + reply.processes + ": " + reply.outcome;
                if (!reply.detail.empty())
                    text += " (" + reply.detail + ")";
                if (i == 0)
                    table.add({name, owner, written, displayText(text)});
                else
                    table.add({"", "", "", displayText(text)});
            }
            if (file.moreReplyLines > 0)
                table.add(
                    {"", "", "", "... and " + std::to_string(file.moreReplyLines) + " more lines"});
        }
    }
    table.print(out);
    // The count of files beyond those listed is printed under the table.
    if (listing.more > 0)
        out << "... and " << listing.more << " more\n";
}

// An empty text and an absent one both become null.
std::string jsonOrNull(const std::string& text) {
    return text.empty() ? "null" : jsonString(text);
}

// Opens the file's object and leaves it open; the caller adds its own fields and writes the
// closing brace.
void printJsonFileHead(const ListedFile& file, std::ostream& out) {
    out << "{\"name\":" << jsonString(file.name) << ",\"owner\":" << jsonString(file.owner)
        << ",\"written\":" << file.modified << ",\"skipped\":" << jsonOrNull(file.skipped);
}

} // namespace

std::string displayText(std::string_view text) {
    std::string shown;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Control bytes and DEL become "\xNN" and take one byte.
        if (c < 0x20 || c == 0x7F) {
            shown += hexEscape("\\x%02x", c);
            ++i;
        } else if (c < 0x80) {
            shown += static_cast<char>(c);
            ++i;
        } else if (const std::size_t length = utf8Length(text, i); length == 0) {
            shown += hexEscape("\\x%02x", c);
            ++i;
        } else if (length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            shown += hexEscape("\\u%04x", static_cast<unsigned char>(text[i + 1]));
            i += 2;
        } else {
            shown.append(text.substr(i, length));
            i += length;
        }
    }
    return shown;
}

std::string jsonString(std::string_view text) {
    std::string json = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = 1;
        // Each byte advances the walk by one, except a valid multi-byte sequence, which advances
        // it by its full length.
        switch (c) {
        case '"':
            json += "\\\"";
            break;
        case '\\':
            json += "\\\\";
            break;
        case '\n':
            json += "\\n";
            break;
        case '\r':
            json += "\\r";
            break;
        case '\t':
            json += "\\t";
            break;
        default:
            // Unlike displayText, this passes the C1 controls through as their UTF-8 bytes.
            if (c < 0x20 || c == 0x7F) {
                json += hexEscape("\\u%04x", c);
            } else if (c < 0x80) {
                json += static_cast<char>(c);
            } else if (length = utf8Length(text, i); length == 0) {
                length = 1;
                json += hexEscape("\\u%04x", c);
            } else {
                json.append(text.substr(i, length));
            }
        }
        i += length;
    }
    return json + "\"";
}

std::string durationText(std::int64_t seconds) {
    // The magnitude unsigned: the lowest value has no negation.
    const std::uint64_t magnitude =
        seconds < 0 ? 0 - static_cast<std::uint64_t>(seconds) : static_cast<std::uint64_t>(seconds);
    // Units are truncated, not rounded, and only the two largest are shown. For example, 7500 s is
    // 125 min and 2 h, giving "2 h 5 min"; 90061 s gives "1 d 1 h".
    const std::uint64_t minutes = magnitude / 60;
    const std::uint64_t hours = minutes / 60;
    const std::uint64_t days = hours / 24;
    std::string text;
    if (days > 0)
        text = std::to_string(days) + " d " + std::to_string(hours % 24) + " h";
    else if (hours > 0)
        text = std::to_string(hours) + " h " + std::to_string(minutes % 60) + " min";
    else if (minutes > 0)
        text = std::to_string(minutes) + " min";
    else
        text = std::to_string(magnitude) + " s";
    return seconds < 0 ? "in " + text : text;
}

void printStatusTable(const StatusReport& report, std::ostream& out, std::int64_t now) {
    out << "Configuration file: " << displayText(report.configurationFile) << "\n"
        << "Status file:        " << displayText(report.statusFile);
    // Without a status file, no time is printed.
    if (report.statusFound)
        out << ", written " << agoText(report.statusWritten, now) << "\n";
    else
        out << " (none yet)\n";
    out << "Freeze log:         "
        << (report.freezeLogFile.empty() ? "none" : displayText(report.freezeLogFile)) << "\n"
        << "Work folder:        " << displayText(report.workFolder) << "\n\n";
    // Three sections follow, each separated by a blank line.
    printProcesses(report, out, now);
    out << "\n";
    printFiles("Requests", report.requests, true, out);
    out << "\n";
    printFiles("Replies", report.replies, false, out);
}

void printStatusJson(const StatusReport& report, std::ostream& out) {
    // Writes one object on one line, ending with a newline. The write time is null when no status
    // file was found, and the freeze log is null when its name is empty.
    out << "{\"configuration\":{\"file\":" << jsonString(report.configurationFile)
        << ",\"statusFile\":" << jsonString(report.statusFile) << ",\"statusWritten\":"
        << (report.statusFound ? std::to_string(report.statusWritten) : std::string("null"))
        << ",\"freezeLog\":" << jsonOrNull(report.freezeLogFile)
        << ",\"workFolder\":" << jsonString(report.workFolder) << "},\"processes\":[";
    const char* separator = "";
    // Each separator starts empty and becomes a comma after the first element, so commas fall only
    // between elements.
    for (const ProcessLine& process : report.processes) {
        // A process missing from the last run has empty strings in its row fields, and inLastRun
        // is false.
        const FreezeLogRow row = process.lastRun.value_or(FreezeLogRow{});
        out << separator << "{\"pid\":" << process.saved.pid
            << ",\"application\":" << jsonString(row.application)
            << ",\"user\":" << jsonString(row.user)
            << ",\"state\":" << jsonString(stateText(process.saved.state))
            << ",\"stateCode\":" << process.saved.state << ",\"since\":" << process.saved.since
            << ",\"idleTime\":" << jsonString(row.idleTime)
            << ",\"disable\":" << jsonString(row.disable) << ",\"type\":" << jsonString(row.type)
            << ",\"inLastRun\":" << (process.lastRun ? "true" : "false") << "}";
        separator = ",";
    }
    out << "],\"requests\":[";
    separator = "";
    for (const ListedFile& file : report.requests.files) {
        out << separator;
        printJsonFileHead(file, out);
        out << ",\"application\":" << jsonString(file.request.application)
            << ",\"user\":" << jsonString(file.request.user)
            << ",\"method\":" << jsonString(file.request.method) << ",\"processes\":[";
        const char* inner = "";
        for (const std::string& pid : file.request.processes) {
            out << inner << jsonString(pid);
            inner = ",";
        }
        out << "]}";
        separator = ",";
    }
    // The counts of requests and reply files that were not listed.
    out << "],\"moreRequests\":" << report.requests.more << ",\"replies\":[";
    separator = "";
    for (const ListedFile& file : report.replies.files) {
        out << separator;
        printJsonFileHead(file, out);
        out << ",\"lines\":[";
        const char* inner = "";
        for (const ReplyLine& reply : file.replies) {
            out << inner << "{\"application\":" << jsonString(reply.application)
                << ",\"processes\":" << jsonString(reply.processes)
                << ",\"outcome\":" << jsonString(reply.outcome)
                << ",\"detail\":" << jsonString(reply.detail) << "}";
            inner = ",";
        }
        // moreLines counts the reply lines that were not kept for this file.
        out << "],\"moreLines\":" << file.moreReplyLines << "}";
        separator = ",";
    }
    out << "],\"moreReplies\":" << report.replies.more << "}\n";
}

} // namespace Quorix
