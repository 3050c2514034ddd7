/*
 * Writes one freeze log record from the fuzz values through FreezeLog into the private folder,
 * reads the file back with readFreezeLogRuns, and checks that every column matches its input value
 * changed as the writer changes it. The logger, the prime time table and the run counter are
 * static and shared by all inputs; the counter rises by one per input that gets past the "clear"
 * check, and the run header's log-round must equal it. The file is removed after reading, so each
 * input starts from the same folder contents.
 */
#include "FuzzSupport.h"

#include "Logger/LogSettings.h"
#include "Torvane/FreezeLog.h"
#include "Torvane/FreezeLogReader.h"

#include <filesystem>
#include <fstream>
#include <iterator>

using namespace Quorix;
using FuzzSupport::require;

namespace {

// The writer's form of a value: ':' and line ends would split columns and rows.
std::string column(std::string text) {
    for (char& c : text)
        if (c == ':' || c == '\r' || c == '\n')
            c = '_';
    return text;
}

// The first column besides never begins like a comment or a header line.
std::string firstColumn(const std::string& text) {
    std::string value = column(text);
    if (!value.empty() && (value[0] == '#' || value[0] == '@'))
        value[0] = '_';
    return value;
}

// Splits at the first backslash only: "12\a\b" gives "12" and "a\b", and text with no backslash
// gives itself and an empty second part.
std::pair<std::string, std::string> atBackslash(const std::string& text) {
    const auto at = text.find('\\');
    if (at == std::string::npos)
        return {text, std::string()};
    return {text.substr(0, at), text.substr(at + 1)};
}

// A file that cannot be opened reads as empty, which then fails the one-run, one-row check.
std::string readAll(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

} // namespace

// The input holds the values of one record separated by NULs: rule, user, process "pid\exe",
// product, feature "name\version", the activity columns, the method and the type word.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The comma expression runs setDebugLevel once per process, when the static is first
    // initialised.
    static const bool verbose = (setDebugLevel(1), true);
    (void)verbose;
    static const auto log = CountedHandle<LoggerUnit>::make(FuzzSupport::quietLogger(), 25);
    static PrimeTimeTable primeTime;
    static int runNumber = 0;

    // Indices 0 to 14 follow the order of ids below and index 15 is the type; pieces missing from
    // a short input stay empty.
    std::vector<std::string> values(16);
    std::string rest = FuzzSupport::text(data, size);
    for (std::size_t i = 0; i < values.size(); ++i)
        std::tie(values[i], rest) = FuzzSupport::splitAtNul(rest);
    const std::string& type = values[15];
    // Since column only replaces ':', '\r' and '\n', this skips exactly a type of "clear", and no
    // file is written for it.
    if (column(type) == "clear")
        return 0;

    const std::string base = FuzzSupport::privateFolder() + "freeze_ws12";
    std::string path;
    {
        FreezeLog freezeLog(log, base, primeTime);
        Application application;
        // The rule value also names the application, which is why both row.rule and
        // row.application are checked against values[0].
        application.handle = values[0];
        application.licenseManager = LM_LUM;
        // The pre-increment is the number the header's log-round must show.
        freezeLog.startRun({++runNumber, 300, "ws12", "linux", "amd64"});
        freezeLog.setCurrentApplication(&application);
        const int ids[] = {FreezeLog::RULE,     FreezeLog::USER,    FreezeLog::PROCESS,
                           FreezeLog::PRODUCT,  FreezeLog::FEATURE, FreezeLog::TRIGGERED,
                           FreezeLog::KEYBOARD, FreezeLog::MOUSE,   FreezeLog::CPU,
                           FreezeLog::IO,       FreezeLog::WEIGHT,  FreezeLog::IDLE,
                           FreezeLog::PRIORITY, FreezeLog::DISABLE, FreezeLog::METHOD};
        for (std::size_t i = 0; i < std::size(ids); ++i)
            freezeLog.field(ids[i], values[i]);
        path = freezeLog.currentPath();
        freezeLog.field(FreezeLog::TYPE, type);
        require(!freezeLog.failed());
        freezeLog.close();
    }
    const std::string written = readAll(path);
    std::filesystem::remove(path);

    std::vector<std::size_t> malformed;
    const auto runs = readFreezeLogRuns(written, &malformed);
    require(malformed.empty());
    require(runs.size() == 1 && runs[0].rows.size() == 1);
    require(runs[0].header.at("log-round") == std::to_string(runNumber));
    const FreezeLogRow& row = runs[0].rows[0];
    // The sanitised process value splits into pid and executable the same way the row is expected
    // to hold them.
    const auto [pid, executable] = atBackslash(column(values[2]));
    const auto [feature, version] = atBackslash(column(values[4]));
    const std::string method = column(values[14]);
    require(row.rule == firstColumn(values[0]) && row.application == column(values[0]));
    require(row.user == column(values[1]) && row.pid == pid && row.executable == executable);
    // "lum" follows from LM_LUM set on the application above.
    require(row.licenseManager == "lum" && row.product == column(values[3]));
    require(row.feature == feature && row.featureVersion == version);
    const std::string* activity[] = {&row.triggered, &row.keyboard, &row.mouse,
                                     &row.cpu,       &row.io,       &row.weight,
                                     &row.idleTime,  &row.priority, &row.disable};
    // activity[i] lines up with ids[5 + i], TRIGGERED through DISABLE, so each column is compared
    // with the value written for it.
    for (std::size_t i = 0; i < std::size(activity); ++i)
        require(*activity[i] == column(values[5 + i]));
    require(row.type == column(type));
    // A method of a single space reads back as empty.
    require(row.method == (method == " " ? std::string() : method));
    return 0;
}
