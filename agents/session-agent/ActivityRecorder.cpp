#include "ActivityRecorder.h"

#include "Process/ProcText.h"
#include "Process/ProcessSystem.h"
#include "System/Monopoly.h"
#include "System/RuntimeFolders.h"
#include "System/StringUtils.h"
#include "Time/DateTime.h"
#include "Time/Timer.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace Quorix {

namespace {

// The monitor holds the data file's lock only while it reads one short file.
constexpr int lockTries = 50;
constexpr int lockPauseMilliseconds = 100;
// Beyond this many processes a new one is answered "ERR": the monitor registers a few dozen.
constexpr std::size_t maximumWatched = 4096;
// Deeper process trees than this are not walked for an ancestor.
constexpr int maximumAncestors = 64;

enum class Seen { Ours, Foreign, Ended };

struct ProcessFacts {
    Seen seen = Seen::Ended;
    std::int64_t startTicks = 0;
    int parent = 0;
};

// What /proc shows of the process. A process this account may not open is no process of its.
ProcessFacts factsOf(int pid, unsigned userId) {
    ProcessSystem::Handle handle = ProcessSystem::none;
    std::string executable;
    int error = 0;
    const auto opened = ProcessSystem::open(pid, handle, executable, error);
    if (opened == ProcessSystem::OpenResult::Lost)
        return {};
    if (opened != ProcessSystem::OpenResult::Opened)
        return {Seen::Foreign};
    std::string stat;
    std::string user;
    unsigned owner = 0;
    const bool read = ProcessSystem::readFile(handle, "stat", stat) &&
                      ProcessSystem::owner(handle, user, owner, error);
    ProcessSystem::close(handle);
    const auto state = ProcText::state(stat);
    const auto ticks = ProcText::startTicks(stat);
    if (!read || !state || !ticks || *state == 'Z' || *state == 'X')
        return {};
    if (owner != userId)
        return {Seen::Foreign};
    return {Seen::Ours, *ticks, ProcText::parentId(stat).value_or(0)};
}

// The pid as the monitor writes it: decimal, no sign, no leading zero.
std::optional<int> pidOf(const std::string& number) {
    if (number.empty() || number.size() > 9 || number[0] == '0' ||
        number.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoi(number);
}

// Outside text in a log line: control characters made '?'.
std::string printable(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    return text;
}

} // namespace

ActivityRecorder::ActivityRecorder(RecorderSettings settings, std::unique_ptr<InputSource> input,
                                   LogSink log, InputSource::Lost inputLost,
                                   std::unique_ptr<SessionIdleness> idleness)
    : settings_(std::move(settings)), account_(settings_.user), log_(std::move(log)),
      input_(std::move(input)), idleness_(std::move(idleness)),
      clients_(openCompositorClients(settings_.userId)) {
    replaceChar(account_, ' ', '_');
    if (!settings_.workFolder.empty() && settings_.workFolder.back() != '/')
        settings_.workFolder += '/';
    std::string why = "no input source";
    observing_ =
        input_ && input_->start([this](std::optional<int> focusedPid, long mouse,
                                       long keyboard) { count(focusedPid, mouse, keyboard); },
                                [this, lost = std::move(inputLost)](const std::string& reason) {
                                    observing_ = false;
                                    noteInputFailure(reason);
                                    if (lost)
                                        lost(reason);
                                },
                                log_, why);
    if (!observing_)
        noteUnavailable(why);
    // Input to native Wayland windows marks the session as input to X windows does.
    if (idleness_)
        idleness_->whenInput([this] {
            const std::lock_guard hold(guard_);
            markSessionInput();
        });
    // The monitor opens the data files' locks in this folder but never makes it.
    RuntimeFolders::userFolder(settings_.userId, "lock", true);
    server_ = std::make_unique<IPCServer>(
        "Recorder_" + account_, CountedHandle<Logger>(),
        IPCServer::CheckedHandler(
            [this](const MailSlot::Sender& sender, const std::string& command,
                   const std::string& dataFile, const std::string& text,
                   const std::string&) { handle(sender, command, dataFile, text); }),
        settings_.userId, settings_.session);
}

ActivityRecorder::~ActivityRecorder() {
    server_->stop();
    server_.reset();
    input_.reset();
}

std::size_t ActivityRecorder::watched() {
    const std::lock_guard hold(guard_);
    return watched_.size();
}

void ActivityRecorder::handle(const MailSlot::Sender& sender, const std::string& command,
                              const std::string& dataFile, const std::string& text) {
    if (command != "COMMAND")
        return;
    if (!sender.known || sender.uid != 0) {
        log_("Registration refused: sent by uid " + std::to_string(sender.uid) +
             (sender.known ? "" : " (unknown)") + ", not by root");
        return;
    }
    std::string rest = text;
    const std::string kind = splitHead(rest, ',');
    const auto pid = pidOf(splitHead(rest, ','));
    if (kind != "get_target" || !pid) {
        log_("Registration refused: \"" + printable(text) + "\" names no process");
        return;
    }
    const std::string number = std::to_string(*pid);
    if (dataFile != settings_.workFolder + "recorder_" + account_ + "-" + number) {
        log_("Registration refused: \"" + printable(dataFile) + "\" is not process " + number +
             "'s data file");
        return;
    }
    const ProcessFacts facts = factsOf(*pid, settings_.userId);
    if (facts.seen == Seen::Foreign) {
        log_("Registration refused: process " + number + " is not this account's");
        return;
    }
    std::string why;
    const bool caughtUp = observing_ && facts.seen == Seen::Ours && input_->catchUp(why);
    const CompositorUse use =
        facts.seen == Seen::Ours ? compositorUseOf(*pid) : CompositorUse::None;
    if (observing_ && facts.seen == Seen::Ours)
        noteInputFailure(caughtUp ? "" : why);
    std::string answer = "ERR";
    {
        const std::lock_guard hold(guard_);
        forgetEndedNowAndThen();
        if (facts.seen == Seen::Ended)
            watched_.erase(*pid);
        if (observing_ || idleness_)
            answer = facts.seen == Seen::Ended
                         ? "TERM"
                         : answerFor(*pid, facts.startTicks, measureOf(use, caughtUp), use);
    }
    write(dataFile, answer);
}

// The display shows the input of X windows only. A client of this session's compositor may have
// windows of its own, whose input only the session's idleness tells; a client of another
// compositor, or a process whose connections cannot be read, is not known at all.
ActivityRecorder::Measure ActivityRecorder::measureOf(CompositorUse use, bool caughtUp) {
    if (use == CompositorUse::Another || use == CompositorUse::Unknown)
        return Measure::Unknown;
    if (use == CompositorUse::ThisSession || !observing_)
        return Measure::SessionIdleness;
    return caughtUp ? Measure::Input : Measure::Unknown;
}

// Read at most once a second: a monitor's run registers many processes at once.
CompositorUse ActivityRecorder::compositorUseOf(int pid) {
    constexpr auto refreshInterval = std::chrono::seconds(1);
    const std::lock_guard hold(clientsGuard_);
    const auto now = std::chrono::steady_clock::now();
    if (now - clientsRead_ >= refreshInterval) {
        clients_->refresh();
        // From the end of the reading: on a host where it takes long, not every time.
        clientsRead_ = std::chrono::steady_clock::now();
    }
    return clients_->of(pid);
}

std::string ActivityRecorder::answerFor(int pid, std::int64_t startTicks, Measure measure,
                                        CompositorUse use) {
    const std::int64_t now = DateTime().seconds();
    const auto steadyNow = InputSource::Clock::now();
    const auto found = watched_.find(pid);
    // A pid the system gave to a new process starts afresh.
    if (found == watched_.end() || found->second.startTicks != startTicks) {
        if (found == watched_.end() && watched_.size() >= maximumWatched) {
            log_("Process " + std::to_string(pid) + " not watched: " +
                 std::to_string(maximumWatched) + " processes are watched already");
            return "ERR";
        }
        watched_[pid] = {startTicks, now, steadyNow};
        return "ADDED";
    }
    Watched& figures = found->second;
    // Once a compositor's client, always: its windows may outlive the connection seen.
    if (figures.toldWayland && measure == Measure::Input)
        measure = Measure::SessionIdleness;
    const bool notKnown = use == CompositorUse::Unknown || use == CompositorUse::Another;
    if (notKnown && !figures.toldUnknown) {
        figures.toldUnknown = true;
        log_("Process " + std::to_string(pid) +
             (use == CompositorUse::Another
                  ? " is a client of another Wayland compositor"
                  : "'s connections, or those of a process it started, cannot be read") +
             ": it is answered ERR unless its X windows had input");
    }
    if (measure == Measure::SessionIdleness && observing_ && !figures.toldWayland) {
        figures.toldWayland = true;
        log_("Process " + std::to_string(pid) +
             " is a client of the Wayland compositor: the input of its Wayland windows cannot be "
             "seen, " +
             (idleness_ ? "it counts as used while the session has input (idleness from " +
                              idleness_->source() + ")"
                        : "it is answered ERR unless its X windows had input (the session's "
                          "idleness is not known)"));
    }
    const std::string answer = known(figures, measure) ? std::to_string(figures.since) + "," +
                                                             std::to_string(figures.mouse) + "," +
                                                             std::to_string(figures.keyboard)
                                                       : "ERR";
    figures = {figures.startTicks, now, steadyNow, 0, 0, figures.toldWayland, figures.toldUnknown};
    return answer;
}

// Whether the figures counted since the last answer are the whole truth. Input seen is use,
// whatever else went unseen.
bool ActivityRecorder::known(const Watched& figures, Measure measure) {
    if (figures.mouse > 0 || figures.keyboard > 0)
        return true;
    switch (measure) {
    case Measure::Input:
        return input_->observedSince() <= figures.sinceSteady;
    case Measure::SessionIdleness:
        return idleness_ && idleness_->quietSince(figures.sinceSteady).value_or(false);
    case Measure::Unknown:
        break;
    }
    return false;
}

// A pid reused since is told apart by its start at its registration: the list is tidied only
// now and then, or a monitor's run of many registrations would read /proc for every entry each
// time.
void ActivityRecorder::forgetEndedNowAndThen() {
    constexpr auto tidyInterval = std::chrono::seconds(10);
    const auto now = std::chrono::steady_clock::now();
    if (now - lastTidy_ < tidyInterval && watched_.size() < maximumWatched)
        return;
    lastTidy_ = now;
    for (auto it = watched_.begin(); it != watched_.end();) {
        const ProcessFacts facts = factsOf(it->first, settings_.userId);
        if (facts.seen != Seen::Ours || facts.startTicks != it->second.startTicks)
            it = watched_.erase(it);
        else
            ++it;
    }
}

void ActivityRecorder::count(std::optional<int> focusedPid, long mouse, long keyboard) {
    const std::lock_guard hold(guard_);
    markSessionInput();
    if (watched_.empty() || !focusedPid)
        return;
    int pid = *focusedPid;
    for (int level = 0; level < maximumAncestors && pid > 1; ++level) {
        const ProcessFacts facts = factsOf(pid, settings_.userId);
        if (facts.seen != Seen::Ours)
            return;
        const auto found = watched_.find(pid);
        if (found != watched_.end() && found->second.startTicks == facts.startTicks) {
            found->second.mouse += mouse;
            found->second.keyboard += keyboard;
        }
        pid = facts.parent;
    }
}

// A process started without a display of its own is measured in the session that had input
// last; a mark every few seconds tells that well enough.
void ActivityRecorder::markSessionInput() {
    constexpr auto markInterval = std::chrono::seconds(5);
    const auto now = std::chrono::steady_clock::now();
    if (settings_.sessionFolder.empty() || now - lastMark_ < markInterval)
        return;
    lastMark_ = now;
    std::error_code ignored;
    std::filesystem::last_write_time(settings_.sessionFolder,
                                     std::filesystem::file_time_type::clock::now(), ignored);
}

// The work folder is open to every account (sticky, like /tmp): the file is made afresh, never
// through a name or link someone put there. A leftover of this account's, which the monitor did
// not read, is replaced; another account's entry cannot be removed and is left alone.
bool ActivityRecorder::write(const std::string& path, const std::string& text) {
    Monopoly lock(path, settings_.userId);
    bool locked = lock.lock();
    for (int attempt = 0; attempt < lockTries && !locked; ++attempt) {
        Timer::sleep(lockPauseMilliseconds);
        locked = lock.lock();
    }
    if (!locked) {
        log_("Data file \"" + printable(path) + "\" not written: its lock stays taken");
        return false;
    }
    const RuntimeFolders::AccountFileRights rights(settings_.userId);
    const auto create = [&] {
        return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    };
    int fd = create();
    if (fd < 0 && errno == EEXIST) {
        struct stat existing {};
        if (::lstat(path.c_str(), &existing) == 0 && existing.st_uid == settings_.userId &&
            ::unlink(path.c_str()) == 0)
            fd = create();
        else
            errno = EEXIST;
    }
    bool written = fd >= 0;
    if (written) {
        const std::string line = text + "\n";
        written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        written = ::close(fd) == 0 && written;
    }
    const int error = errno;
    lock.unlock();
    if (!written)
        log_("Data file \"" + printable(path) + "\" not written: " + std::strerror(error));
    return written;
}

// Once for each time the input stops being observed.
void ActivityRecorder::noteInputFailure(const std::string& why) {
    {
        const std::lock_guard hold(guard_);
        if (why == lastInputFailure_)
            return;
        lastInputFailure_ = why;
    }
    if (!why.empty())
        log_("Mouse and keyboard input cannot be observed (" + why +
             "): processes with an X window are answered ERR");
}

void ActivityRecorder::noteUnavailable(const std::string& why) {
    log_("Mouse and keyboard input cannot be observed (" + why + "): " +
         (idleness_ ? "processes count as used while the session has input (idleness from " +
                          idleness_->source() + ")"
                    : "every registration is answered ERR"));
}

} // namespace Quorix
