#include "FuzzSupport.h"

#include "Logger/LogCommons.h"
#include "Logger/MessageParams.h"
#include "System/StringUtils.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <vector>

using namespace Quorix;
using FuzzSupport::require;

namespace {

constexpr int torvaneModule = 25;

struct ExpectedCatalogue {
    std::map<int, std::string> texts; // the last line of a code counts
    std::vector<int> skippedLines;
};

// The file's lines as the format has them: "code: text", "//" comments, blank lines.
ExpectedCatalogue expectedCatalogue(const std::string& file) {
    ExpectedCatalogue expected;
    std::vector<std::string> lines;
    splitToList(file, '\n', lines, 0);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string line = trimmed(lines[i]);
        if (line.empty() || line.starts_with("//"))
            continue;
        const std::string code = trimmed(splitHead(line, ':'));
        if (code.empty() || code.size() > 5 || !digitsValue(code))
            expected.skippedLines.push_back(static_cast<int>(i + 1));
        else
            expected.texts[static_cast<int>(*digitsValue(code))] = trimmed(line);
    }
    return expected;
}

std::string printable(std::string text) {
    if (!text.empty() && text.back() == MessageParams::separator)
        text.pop_back();
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    return text;
}

} // namespace

// The input is a catalogue file, then after a NUL the text parameters of one message, NUL
// between them. Every code line is looked up as written; a message never grows beyond its text
// and its parameters, and the parameters come back verbatim but for control characters.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string configuration = FuzzSupport::privateFolder() + "conf/";
    static const bool folder = std::filesystem::create_directories(configuration + "LogMessages");
    require(folder);
    auto [file, rest] = FuzzSupport::splitAtNul(FuzzSupport::text(data, size));
    std::vector<std::string> pieces;
    MessageParams parameters;
    while (!rest.empty()) {
        auto [piece, after] = FuzzSupport::splitAtNul(rest);
        parameters.append(piece);
        pieces.push_back(std::move(piece));
        rest = std::move(after);
    }

    FuzzSupport::writeInput("conf/LogMessages/torvane.mess", file);
    const LogCommons::LoadResult result = LogCommons::loadMessages(configuration, "torvane");
    require(result.success && result.loaded == std::vector<std::string>{"torvane"});

    // A carriage return may end a line of its own; the model reads line feeds only.
    if (file.find('\r') == std::string::npos) {
        const ExpectedCatalogue expected = expectedCatalogue(file);
        std::vector<int> skipped;
        for (const auto& line : result.skipped)
            skipped.push_back(line.line);
        require(skipped == expected.skippedLines);
        for (const auto& [code, text] : expected.texts) {
            std::string found;
            require(LogCommons::lookupMessage(torvaneModule, code, found) && found == text);
        }
    }

    std::string format;
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        format += (i ? "|%s" : "%s");
        joined += (i ? "|" : "") + printable(pieces[i]);
    }
    require(LogCommons::formatMessage(format, parameters.text()) == joined);

    LogRecord record;
    record.kind = LogRecord::CatalogueMessage;
    record.moduleId = torvaneModule;
    record.text = parameters.text();
    std::vector<std::string> lines;
    splitToList(file, '\n', lines, 0);
    for (std::string line : lines) {
        const auto code = digitsValue(trimmed(splitHead(line, ':')));
        std::string text;
        if (!code || *code > 99999 ||
            !LogCommons::lookupMessage(torvaneModule, static_cast<int>(*code), text))
            continue;
        record.code = static_cast<int>(*code);
        const std::string message = LogCommons::messageText(record);
        require(message == LogCommons::formatMessage(text, record.text));
        // A conversion gives a parameter between at most two backslashes, or "<?}".
        const auto conversions =
            static_cast<std::size_t>(std::count(text.begin(), text.end(), '%'));
        require(message.size() <= text.size() + conversions + 1 + record.text.size());
    }
    return 0;
}
