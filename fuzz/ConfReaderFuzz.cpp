#include "FuzzSupport.h"

#include "Config/ConfReader.h"
#include "Logger/LogSettings.h"

#include <cctype>
#include <set>

using namespace Quorix;
using FuzzSupport::require;

namespace {

constexpr std::size_t maximumVisits = 64;

// Every typed look-up of the entry: each must give one of the documented codes, never throw.
void lookUpAll(const ConfReader& reader, const std::string& path) {
    std::string text;
    bool flag = false;
    long number = 0;
    double real = 0;
    DateTime time(0);
    TimeSpan span;
    const int codes[] = {
        reader.getString(path, text, true, true),
        reader.getBool(path, flag),
        reader.getInteger(path, number),
        reader.getReal(path, real),
        reader.getDirName(path, text),
        reader.getFileName(path, text),
        reader.getNetworkAddress(path, text),
        reader.getNetworkIP(path, text),
        reader.getNetworkPort(path, text),
        reader.getDateTime(path, time),
        reader.getDate(path, time),
        reader.getTime(path, time),
        reader.getTimeSpan(path, span),
    };
    for (const int code : codes)
        require(code >= ConfReader::FOUND && code <= ConfReader::BAD_REFERENCE);
}

void visit(const ConfReader& reader, const std::string& path, std::size_t& visits) {
    if (++visits > maximumVisits)
        return;
    require(reader.exists(path));
    lookUpAll(reader, path);
    std::vector<std::string> names;
    require(reader.getSubObjects(path, names) == ConfReader::FOUND);
    for (const std::string& name : names)
        // A name with a dot cannot be reached by a dotted path.
        if (!name.empty() && name.find('.') == std::string::npos)
            visit(reader, path + "." + name, visits);
}

// The entry names the text may hold at its top level: every word of it.
std::set<std::string> candidateNames(const std::string& text) {
    std::set<std::string> names;
    std::string word;
    for (const char c : text + " ") {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') {
            word += c;
        } else if (!word.empty()) {
            names.insert(word);
            word.clear();
        }
    }
    return names;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool verbose = (setDebugLevel(5), true);
    (void)verbose;
    const std::string text = FuzzSupport::text(data, size);
    ConfReader reader(FuzzSupport::quietLogger());
    reader.buildFromFile(FuzzSupport::writeInput("torvane.conf", text));

    std::size_t visits = 0;
    for (const std::string& name : candidateNames(text))
        if (reader.exists(name))
            visit(reader, name, visits);
    return 0;
}
