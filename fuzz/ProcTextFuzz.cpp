#include "FuzzSupport.h"

#include "Process/ProcText.h"

#include <charconv>
#include <sstream>

using namespace Quorix;
using FuzzSupport::require;

namespace {

// The first word after "Uid:" at the start of a line, as the kernel writes it.
std::string uidText(const std::string& status) {
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Uid:", 0) != 0)
            continue;
        std::istringstream fields(line.substr(4));
        std::string value;
        fields >> value;
        return value;
    }
    return {};
}

} // namespace

// Counters are never negative, a uid is the number written, never another account's, and an
// environment variable's value is a whole entry's, never part of the next.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = FuzzSupport::text(data, size);
    for (const auto& counter :
         {ProcText::startTicks(text), ProcText::cpuTicks(text), ProcText::ioBytes(text)})
        require(!counter || *counter >= 0);
    if (const auto state = ProcText::state(text))
        require(text.rfind(')') < text.rfind(*state));
    if (const auto parent = ProcText::parentId(text))
        require(*parent >= 0);
    if (const auto uid = ProcText::realUid(text)) {
        std::string written = uidText(text);
        if (written.starts_with('+'))
            written.erase(0, 1);
        std::uint64_t value = 0;
        const auto [end, error] =
            std::from_chars(written.data(), written.data() + written.size(), value);
        require(error == std::errc() && end == written.data() + written.size() && value == *uid);
    }
    if (const auto display = ProcText::environmentValue(text, "DISPLAY")) {
        require(display->find('\0') == std::string::npos);
        require(text.find("DISPLAY=" + *display + '\0') != std::string::npos);
    }
    ProcText::bootTime(text);
    const std::string executable = ProcText::executableOfLink(text);
    require(text.compare(0, executable.size(), executable) == 0);
    return 0;
}
