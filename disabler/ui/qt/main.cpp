// The disabler program on Linux: carries out one request file with a Qt window, then ends.
#include "System/InventoryOps.h"
#include "disabler/ApplicationWindows.h"
#include "disabler/DebugLog.h"
#include "disabler/Disabler.h"
#include "disabler/DisablerClaims.h"
#include "disabler/ExecToolRunner.h"
#include "disabler/FrozenDialog.h"
#include "disabler/LicenseChecker.h"
#include "disabler/LicenseHooks.h"
#include "disabler/LicenseRemover.h"
#include "disabler/ReplyFile.h"
#include "disabler/ServerJobSender.h"
#include "disabler/StopGuard.h"
#include "disabler/SystemProcessControl.h"
#include "disabler/posix/X11Windows.h"
#include "disabler/ui/qt/QtDialogHost.h"

#include <QApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QSocketNotifier>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <optional>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace Quorix;

namespace {

const char* const usage =
    "Usage: disabler REQUEST-FILE\n"
    "Carries out one request of the Torvane monitor: suspends, terminates or restarts the\n"
    "application it names, tells the user in a window and writes the reply files the monitor\n"
    "reads. The monitor has the user's session agent start it; it is not meant to be run by\n"
    "hand.\n"
    "  -h, --help  this text\n"
    "Exit codes: 0 the request was carried out and answered, 2 a wrong command line or a\n"
    "rejected request (not a regular file of root or the user, over 1 MiB, or invalid), 3 no\n"
    "display could be opened: nothing was done, the request was answered running:rejected\n"
    "and removed, 4 another Disabler of the user handles one of its processes: nothing was\n"
    "done, the request was answered running:rejected and removed.\n"
    "Files: reads REQUEST-FILE and the registry value InstallDir (its bin/exec runs the\n"
    "licence tools); writes disable-<n>-<pid>-<counter>.reply beside the request, and a debug\n"
    "log (request's debug= above 0) in the monitor's log folder or, where the user may not\n"
    "write, in $XDG_STATE_HOME/quorix/ (default ~/.local/state/quorix/).\n"
    "Environment: DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM (default xcb where DISPLAY is\n"
    "set, else wayland where WAYLAND_DISPLAY is), XDG_RUNTIME_DIR, XDG_STATE_HOME, HOME,\n"
    "QUORIX_REGISTRY (default /etc/quorix/registry).\n";

// The worker's 5 seconds to stop, and time to let the application run again.
constexpr unsigned endBoundSeconds = 20;

int endSignalPipe[2] = {-1, -1};

void noteEndSignal(int) {
    const char signalled = 1;
    [[maybe_unused]] const auto written = ::write(endSignalPipe[1], &signalled, 1);
}

// The session's end or a kill request closes the window like the end of the dialog, so that
// the core lets a stopped application run again and finishes its reply.
void catchEndSignals() {
    if (::pipe2(endSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    struct sigaction action {};
    action.sa_handler = noteEndSignal;
    sigemptyset(&action.sa_mask);
    for (const int signalNumber : {SIGTERM, SIGHUP, SIGINT})
        ::sigaction(signalNumber, &action, nullptr);
}

// Without a guard nothing is stopped: a crash would leave it stopped for good.
class NoStopListener : public StopListener {
public:
    bool stopped(int, std::uint64_t) override { return false; }
    void resumed(int) override {}
};

// Empty when the compositor of WAYLAND_DISPLAY (a whole path, or a name in XDG_RUNTIME_DIR)
// takes a connection and Qt has its Wayland platform; otherwise why not.
std::string unreachableWaylandDisplay() {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!name || !*name)
        return "no Wayland display: WAYLAND_DISPLAY is not set";
    const std::string path =
        name[0] == '/' ? name : std::string(runtime ? runtime : "") + "/" + name;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool reached =
        socket >= 0 && path.size() < sizeof address.sun_path &&
        (path.copy(address.sun_path, path.size()), true) &&
        ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (socket >= 0)
        ::close(socket);
    if (!reached)
        return "the Wayland display \"" + path + "\" cannot be reached";
    const QDir platforms(QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/platforms");
    if (platforms.entryList({"libqwayland*.so"}, QDir::Files).isEmpty())
        return "Qt's Wayland platform is not installed (Debian package qt6-wayland)";
    return "";
}

// Empty when Qt's platform can start; otherwise why not. A platform other than X11 or Wayland
// (offscreen) starts anywhere.
std::string unreachableWindowPlatform() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (!platform || !*platform) {
        // The window belongs on the display of the application's windows: the X display where
        // there is one (Xwayland on a Wayland session), since only there it can stay above the
        // other windows and minimise the application's; else the Wayland compositor.
        const char* display = std::getenv("DISPLAY");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        platform = (!display || !*display) && wayland && *wayland ? "wayland" : "xcb";
        ::setenv("QT_QPA_PLATFORM", platform, 1);
    }
    const std::string_view name(platform);
    if (name.starts_with("wayland"))
        return unreachableWaylandDisplay();
    if (name.starts_with("xcb"))
        return unreachableDisplay();
    return "";
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::cout << usage;
        return 0;
    }
    if (argc == 2 && argv[1][0] == '-') {
        std::cerr << "disabler: unknown option " << argv[1] << "\nUsage: disabler REQUEST-FILE\n";
        return 2;
    }
    if (argc != 2) {
        std::cerr << "disabler: expected exactly one REQUEST-FILE\nUsage: disabler REQUEST-FILE\n";
        return 2;
    }
    const std::string path = Disabler::parameterPathOf(argv[1]);
    DebugLog log;
    // Before any thread or display connection exists.
    const std::unique_ptr<StopGuard> guard = StopGuard::start(path, log);
    catchEndSignals();
    NoStopListener noGuard;
    StopListener& listener = guard ? static_cast<StopListener&>(*guard) : noGuard;

    // Qt ends the program when its platform cannot start, so the display is tried first.
    const std::string noDisplay = unreachableWindowPlatform();
    std::optional<QApplication> application;
    if (noDisplay.empty())
        application.emplace(argc, argv);
    // After the application: Qt sets the process's X error handlers when it connects, and the
    // windows' own connection needs its handlers to stay.
    const std::unique_ptr<ApplicationWindows> windows = openApplicationWindows(log);
    SystemProcessControl processes(*windows, listener, log);
    ExecToolRunner removeTool("lmremove", log);
    ExecToolRunner statusTool("QuorixInterface", log);
    ServerJobSender licenceServer;
    LicenseRemover release(removeTool, licenceServer, log);
    LicenseChecker check(statusTool, log);
    Disabler core(path, processes, check, release, log);
    if (!core.load()) {
        std::cerr << "disabler: the request " << path
                  << " cannot be carried out (unreadable, not the account's own, or invalid)\n";
        return 2;
    }
    if (guard) {
        guard->setKey(replyKey(*core.event()));
        core.onReplyPublished([&guard](int counter) { guard->published(counter); });
    }
    // Without a window nobody could get a stopped application back.
    if (!noDisplay.empty()) {
        core.refuse(noDisplay);
        std::cerr << "disabler: the request " << path << " is not carried out: " << noDisplay
                  << "\n";
        return 3;
    }
    // A second Disabler for the same process would act on what the first one shows.
    DisablerClaims claims(InventoryOps::getUserId());
    if (const std::optional<int> handled = claims.claimProcesses(core.event()->processes)) {
        const std::string why = "another Disabler handles process " + std::to_string(*handled);
        core.refuse(why);
        std::cerr << "disabler: the request " << path << " is not carried out: " << why << "\n";
        return 4;
    }

    QtDialogHost host;
    host.cascade(claims.claimWindowPlace());
    FrozenDialog dialog(core, host);
    host.attach(dialog);
    QSocketNotifier endSignals(endSignalPipe[0], QSocketNotifier::Read);
    QObject::connect(&endSignals, &QSocketNotifier::activated, [&host] { host.endFromOutside(); });
    dialog.start();
    host.run();
    // The end must not hang on a display that stopped answering: past the bound the process
    // ends, and the guard lets whatever is still stopped run.
    ::alarm(endBoundSeconds);
    if (!core.shutdown())
        ::_exit(0);
    return 0;
}
