#include "FuzzSupport.h"

#include "Torvane/StatusReport.h"
#include "disabler/RequestParser.h"

#include <algorithm>
#include <climits>

using namespace Quorix;
using FuzzSupport::require;

namespace {

bool sameEvent(const DisableEvent& a, const DisableEvent& b) {
    if (a.reference != b.reference || a.timeoutSeconds != b.timeoutSeconds ||
        a.irqSeconds != b.irqSeconds || a.restartCommands != b.restartCommands ||
        a.processes.size() != b.processes.size() || a.licenses.size() != b.licenses.size())
        return false;
    for (std::size_t i = 0; i < a.processes.size(); ++i)
        if (a.processes[i].pid != b.processes[i].pid ||
            a.processes[i].commandLine != b.processes[i].commandLine)
            return false;
    for (std::size_t i = 0; i < a.licenses.size(); ++i)
        if (a.licenses[i].feature != b.licenses[i].feature ||
            a.licenses[i].checkLines != b.licenses[i].checkLines ||
            a.licenses[i].removeCommand != b.licenses[i].removeCommand)
            return false;
    return true;
}

bool sameSettings(const RequestSettings& a, const RequestSettings& b) {
    return a.serverHost == b.serverHost && a.serverPort == b.serverPort &&
           a.standbyProgram == b.standbyProgram && a.standbyLevel == b.standbyLevel &&
           a.standbyReleaseDelay == b.standbyReleaseDelay && a.debugLevel == b.debugLevel &&
           a.debugDirectory == b.debugDirectory && a.debugName == b.debugName &&
           a.debugPids == b.debugPids;
}

} // namespace

// A request file as the Disabler and the monitor's status view read it. The Disabler acts only
// on a chain whose every step has what it needs, never on a pid that is not a positive int, and
// the lines it keeps for its log read back as the same request.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = FuzzSupport::text(data, size);
    const ParsedRequest request = parseRequest(text);
    const DisableEvent& event = *request.event;

    require(request.accepted() == request.reason.empty());
    if (request.accepted())
        require(!request.chain.empty() && chainFault(event, request.chain).empty());
    for (const ProcessEntry& process : event.processes)
        require(process.pid > 0);
    require(event.irqSeconds <= 86400);
    require(request.settings.serverPort >= 0 && request.settings.serverPort <= 65535);

    const std::string& kept = request.lines;
    require(kept.empty() || kept.back() == '\n');
    require(std::count(kept.begin(), kept.end(), '\n') <=
            std::count(text.begin(), text.end(), '\n') + 1);
    require(kept.find('\r') == std::string::npos);

    const ParsedRequest again = parseRequest(kept);
    require(again.verdict == request.verdict && again.reason == request.reason);
    require(again.chain == request.chain && again.lines == kept);
    require(sameEvent(*again.event, event) && sameSettings(again.settings, request.settings));

    // Without blanks to trim, the monitor's view sees every process the Disabler takes.
    const bool blanks = std::any_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) <= 32 && c != '\n';
    });
    if (!blanks)
        require(readRequest(text).processes.size() >= event.processes.size());
    return 0;
}
