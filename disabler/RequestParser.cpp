/*
 * Turns a request file's text into a ParsedRequest without any I/O. parseRequest cuts the text at
 * line feeds and feeds each line to a Reader, which drops blanks and '#' comments, records the
 * rest in lines, splits each at its first '=' and stores the value in the event or the settings by
 * key; unknown keys are ignored. A method line picks a chain of steps, and each later restart line
 * inserts steps into it. Once all lines are read, the chain is checked against the event unless a
 * bad line was already rejected.
 */
#include "disabler/RequestParser.h"

#include "System/StringUtils.h"

#include <algorithm>
#include <climits>
#include <optional>

namespace Quorix {

namespace {

// A day; the countdown is counted in milliseconds.
constexpr int maximumCountdownSeconds = 86400;

// A method outside this list leaves the chain unset, and apply then keeps any chain an earlier
// method line gave.
std::optional<std::vector<ActionType>> chainOfMethod(const std::string& method) {
    using enum ActionType;
    if (method == "susp" || method == "suspend")
        return std::vector{SUSPEND, RESUME, CLOSE};
    if (method == "resume")
        return std::vector{RESUME, CLOSE};
    if (method == "term" || method == "terminate")
        return std::vector{TERMINATE, TERMINATE_END};
    if (method == "restart")
        return std::vector{RESTART, CLOSE};
    if (method == "standby")
        return std::vector{STANDBY, CLOSE};
    return std::nullopt;
}

// Both separators are searched for from the left: "a:b:c" splits into "a" and "b:c".
std::string headBefore(std::string& rest, const std::string& separator) {
    // A missing separator makes the whole rest the head and empties the rest: "host" split at ":"
    // gives "host" and "".
    const auto at = rest.find(separator);
    std::string head = rest.substr(0, at);
    rest = at == std::string::npos ? std::string() : rest.substr(at + separator.size());
    return head;
}

std::vector<std::string> checkLinesOf(const std::string& text) {
    std::vector<std::string> lines;
    if (text.empty())
        return lines;
    std::string rest = text;
    for (;;) {
        // Check lines are parted by two tabs, and a trailing pair yields a last empty line:
        // "x\t\ty\t\t" gives "x", "y" and "".
        const auto at = rest.find("\t\t");
        lines.push_back(rest.substr(0, at));
        if (at == std::string::npos)
            return lines;
        rest = rest.substr(at + 2);
    }
}

LicenseEntry licenseOf(std::string value) {
    LicenseEntry license;
    // The value is "feature#checks#remove command": only the first two '#' split it, so the
    // command may hold more; with no '#' the checks and the command are empty.
    license.feature = headBefore(value, "#");
    license.checkLines = checkLinesOf(headBefore(value, "#"));
    license.removeCommand = value;
    return license;
}

class Reader {
public:
    explicit Reader(ParsedRequest& request) : request_(request) {}

    void line(std::string text) {
        trim(text);
        if (text.empty() || text[0] == '#')
            return;
        request_.lines += text + "\n";
        std::string value = text;
        // A line without '=' is all key and gets an empty value; the whole line was trimmed
        // before, so only the value's left side needs trimming.
        const bool hasValue = text.find('=') != std::string::npos;
        std::string key = trimmedRight(headBefore(value, "="));
        if (hasValue)
            trimLeft(value);
        apply(key, value);
    }

    void finish() {
        // A line rejected earlier keeps its verdict and the chain stays empty; without a method
        // the verdict stays NO_METHOD for parseRequest to explain.
        if (request_.verdict != ParsedRequest::NO_METHOD || !chain_)
            return;
        request_.chain = *chain_;
        const std::string fault = chainFault(*request_.event, request_.chain);
        request_.verdict = fault.empty() ? ParsedRequest::ACCEPTED : ParsedRequest::INVALID_CHAIN;
        request_.reason = fault;
    }

private:
    void reject(ParsedRequest::Verdict verdict, const std::string& reason) {
        if (request_.verdict != ParsedRequest::NO_METHOD)
            return; // the first fault is the one reported
        request_.verdict = verdict;
        request_.reason = reason;
    }

    void apply(const std::string& key, const std::string& value) {
        DisableEvent& event = *request_.event;
        RequestSettings& settings = request_.settings;
        if (key == "method") {
            // A known method replaces the chain so far, restart insertions included.
            if (auto chain = chainOfMethod(value))
                chain_ = std::move(chain);
        } else if (key == "debug") {
            debug(value);
        } else if (key == "ref") {
            event.reference = value;
        } else if (key == "proc") {
            process(value);
        } else if (key == "timeout") {
            event.timeoutSeconds = leadingNumber(value);
        } else if (key == "irq") {
            // Capped at a day: "irq=100000" gives 86400.
            event.irqSeconds = std::min(leadingNumber(value), maximumCountdownSeconds);
        } else if (key == "license") {
            event.licenses.push_back(licenseOf(value));
        } else if (key == "server") {
            server(value);
        } else if (key == "standby-program") {
            settings.standbyProgram = value;
        } else if (key == "standby-level") {
            settings.standbyLevel = value;
        } else if (key == "standby-release-license-delay") {
            settings.standbyReleaseDelay = value;
        } else if (key == "restart") {
            restart(value);
        }
    }

    void debug(std::string value) {
        RequestSettings& settings = request_.settings;
        // Tab-separated: "3\t/tmp/log\tname\t12 34" gives level 3, directory "/tmp/log", name
        // "name" and "12 34" as the pids; missing fields stay empty.
        settings.debugLevel = leadingNumber(headBefore(value, "\t"));
        settings.debugDirectory = headBefore(value, "\t");
        settings.debugName = headBefore(value, "\t");
        settings.debugPids = value;
    }

    // A pid that is not a plain positive number would reach the signals as 0 (the own process
    // group) or -1 (every process of the account).
    void process(std::string value) {
        // "1234:cmd -x" gives pid 1234 and the command line "cmd -x"; without ':' the command line
        // is empty, which terminate and restart refuse.
        const std::string pidText = trimmed(headBefore(value, ":"));
        const auto pid = digitsValue(pidText);
        if (!pid || *pid == 0 || *pid > static_cast<std::uint64_t>(INT_MAX)) {
            reject(ParsedRequest::BAD_PROCESS_ID, "Invalid process id \"" + pidText + "\"");
            return;
        }
        request_.event->processes.push_back({static_cast<int>(*pid), value});
    }

    void server(std::string value) {
        RequestSettings& settings = request_.settings;
        settings.serverHost = headBefore(value, ":");
        const int port = leadingNumber(value);
        // A port outside 1 to 65535, or none after the ':', leaves 0, so hasServer is false.
        settings.serverPort = port >= 1 && port <= 65535 ? port : 0;
    }

    void restart(const std::string& value) {
        if (!chain_) {
            reject(ParsedRequest::RESTART_BEFORE_METHOD, "A restart line comes before the method");
            return;
        }
        const ActionType inserted[] = {ActionType::RESTART, ActionType::CLOSE};
        // The pair goes right after the first step, once per restart line: suspend with one
        // restart becomes SUSPEND, RESTART, CLOSE, RESUME, CLOSE.
        chain_->insert(chain_->begin() + 1, std::begin(inserted), std::end(inserted));
        // "all" adds the steps but no command line.
        if (value != "all")
            request_.event->restartCommands.push_back(value);
    }

    ParsedRequest& request_;
    std::optional<std::vector<ActionType>> chain_;
};

bool everyProcessHasCommand(const DisableEvent& event) {
    for (const ProcessEntry& process : event.processes)
        if (process.commandLine.empty())
            return false;
    return true;
}

std::string stepFault(const DisableEvent& event, ActionType type) {
    const bool reference = !event.reference.empty();
    const bool processes = !event.processes.empty();
    switch (type) {
    case ActionType::SUSPEND:
        if (!reference || !processes)
            return "suspend needs a reference and a process";
        return {};
    case ActionType::RESUME:
        return processes ? std::string() : "resume needs a process";
    case ActionType::TERMINATE:
        if (!reference || !processes || !everyProcessHasCommand(event))
            return "terminate needs a reference and processes with command lines";
        return {};
    case ActionType::RESTART:
        if (!processes || !everyProcessHasCommand(event))
            return "restart needs processes with command lines";
        return {};
    // CLOSE, TERMINATE_END, STANDBY and any other step need nothing from the event.
    default:
        return {};
    }
}

} // namespace

int leadingNumber(const std::string& text) {
    std::size_t at = 0;
    // Every byte up to the space counts as blank, control characters included.
    while (at < text.size() && static_cast<unsigned char>(text[at]) <= 32)
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+'))
        negative = text[at++] == '-';
    long long value = 0;
    // The negative limit is 2147483648 so that INT_MIN can be reached, and clamping after each
    // digit keeps value * 10 far from overflowing: "-99999999999" gives INT_MIN, "12ab" gives 12,
    // "+" gives 0.
    const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
        value = std::min(limit, value * 10 + (text[at] - '0'));
    return static_cast<int>(negative ? -value : value);
}

std::string chainFault(const DisableEvent& event, const std::vector<ActionType>& chain) {
    if (chain.empty())
        return "no steps";
    // Checked from the last step back, so with several faulty steps the text of the one nearest
    // the end is returned.
    for (auto step = chain.rbegin(); step != chain.rend(); ++step) {
        std::string fault = stepFault(event, *step);
        if (!fault.empty())
            return fault;
    }
    return {};
}

ParsedRequest parseRequest(const std::string& text) {
    ParsedRequest request;
    Reader reader(request);
    std::string rest = text;
    // A final line feed adds no empty line; '\r' is removed wherever it stands in a line.
    while (!rest.empty()) {
        std::string line = headBefore(rest, "\n");
        removeChars(line, "\r");
        reader.line(std::move(line));
    }
    reader.finish();
    if (request.verdict == ParsedRequest::NO_METHOD)
        request.reason = "No method line with a known value";
    return request;
}

} // namespace Quorix
