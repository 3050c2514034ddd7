#include "Torvane/FreezeLog.h"

#include "File/BFile.h"
#include "File/FileException.h"
#include "File/FileOps.h"
#include "File/FileUtils.h"
#include "Logger/LogSettings.h"
#include "System/StringUtils.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

namespace Quorix {

namespace {

constexpr int messageCannotOpen = 7;
constexpr int messageCannotRename = 50;

// The run whose header was written last, for the whole process.
int headerRunNumber = -1;

bool accumulates(int id) {
    return id == FreezeLog::PROCESS || id == FreezeLog::TRIGGERED || id == FreezeLog::FEATURE;
}

std::vector<std::string> entriesOf(const std::string& text) {
    std::vector<std::string> entries;
    splitToList(text, '\n', entries, 0);
    if (entries.empty())
        entries.emplace_back();
    return entries;
}

std::pair<std::string, std::string> splitAtBackslash(const std::string& entry) {
    std::string rest = entry;
    std::string head = splitHead(rest, '\\');
    return {head, rest};
}

// ':' separates the columns and a line end the rows.
std::string columnValue(std::string text) {
    for (const char separator : {':', '\r', '\n'})
        replaceChar(text, separator, '_');
    return text;
}

// A row must not read back as a comment or a header line.
std::string firstColumnValue(std::string text) {
    if (!text.empty() && (text.front() == '#' || text.front() == '@'))
        text.front() = '_';
    return text;
}

// Where the last whole line of the file ends, or -1 when it cannot be read.
std::int64_t endOfLastLine(BFile& file, std::int64_t size) {
    char chunk[4096];
    for (std::int64_t end = size; end > 0;) {
        const std::int64_t start = std::max<std::int64_t>(0, end - std::int64_t{sizeof chunk});
        const auto wanted = static_cast<std::size_t>(end - start);
        if (file.seek(start, 0) != start || file.read(chunk, wanted) != wanted)
            return -1;
        for (std::size_t i = wanted; i > 0; --i)
            if (chunk[i - 1] == '\n')
                return start + static_cast<std::int64_t>(i);
        end = start;
    }
    return 0;
}

// A run that died in the middle of a row (killed, a full disk, a power cut) left the row's
// start at the end: it goes, rather than be joined to the next line or read with a cut value.
bool cutToWholeLines(const std::string& path, bool sync) {
    std::int64_t size = 0;
    BFile file;
    if (!FileOps::fileSize(path, size) || !file.open(path, BFile::READ_WRITE))
        return false;
    const std::int64_t whole = endOfLastLine(file, size);
    if (whole < 0)
        return false;
    if (whole < size && !file.truncate(whole))
        return false;
    return (!sync || file.syncToDisk()) && file.close();
}

const char* managerWord(const Application* application) {
    if (!application)
        return "none";
    return application->licenseManager == LM_FLEX  ? "flex"
           : application->licenseManager == LM_LUM ? "lum"
                                                   : "none";
}

} // namespace

FreezeLog::FreezeLog(CountedHandle<LoggerUnit> log, const std::string& configuredPath,
                     PrimeTimeTable& primeTime)
    : log_(std::move(log)), configuredPath_(configuredPath), primeTime_(primeTime) {}

void FreezeLog::startRun(const RunInfo& run) {
    run_ = run;
    finished_ = false;
}

std::string FreezeLog::pending(int id) const {
    const auto found = pending_.find(id);
    return found == pending_.end() ? std::string() : found->second;
}

void FreezeLog::field(int id, const std::string& text) {
    const std::string value = id == RULE ? firstColumnValue(columnValue(text)) : columnValue(text);
    if (id == TYPE) {
        commit(value);
        return;
    }
    auto existing = pending_.find(id);
    if (accumulates(id) && existing != pending_.end())
        existing->second += "\n" + value;
    else
        pending_[id] = value;
}

std::string FreezeLog::currentPath() const {
    const DateTime::Fields now = DateTime().utcFields();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "-%04d%02d%02dT%d.temp", now.year, now.month, now.day,
                  now.hour);
    return configuredPath_ + stamp;
}

void FreezeLog::commit(const std::string& type) {
    if (type == "clear") {
        pending_.clear();
        return;
    }
    const std::string path = currentPath();
    if (file_ && file_->path() != path)
        close();
    // Other hours' files only change when the hour does: one listing per hour is enough.
    if (path != finishedFor_)
        finish(path);
    block_.clear();
    if (!file_ && !openFor(path))
        return;
    const bool newRun = run_.runNumber != headerRunNumber;
    if (newRun)
        writeRunHeader();
    writeRows(type);
    if (debugLevel() >= 1 && !decisionText_.empty())
        block_ += decisionText_;
    writeLine("");
    // The record in one write, flushed at once: a run that dies leaves whole records behind.
    try {
        file_->writeExact(block_);
        file_->flush();
    } catch (const FileException&) {
        log_->error(messageCannotOpen, MessageParams().append(path));
        failed_ = true;
        // The next record opens the file again, which cuts what this one left of a row.
        close();
        return;
    }
    if (newRun)
        headerRunNumber = run_.runNumber;
    pending_.clear();
}

bool FreezeLog::openFor(const std::string& path) {
    try {
        if (FileOps::exists(path) && !cutToWholeLines(path, false))
            throw FileException(FileException::FL_CANNOT_OPEN, path, QUORIX_HERE);
        auto file = std::make_unique<FilePlain>(path);
        file->open(FilePlain::WRITE | FilePlain::APPEND | FilePlain::DIRECT | FilePlain::NO_LOCK);
        file_ = std::move(file);
        writeLine("Quorix Freeze Log");
        writeLine("");
        return true;
    } catch (const FileException&) {
        log_->error(messageCannotOpen, MessageParams().append(path));
        failed_ = true;
        file_.reset();
        return false;
    }
}

void FreezeLog::writeLine(const std::string& line) {
    block_ += line + "\r\n";
}

void FreezeLog::writeRunHeader() {
    const DateTime now;
    const bool verbose = debugLevel() >= 1;
    writeLine("@log-time=" + std::to_string(now.seconds()));
    if (verbose)
        writeLine("#log-time=" + now.toString(false, false, false));
    writeLine("@primetime=" + std::to_string(primeTime_.classify(now)));
    writeLine("@log-version=1.1");
    writeLine("@log-interval=" + std::to_string(run_.interval));
    writeLine("@log-round=" + std::to_string(run_.runNumber));
    writeLine("@host=" + run_.host);
    writeLine("@os=" + run_.os);
    writeLine("@arch=" + run_.arch);
    if (!verbose)
        return;
    writeLine("");
    writeLine("# "
              "rule:appname:user:pid:exe:lm:product:feature:fversion:triggered:keyb:mouse:cpu:i/"
              "o:weight:idle "
              "time:priority:disable:type:method");
    writeLine("#    triggered: 0=no, 1=yes");
    writeLine("#    disable  : 0=no (running), 1=yes (disabled), 2=on irq, 3=suspended, 4=missing "
              "usage data");
    writeLine("#    priority : 0=low, 1=normal, 2=high");
    writeLine(
        "#    method   : 0=inactive, 1=log, 2=suspend, 100=terminate, 101=corrupt, 102=uninstall");
    writeLine("");
}

void FreezeLog::writeRows(const std::string& type) {
    const std::string handle = application_ ? columnValue(application_->handle) : std::string();
    const std::string manager = managerWord(application_);
    const std::string method = pending(METHOD);
    for (const std::string& processEntry : entriesOf(pending(PROCESS))) {
        const auto [pid, exe] = splitAtBackslash(processEntry);
        for (const std::string& featureEntry : entriesOf(pending(FEATURE))) {
            const auto [feature, version] = splitAtBackslash(featureEntry);
            writeLine(pending(RULE) + ":" + handle + ":" + pending(USER) + ":" + pid + ":" + exe +
                      ":" + manager + ":" + pending(PRODUCT) + ":" + feature + ":" + version + ":" +
                      pending(TRIGGERED) + ":" + pending(KEYBOARD) + ":" + pending(MOUSE) + ":" +
                      pending(CPU) + ":" + pending(IO) + ":" + pending(WEIGHT) + ":" +
                      pending(IDLE) + ":" + pending(PRIORITY) + ":" + pending(DISABLE) + ":" +
                      type + ":" + (method.empty() ? " " : method));
            if (debugLevel() < 1)
                continue;
            writeLine(
                "# rule=" + pending(RULE) + ":app=" + handle + ":user=" + pending(USER) +
                ":pid=" + pid + ":exe=" + exe + ":lm=" + manager + ":product=" + pending(PRODUCT) +
                ":feature=" + feature + ":version=" + version + ":trigger=" + pending(TRIGGERED) +
                ":kb=" + pending(KEYBOARD) + ":mouse=" + pending(MOUSE) + ":cpu=" + pending(CPU) +
                ":i/o=" + pending(IO) + ":weight=" + pending(WEIGHT) + ":idle=" + pending(IDLE) +
                ":prior=" + pending(PRIORITY) + ":disable=" + pending(DISABLE) + ":type=" + type +
                ":method=" + method);
        }
    }
}

void FreezeLog::finish(const std::string& current) {
    const std::string folder = FileUtils::directoryPart(configuredPath_);
    for (const auto& entry : FileOps::listDirectorySorted(folder, "freeze*.temp")) {
        const std::string path = folder + entry.name;
        if (!entry.isFile || path == current)
            continue;
        const std::string stem = path.substr(0, path.rfind('.'));
        std::string target = stem + ".data";
        for (int suffix = 0; FileOps::exists(target); ++suffix)
            target = stem + "-" + std::to_string(suffix) + ".data";
        // Only whole rows that reached the disk become data.
        if (!cutToWholeLines(path, true)) {
            log_->error(messageCannotOpen, MessageParams().append(path));
            continue;
        }
        if (!FileOps::renameFile(path, target, false))
            log_->error(messageCannotRename, MessageParams().append(path).append(target));
        else if (!FileOps::syncDirectory(folder))
            log_->error(messageCannotOpen, MessageParams().append(target));
    }
    finished_ = true;
    finishedFor_ = current;
}

void FreezeLog::close() {
    if (!file_)
        return;
    try {
        file_->close();
    } catch (const FileException&) {
        log_->error(messageCannotOpen, MessageParams().append(file_->path()));
        failed_ = true;
    }
    file_.reset();
}

} // namespace Quorix
