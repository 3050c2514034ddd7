// quorix-session-agent: one per user and graphical session (X display). Records the user's mouse
// and keyboard activity per application for the monitor, starts the Disabler in this session
// when the monitor asks for it, and logs every request to standard error.
#include "ActivityRecorder.h"
#include "HostAgent.h"

#include "Config/ConfReader.h"
#include "File/FileUtils.h"
#include "File/PlatformPaths.h"
#include "IPC/IPCServer.h"
#include "System/Exception.h"
#include "System/InventoryOps.h"
#include "System/NamedMutex.h"
#include "System/Registry.h"
#include "System/RuntimeFolders.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

const char* const usage =
    "Usage: quorix-session-agent [options]\n"
    "Runs for one user in one graphical session, the X display of DISPLAY, until it is stopped\n"
    "with SIGTERM or SIGINT or the display goes away: counts the mouse and keyboard events of\n"
    "the application that has the focus for the Torvane monitor (root) on the receiver\n"
    "Recorder_<user>. On a Wayland session (WAYLAND_DISPLAY) a native Wayland client counts as\n"
    "used while the whole session has input, as the compositor tells it, and a restarted\n"
    "Xwayland is connected to again. It starts the Disabler in this session when the monitor\n"
    "asks for it on the receiver Vigilo_<user>. Each request is logged on stderr. Each display\n"
    "of the user has its own agent; a second agent for the same display ends at once with exit\n"
    "status 3.\n"
    "  --config FILE       configuration (default: torvane.conf in the registry value\n"
    "                      ConfigurationDir)\n"
    "  --work-dir DIR      folder of the request files (default: Quorix.directories.temp of\n"
    "                      the configuration)\n"
    "  --install-dir DIR   installation whose bin/disabler is started (default: the registry\n"
    "                      value InstallDir)\n"
    "  -h, --help          this text\n"
    "Exit codes: 0 stopped by a signal, 1 the configuration, the registry or the receivers\n"
    "fail (said on stderr), 2 a wrong command line, 3 another agent of this user runs for\n"
    "this display, 4 the display cannot be opened or went away (for an agent without DISPLAY:\n"
    "the Wayland compositor went away).\n"
    "Files: reads the registry values ConfigurationDir and InstallDir (store\n"
    "$QUORIX_REGISTRY, default /etc/quorix/registry) and torvane.conf; writes the recorder\n"
    "data files recorder_<user>-<pid> in the work folder; makes /run/user/<uid>/quorix/ and\n"
    "in it the session's folder display-<number> (display-none without DISPLAY).\n"
    "Environment: DISPLAY, the X display of the session; WAYLAND_DISPLAY, its Wayland\n"
    "compositor; DBUS_SESSION_BUS_ADDRESS, for GNOME's idle monitor.\n";

constexpr int exitFailure = 1;
constexpr int exitUsage = 2;
constexpr int exitAlreadyRunning = 3;
constexpr int exitDisplayLost = 4;
constexpr unsigned stopSeconds = 20;
const char* const instanceLockName = "quorix-session-agent";

std::mutex logGuard;

void logLine(const std::string& line) {
    std::lock_guard hold(logGuard);
    std::cerr << "quorix-session-agent: " << line << std::endl;
}

struct Options {
    std::string config;
    std::string workDir;
    std::string installDir;
};

bool findWorkFolder(const Options& options, std::string& folder) {
    folder = options.workDir;
    if (folder.empty()) {
        std::string path = options.config;
        if (path.empty()) {
            std::string directory;
            if (Quorix::readRegistryString("ConfigurationDir", directory) != Quorix::REGISTRY_OK ||
                directory.empty()) {
                logLine("the registry value ConfigurationDir cannot be read; give --config");
                return false;
            }
            path = Quorix::FileUtils::addTrailingSeparator(
                       Quorix::FileUtils::normalizePath(directory)) +
                   "torvane.conf";
        }
        Quorix::ConfReader conf{Quorix::CountedHandle<Quorix::Logger>()};
        conf.buildFromFile(path);
        if (conf.getDirName("Quorix.directories.temp", folder) != Quorix::ConfReader::FOUND ||
            folder.empty()) {
            logLine(path + " cannot be read or names no work folder (Quorix.directories.temp)");
            return false;
        }
    }
    folder = Quorix::FileUtils::addTrailingSeparator(Quorix::FileUtils::normalizePath(folder));
    return true;
}

bool findDisabler(const Options& options, std::string& disabler) {
    std::string installDir = options.installDir;
    if (installDir.empty() &&
        (Quorix::readRegistryString("InstallDir", installDir) != Quorix::REGISTRY_OK ||
         installDir.empty())) {
        logLine("the registry value InstallDir cannot be read; give --install-dir");
        return false;
    }
    disabler =
        Quorix::FileUtils::addTrailingSeparator(Quorix::FileUtils::normalizePath(installDir)) +
        "bin" + Quorix::PlatformPaths::separator() + "disabler" +
        Quorix::PlatformPaths::executableSuffix();
    return true;
}

// Tells the main thread, which waits for signals, that the display went away.
void endForLostDisplay(const std::string& why) {
    logLine(why + "; this agent ends, so that the session's next agent starts afresh");
    ::kill(::getpid(), SIGUSR1);
}

bool hasX11Display() {
    const char* display = std::getenv("DISPLAY");
    return display && *display;
}

// What measures the native Wayland clients of the session, said in the log.
std::unique_ptr<Quorix::SessionIdleness> openIdleness() {
    std::string why;
    auto idleness = Quorix::openSessionIdleness(why);
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (!idleness) {
        if (wayland && *wayland)
            logLine("the idleness of this Wayland session cannot be learnt (" + why +
                    "): native Wayland clients are answered ERR (missing data)");
        return idleness;
    }
    logLine("the session's idleness is told by " + idleness->source() +
            ": a native Wayland client counts as used while the session has input");
    // Without an X display the compositor is all this agent watches: its end is the session's.
    if (!hasX11Display())
        idleness->whenLost(endForLostDisplay);
    else
        idleness->whenLost([](const std::string& lost) {
            logLine(lost + ": from now on native Wayland clients are answered ERR (missing data)");
        });
    return idleness;
}

// The session's receivers, each with the handler behind it; they live until the agent stops.
struct SessionReceivers {
    SessionReceivers(Quorix::HostAgentSettings settings, const std::string& user, unsigned userId,
                     const std::string& session, const std::string& sessionFolder)
        : recorder(
              Quorix::RecorderSettings{user, userId, settings.workFolder, session, sessionFolder},
              Quorix::openSessionInput(), logLine, endForLostDisplay, openIdleness()),
          hostAgent(std::move(settings), logLine),
          hostReceiver(
              Quorix::HostAgent::receiverName(user), Quorix::CountedHandle<Quorix::Logger>(),
              [this](const Quorix::MailSlot::Sender& sender, const std::string& command,
                     const std::string& field2, const std::string& field3,
                     const std::string& field4) {
                  hostAgent.handle(sender, command, field2, field3, field4);
              },
              userId, session) {}

    Quorix::ActivityRecorder recorder;
    Quorix::HostAgent hostAgent;
    Quorix::IPCServer hostReceiver;
};

// One agent per session: held until the process ends; the kernel drops it with the process.
bool takeInstanceLock(const std::string& user, unsigned userId, const std::string& session) {
    const std::string name = std::string(instanceLockName) + "-" + session;
    if (Quorix::NamedMutex::tryAcquire(name, userId) != Quorix::NamedMutex::none)
        return true;
    const int error = errno;
    if (error == EWOULDBLOCK)
        logLine("another session agent of " + user + " is running already for " + session +
                "; this one ends");
    else
        logLine("cannot take the lock " + Quorix::RuntimeFolders::userRoot(userId) + "/lock/" +
                name + ": " + std::strerror(error));
    return false;
}

// The session is the X display's; an agent without one serves a session of its own, whose
// registrations it answers ERR.
std::string sessionOfThisAgent() {
    if (!hasX11Display())
        return Quorix::RuntimeFolders::sessionWithoutDisplay;
    return Quorix::RuntimeFolders::sessionOfDisplay(std::getenv("DISPLAY"));
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    for (int index = 1; index < argc; ++index) {
        const std::string option = argv[index];
        if (option == "-h" || option == "--help") {
            std::cout << usage;
            return 0;
        }
        std::string* value = option == "--config"        ? &options.config
                             : option == "--work-dir"    ? &options.workDir
                             : option == "--install-dir" ? &options.installDir
                                                         : nullptr;
        if (!value || index + 1 >= argc || !*argv[index + 1]) {
            std::cerr << "quorix-session-agent: " << (value ? "no value for " : "unknown option ")
                      << option << "\nUsage: quorix-session-agent [options]; see --help\n";
            return exitUsage;
        }
        *value = argv[++index];
    }

    const unsigned userId = ::getuid();
    const std::string user = Quorix::InventoryOps::getUserName();
    Quorix::HostAgentSettings settings;
    settings.userId = userId;
    if (!findWorkFolder(options, settings.workFolder) ||
        !findDisabler(options, settings.disablerPath))
        return exitFailure;
    const std::string session = sessionOfThisAgent();
    if (session.empty()) {
        logLine(std::string("DISPLAY \"") + std::getenv("DISPLAY") + "\" names no X display");
        return exitDisplayLost;
    }
    const std::string sessionFolder = Quorix::RuntimeFolders::userFolder(userId, session, true);
    if (sessionFolder.empty() || Quorix::RuntimeFolders::userFolder(userId, "lock", true).empty()) {
        logLine("cannot make the runtime folder " + Quorix::RuntimeFolders::userRoot(userId) +
                " (mode 0700, this account's)");
        return exitFailure;
    }
    if (!takeInstanceLock(user, userId, session))
        return exitAlreadyRunning;

    // Blocked before the listener thread starts, so that only sigwait below takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::unique_ptr<SessionReceivers> receivers;
    try {
        receivers =
            std::make_unique<SessionReceivers>(settings, user, userId, session, sessionFolder);
    } catch (const Quorix::Exception& failure) {
        logLine("cannot open the receivers of " + user + ": " + failure.fullText());
        return exitFailure;
    }
    logLine("recording activity, and receiving as " + receivers->hostReceiver.name() + " for uid " +
            std::to_string(userId) + " in " + sessionFolder + "; Disabler " +
            settings.disablerPath + ", work folder " + settings.workFolder);
    if (!hasX11Display()) {
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        logLine(wayland && *wayland
                    ? "DISPLAY is not set: a Disabler started from here opens as a Wayland client"
                    : "DISPLAY is not set: a Disabler started from here has no display");
    } else if (!receivers->recorder.observing()) {
        // Held, the session's lock would keep the display's next agent out.
        logLine("this agent ends: its display cannot be observed");
        receivers.reset();
        return exitDisplayLost;
    }

    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0) {
    }
    if (signal != SIGUSR1)
        logLine(std::string("stopping on ") + strsignal(signal));
    // A display or compositor that stopped answering must not keep the agent from ending.
    ::alarm(stopSeconds);
    receivers.reset();
    return signal == SIGUSR1 ? exitDisplayLost : 0;
}
