#include "FuzzSupport.h"

#include "CoreAgent.h"
#include "IPC/IPCMessage.h"
#include "Logger/LogCommons.h"
#include "Logger/MessageParams.h"
#include "Time/TimeException.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <climits>
#include <optional>

using namespace Quorix;
using FuzzSupport::require;

namespace {

class KeepingSink : public LogSink {
public:
    void write(const CoreLogEntry& entry) override { last = entry; }
    std::optional<CoreLogEntry> last;
};

bool sameRecord(const LogRecord& a, const LogRecord& b) {
    const bool message = a.kind == LogRecord::CatalogueMessage;
    return a.kind == b.kind && a.programId == b.programId && a.moduleId == b.moduleId &&
           a.time.seconds() == b.time.seconds() && a.text == b.text &&
           (message ? a.severity == b.severity && a.code == b.code : a.debugLevel == b.debugLevel);
}

bool clean(const std::string& text, std::size_t limit) {
    if (text.size() > limit)
        return false;
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return false;
    return true;
}

// A decoded wire text encodes to one that decodes the same; a message parsed from a datagram
// builds back into one that parses the same.
void checkReceived(const std::string& text) {
    LogRecord record;
    if (LogCommons::decodeRecord(text, record)) {
        LogRecord again;
        require(LogCommons::decodeRecord(LogCommons::encodeRecord(record), again));
        require(sameRecord(record, again));
    }
    if (const auto fields = IPCMessage::parse(text)) {
        const auto& [command, field2, field3, field4] = *fields;
        require(IPCMessage::parse(IPCMessage::build(command, field2, field3, field4)) == fields);
    }
}

} // namespace

// The input read two ways: as a received wire text or datagram, and as the makings of a record
// that the monitor forwards to the core agent: numbers first, then the message's text
// parameters separated by NULs.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static KeepingSink sink;
    static auto now = std::chrono::steady_clock::time_point();
    // An hour between messages: the rate limit never drops one.
    static CoreAgent agent({{}, 5, 20, "ws12"}, sink, [] { return now += std::chrono::hours(1); });

    checkReceived(FuzzSupport::text(data, size));

    FuzzedDataProvider input(data, size);
    LogRecord record;
    record.kind = input.ConsumeBool() ? LogRecord::CatalogueMessage : LogRecord::DebugLine;
    record.programId = input.ConsumeIntegral<int>();
    record.moduleId = input.ConsumeIntegral<int>();
    record.severity = input.ConsumeIntegralInRange(-1, 6);
    record.debugLevel = input.ConsumeIntegral<int>();
    record.code = input.ConsumeIntegral<int>();
    try {
        record.time = DateTime(input.ConsumeIntegral<std::int64_t>());
    } catch (const TimeException&) {
        return 0;
    }
    MessageParams parameters;
    for (std::string rest = input.ConsumeRemainingBytesAsString(); !rest.empty();) {
        auto [piece, after] = FuzzSupport::splitAtNul(rest);
        parameters.append(piece);
        rest = std::move(after);
    }
    record.text = parameters.text();

    const std::string wire = LogCommons::encodeRecord(record);
    LogRecord decoded;
    require(LogCommons::decodeRecord(wire, decoded) && sameRecord(record, decoded));

    // The monitor's messenger sends the wire text as field 3 of "LOGMSG".
    const auto fields = IPCMessage::parse(IPCMessage::build("LOGMSG", "", wire, ""));
    require(fields && (*fields)[0] == "LOGMSG" && (*fields)[2] == wire);

    sink.last.reset();
    const CoreAgent::Outcome outcome = agent.handle({0, 1, true}, "LOGMSG", "", (*fields)[2], "");
    const bool valid = record.kind == LogRecord::CatalogueMessage && record.severity >= 0 &&
                       record.severity <= 4 && wire.size() <= CoreAgent::maximumRecord;
    require(outcome == (valid ? CoreAgent::Outcome::Written : CoreAgent::Outcome::Invalid));
    require(sink.last.has_value() == valid);
    if (valid) {
        const CoreLogEntry& entry = *sink.last;
        require(entry.code == record.code && clean(entry.message, CoreAgent::maximumMessage));
        require(clean(entry.module, CoreAgent::maximumValue) &&
                clean(entry.program, CoreAgent::maximumValue));
        require(entry.message ==
                CoreAgent::sanitised(LogCommons::messageText(record), CoreAgent::maximumMessage));
    }
    require(agent.handle({1000, 2, true}, "LOGMSG", "", wire, "") == CoreAgent::Outcome::Refused);
    return 0;
}
