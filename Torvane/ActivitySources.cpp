#include "Torvane/ActivitySources.h"

#include "File/FileOps.h"
#include "File/FileUtils.h"
#include "IPC/IPCClient.h"
#include "IPC/IPCException.h"
#include "IPC/NamedPipe.h"
#include "Logger/LogSettings.h"
#include "Process/ProcessSystem.h"
#include "System/InventoryOps.h"
#include "System/Monopoly.h"
#include "System/RuntimeFolders.h"
#include "System/StringUtils.h"
#include "Time/Timer.h"
#include "Torvane/DriverState.h"
#include "Torvane/RulesReader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>

namespace Quorix {

namespace {

enum Message {
    RECORDER_FAILED = 4,
    COUNTERS_FAILED = 6,
    NO_DATA_FILE = 51,
    NOT_REGISTERED = 55,
};

constexpr int readPauseMilliseconds = 250;
constexpr int lockPauseMilliseconds = 100;
// A recorder that holds its lock longer is taken to be stuck; after that, its account's other
// files get one try each, so that one account cannot hold the run up process by process.
constexpr int lockTries = 20;
// Whoever answers on the counter socket gets this long and this much room for one exchange.
constexpr int exchangeTimeoutMilliseconds = 2000;
constexpr std::size_t maximumCounterReply = 4096;
// The recorder's file holds one short line; anything bigger is not its.
constexpr std::size_t maximumDataFile = 64 * 1024;
// How far the recorder's clock may run ahead of ours.
constexpr std::int64_t recorderClockSlackSeconds = 60;
constexpr char recordSeparator = '\x1E';

void error(int code, const std::string& text) {
    if (auto log = driverLogger())
        log->error(code, MessageParams().append(text));
}

void errorWithout(int code) {
    if (auto log = driverLogger())
        log->error(code);
}

void debug(int level, const std::string& format, const MessageParams& params = {}) {
    if (auto log = driverLogger())
        log->debug(level, format, params);
}

int statusOfWord(const std::string& word) {
    if (word == "ADDED")
        return SAMPLE_ADDED;
    if (word == "ERR")
        return SAMPLE_ERR;
    if (word == "TERM")
        return SAMPLE_TERM;
    return SAMPLE_OK;
}

const char* wordOfStatus(int status) {
    static const char* const words[] = {"ADDED", "ERR", "TERM", "OK"};
    return status >= 0 && status <= 3 ? words[status] : "?";
}

std::string mapped(const std::string& name) {
    const auto found = counterNameMap.find(name);
    return found == counterNameMap.end() ? name : found->second;
}

std::string withoutExtension(const std::string& name) {
    return name.substr(0, name.rfind('.'));
}

// A plain decimal count: digits with an optional fraction, nothing else.
std::optional<double> countOf(const std::string& text) {
    const std::string field = trimmed(text);
    if (field.empty() || field.find_first_not_of("0123456789.") != std::string::npos)
        return std::nullopt;
    double value = 0;
    const auto [end, failure] =
        std::from_chars(field.data(), field.data() + field.size(), value, std::chars_format::fixed);
    if (failure != std::errc() || end != field.data() + field.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Seconds since 1970; a time before that is no time the recorder could have noted.
std::optional<std::int64_t> timeStampOf(const std::string& text) {
    const auto value = digitsValue(trimmed(text));
    if (!value || *value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    return static_cast<std::int64_t>(*value);
}

} // namespace

bool ActivitySources::getRunningProcesses(std::vector<RunningProcess>& list) {
    processes_.clear();
    const auto ids = listProcessIds();
    list.reserve(list.size() + ids.size());
    for (const int pid : ids) {
        // Nothing here uses a start time: not reading it saves a file per process.
        auto process = std::make_unique<Process>(pid, std::nullopt, Process::IDENTIFY);
        // Nothing reads the process through its handle again; a busy host would run out of
        // descriptors if every record kept one open.
        process->invalidate();
        RunningProcess running;
        running.pid = pid;
        // In the form of the rules' exe= patterns, or a Windows path would match none.
        running.exePath = normaliseExecutable(process->executable());
        running.user = process->user();
        running.qualifiedUser = process->account();
        running.realPath = process->executablePath();
        list.push_back(std::move(running));
        processes_.push_back(std::move(process));
    }
    return true;
}

bool ActivitySources::initGetActivityData(int pid, const std::string& pattern,
                                          const std::string& user,
                                          const std::string& temporaryDirectory) {
    if (!registerWithRecorder(pid, pattern, user, temporaryDirectory))
        return false;
    setUpCounters(pid, pattern);
    return true;
}

bool ActivitySources::registerWithRecorder(int pid, const std::string& pattern,
                                           const std::string& user,
                                           const std::string& temporaryDirectory) {
    std::string account = user;
    replaceChar(account, ' ', '_');
    const std::string number = std::to_string(pid);
    const std::string dataFile = temporaryDirectory + "recorder_" + account + "-" + number;
    const auto userId = userIdOf(pid);
    if (!userId) {
        error(RECORDER_FAILED, "No account for process " + number);
        return false;
    }
    setAsideForeignFile(dataFile, *userId);
    const std::string session = sessionOf(pid, *userId);
    try {
        IPCClient recorder("Recorder_" + account, *userId, session);
        // A message that could not be handed over fails now, not after the wait for its file.
        if (!recorder.send("COMMAND", dataFile, "get_target," + number + "," + pattern, "")) {
            error(RECORDER_FAILED, IPCException(IPCException::IC_CANNOT_SEND).codeText());
            return false;
        }
    } catch (const IPCException& failure) {
        error(RECORDER_FAILED, failure.codeText());
        debug(1, failure.fullText());
        return false;
    } catch (...) {
        error(RECORDER_FAILED, "Unknown");
        return false;
    }
    recorderFiles_[pid] = {dataFile, *userId, session};
    return true;
}

std::string ActivitySources::sessionOf(int pid, unsigned userId) {
    if (const auto display = ProcessSystem::environmentValue(pid, "DISPLAY")) {
        const std::string session = RuntimeFolders::sessionOfDisplay(*display);
        if (!session.empty())
            return session;
    }
    return RuntimeFolders::latestSession(userId);
}

// Anything another account put at the data file's name would keep the recorder from writing
// it for good. Root may move it aside in the sticky work folder; it is kept, for the admin.
void ActivitySources::setAsideForeignFile(const std::string& path, unsigned processOwner) {
    const auto owner = FileOps::ownerWithoutFollowing(path);
    if (!owner || *owner == processOwner || *owner == 0)
        return;
    // A name the planter cannot foresee, or it would plant that first; a folder moves as well.
    std::random_device random;
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%08x%08x", random(), random());
    const std::string aside = path + ".planted-by-" + std::to_string(*owner) + "." + suffix;
    const bool moved = FileOps::renameFile(path, aside, false) || FileOps::deleteFile(path);
    error(RECORDER_FAILED, "Data file \"" + path + "\" belonged to uid " + std::to_string(*owner) +
                               (moved ? ", not to the process's owner: set aside"
                                      : ", not to the process's owner, and cannot be set aside"));
}

std::optional<unsigned> ActivitySources::userIdOf(int pid) const {
    const auto own = std::find_if(processes_.begin(), processes_.end(),
                                  [&](const auto& p) { return p->pid() == pid; });
    return own == processes_.end() ? std::nullopt : (*own)->userId();
}

bool ActivitySources::readRecorderData(int pid, ActivitySample& sample) {
    const auto registered = recorderFiles_.find(pid);
    if (registered == recorderFiles_.end()) {
        errorWithout(NOT_REGISTERED);
        return false;
    }
    const std::string& path = registered->second.path;
    int tries = laterReadTries;
    if (runCounter != lastRunSeen_) {
        tries = firstReadTries;
        lastRunSeen_ = runCounter;
    }
    bool present = FileOps::exists(path);
    for (int attempt = 0; attempt < tries && !present; ++attempt) {
        Timer::sleep(readPauseMilliseconds);
        present = FileOps::exists(path);
    }
    if (!present) {
        errorWithout(NO_DATA_FILE);
        return false;
    }
    const DateTime now;
    // The recorder takes the same lock, named after the data file, in its account's folder.
    const unsigned userId = registered->second.userId;
    Monopoly lock(path, userId);
    bool locked = lock.lock();
    const int lockRetries = stuckRecorders_.contains(userId) ? 0 : lockTries;
    for (int attempt = 0; attempt < lockRetries && !locked; ++attempt) {
        Timer::sleep(lockPauseMilliseconds);
        locked = lock.lock();
    }
    if (!locked)
        stuckRecorders_.insert(userId);
    std::string text;
    FileOps::FileOwnership ownership;
    const bool read =
        locked && FileOps::readWithoutFollowing(path, text, ownership, maximumDataFile);
    // Another account's file could pass off its own figures for this process.
    const auto owner = ProcessSystem::ownerId(pid);
    if (!read || (ownership.ownerId != 0 && (!owner || *owner != ownership.ownerId))) {
        lock.unlock();
        error(RECORDER_FAILED, "File access error \"" + path + "\".");
        if (read && owner)
            setAsideForeignFile(path, *owner);
        return false;
    }
    FileOps::deleteFile(path);
    lock.unlockAndRemove();
    sample = parseRecorderText(text, now.seconds());
    return true;
}

ActivitySample ActivitySources::parseRecorderText(const std::string& content, std::int64_t now) {
    ActivitySample sample;
    const std::string text = trimmed(content);
    sample.status = statusOfWord(text);
    if (sample.status != SAMPLE_OK)
        return sample;
    std::string rest = text;
    const auto stamp = timeStampOf(splitHead(rest, ','));
    const auto mouse = countOf(splitHead(rest, ','));
    const auto keyboard = countOf(rest);
    if (!stamp || *stamp > now + recorderClockSlackSeconds || !mouse || !keyboard) {
        sample.status = SAMPLE_ERR;
        return sample;
    }
    sample.sampleTime = static_cast<int>(*stamp);
    sample.mouse = *mouse;
    sample.keyboard = *keyboard;
    const std::int64_t elapsed = now - *stamp;
    if (elapsed > 0) {
        sample.mouse /= static_cast<double>(elapsed);
        sample.keyboard /= static_cast<double>(elapsed);
    }
    return sample;
}

// The instance is named by the executable and the pid, "name:pid", so that the service answers
// for this very process and no other of the same name.
void ActivitySources::setUpCounters(int pid, const std::string& pattern) {
    std::string ownName = FileUtils::fileNamePart(pattern);
    const auto own = std::find_if(processes_.begin(), processes_.end(),
                                  [&](const auto& p) { return p->pid() == pid; });
    if (own != processes_.end())
        ownName = FileUtils::fileNamePart((*own)->executable());
    const std::string instance = withoutExtension(ownName) + ":" + std::to_string(pid);
    const std::string object =
        "\\\\" + hostName + "\\" + mapped("Process") + "(" + instance + ")\\";
    const auto command = [](const std::string& path) {
        return std::string("command") + recordSeparator + path + recordSeparator;
    };
    counterCommands_[pid] = {command(object + mapped("% Processor Time")),
                             command(object + mapped("IO Data Bytes/sec"))};
}

const std::pair<std::string, std::string>* ActivitySources::countersOf(int pid) const {
    const auto found = counterCommands_.find(pid);
    return found == counterCommands_.end() ? nullptr : &found->second;
}

bool ActivitySources::exchange(const std::string& command, std::string& reply) {
    int systemError = 0;
    const auto pipe = PipeConnection::connect("perfctr", systemError, exchangeTimeoutMilliseconds);
    if (!pipe) {
        error(COUNTERS_FAILED, "Create pipe, error=" + std::to_string(systemError));
        return false;
    }
    if (!pipe->write(command, systemError)) {
        error(COUNTERS_FAILED, "Write pipe, error=" + std::to_string(systemError));
        return false;
    }
    if (!pipe->readToEnd(reply, maximumCounterReply, systemError)) {
        error(COUNTERS_FAILED, "Read pipe, error=" + std::to_string(systemError));
        return false;
    }
    if (reply.empty()) {
        error(COUNTERS_FAILED, "Read pipe, too few bytes");
        return false;
    }
    trim(reply);
    return true;
}

bool ActivitySources::runDisabler(int pid, const std::string& user, const std::string& disablerPath,
                                  const std::string& argument, std::string& errorText) {
    std::string account = user;
    replaceChar(account, ' ', '_');
    debug(1, "Running disable command through IPC...");
    const auto userId = InventoryOps::getUserIdOf(user);
    try {
        if (!userId)
            throw IPCException(IPCException::IC_CANNOT_SEND, "no account " + user, QUORIX_HERE);
        const auto registered = recorderFiles_.find(pid);
        IPCClient agent("Vigilo_" + account, *userId,
                        registered != recorderFiles_.end() ? registered->second.session
                                                           : sessionOf(pid, *userId));
        // An agent that never got the message starts no Disabler: that is a failure.
        if (!agent.send("RUN_PROG", "disabler", disablerPath + "|" + argument, ""))
            throw IPCException(IPCException::IC_CANNOT_SEND, "Vigilo_" + account, QUORIX_HERE);
    } catch (IPCException& failure) {
        failure.addLocation(QUORIX_HERE);
        errorText = failure.codeText();
        debug(1, "   Failed: %s", MessageParams().append(failure.fullText()));
        return false;
    } catch (...) {
        debug(1, "   Failed");
        return false;
    }
    debug(1, "   Successfully sent");
    return true;
}

bool ActivitySources::getActivityData(int pid, ActivitySample& sample) {
    const auto cached = activityCache_.find(pid);
    if (cached != activityCache_.end()) {
        const int sampleTime = sample.sampleTime;
        sample = cached->second;
        sample.sampleTime = sampleTime;
        return true;
    }
    ActivitySample result;
    if (!readRecorderData(pid, result)) {
        // Input that could not be read is no proof of idleness: a process that still runs is
        // missing data.
        if (!ProcessSystem::ownerId(pid))
            return false;
        result = ActivitySample();
        result.status = SAMPLE_ERR;
        activityCache_[pid] = result;
        sample = result;
        return true;
    }
    if (debugLevel() == 1 && result.status == SAMPLE_ADDED)
        debug(1, "Get recorder data status: %s", MessageParams().append("ADDED"));
    const auto* commands = countersOf(pid);
    if (!commands) {
        error(COUNTERS_FAILED, "Internal, no counters");
        return false;
    }
    int status = std::min<int>(SAMPLE_OK, result.status);
    const struct {
        const std::string& command;
        double& value;
        const char* line;
    } counters[] = {{commands->first, result.cpu, "Get cpu data status: %s"},
                    {commands->second, result.io, "Get i/o data status: %s"}};
    for (const auto& counter : counters) {
        std::string reply;
        if (!exchange(counter.command, reply))
            return false;
        const int counterStatus = statusOfWord(reply);
        if (counterStatus == SAMPLE_OK)
            counter.value = std::strtod(reply.c_str(), nullptr);
        if (debugLevel() == 1 && counterStatus == SAMPLE_ADDED)
            debug(1, counter.line, MessageParams().append(wordOfStatus(counterStatus)));
        status = std::min(status, counterStatus);
    }
    result.status = status;
    activityCache_[pid] = result;
    sample = result;
    return true;
}

} // namespace Quorix
