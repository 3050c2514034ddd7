/*
 * Entry point of the monitor. Help, --check and --status are handled first, and none of them takes
 * the single-instance lock. Any other command line runs one monitored cycle: it installs a stop
 * handler, takes the Monopoly lock named Torvane, builds, initialises and runs the driver, then
 * releases the lock before settling the exit code. A stop request is only recorded by the handler,
 * and it replaces whatever code that cycle produced.
 */
#include "System/Monopoly.h"
#include "System/RuntimeFolders.h"
#include "System/ThisProcess.h"
#include "Torvane/ConfigurationCheck.h"
#include "Torvane/StatusReport.h"
#include "Torvane/Torvane.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

namespace {

enum ExitCode {
    ExitOk = 0,
    ExitStatusFailed = 1, // --status: a file it needs cannot be read
    ExitInitFailed = 2,
    ExitStopRequested = 10,
    ExitRunFailed = 20,
    ExitAlreadyRunning = 21,
};

// sig_atomic_t lets the stop handler write this flag; it is read once, after the run.
volatile std::sig_atomic_t stopRequested = 0;

// Only notes the request: the run goes on and the exit code tells that it was asked to stop.
void requestStop() {
    stopRequested = 1;
}

void installStopHandler() {
    Quorix::ThisProcess::onStopRequest(requestStop);
}

// Needs an exact match against each argument after the program name, so "--check=x" or combined
// short options do not count. Where the option stands on the line does not matter.
bool hasArgument(int argc, char** argv, const char* wanted) {
    for (int i = 1; i < argc; ++i)
        if (!std::strcmp(argv[i], wanted))
            return true;
    return false;
}

void printHelp() {
    std::puts("Usage: torvane [-c CONFIGURATION-FILE] [-i SECONDS]\n"
              "       torvane --check [-c CONFIGURATION-FILE]\n"
              "       torvane --status [--json] [-c CONFIGURATION-FILE]\n"
              "\n"
              "Runs one analysis of the licensed applications on this host and exits.\n"
              "Start it once per interval (for example from a systemd timer).\n"
              "\n"
              "  -c FILE     configuration file (default: torvane.conf in the folder named by\n"
              "              the registry value ConfigurationDir)\n"
              "  -i SECONDS  the interval between runs (default: torvane.interval, else 60)\n"
              "  --check     reads the configuration, the message catalogues, the prime-time\n"
              "              table and the rules file as a run would, runs nothing, prints each\n"
              "              problem (its severity and a text naming the file and the line),\n"
              "              then the applications, rules and priorities it understood.\n"
              "              Exit 0 when a run could start, 2 when not. Run it after every\n"
              "              edit, as root to see the rules as the monitor sees them.\n"
              "  --status    shows the states the last run saved, joined with its freeze log,\n"
              "              and the request and reply files in the work folder; with --json\n"
              "              as one JSON object. Needs no lock: works while a run goes on.\n"
              "              Exit 0 when shown, 2 when the configuration cannot be used,\n"
              "              1 when a file it needs cannot be read.\n"
              "  -h, --help  this text\n"
              "\n"
              "Registry values read (under SOFTWARE/Quorix/Resources of HKEY_LOCAL_MACHINE):\n"
              "  ConfigurationDir       folder of torvane.conf when -c is not given\n"
              "  TorvaneDebugLog        name of the debug log file (TorvaneDebugLog.log)\n"
              "  StartupLogDir          debug log folder until the configuration names one\n"
              "  StartupDebugLevel      debug level until the configuration sets one (0)\n"
              "  LogFileRotationScheme  none, init, time, size (comma-separated)\n"
              "  TorvaneLogOpened, TorvaneLogCounter  kept by the log rotation\n"
              "\n"
              "Exit codes: 0 done, 2 initialisation failed, 10 stopped by a signal,\n"
              "20 the run failed, 21 another torvane is running.\n"
              "\n"
              "Environment: QUORIX_REGISTRY (registry store, default /etc/quorix/registry),\n"
              "QUORIX_RUNTIME_DIR (locks and sockets, default /run/quorix),\n"
              "QUORIX_USER_RUNTIME_ROOT (the users' runtime folders, default /run/user).\n"
              "\n"
              "Files (as installed; the configuration may move them):\n"
              "  /etc/quorix/torvane.conf     the configuration, beside torvane.rules,\n"
              "                               primetime.txt and LogMessages/\n"
              "  /var/lib/quorix/cold.status  the states kept from run to run\n"
              "  /var/tmp/quorix/             request and reply files shared with the users\n"
              "  /var/log/quorix/             debug logs and freeze/ (the freeze logs)\n"
              "\n"
              "See torvane(8) and torvane.conf(5).");
}

int runMonitor(int argc, char** argv, Quorix::Monopoly& guard) {
    std::unique_ptr<Quorix::Torvane> driver;
    // Stays the init failure code when constructing the driver throws, because the catch below
    // falls through to the return.
    int exitCode = ExitInitFailed;
    try {
        driver = std::make_unique<Quorix::Torvane>(argc, argv);
        if (!driver->init()) {
            // Released here because this early return skips the unlock below.
            guard.unlock();
            // Run by a timer, this line reaches the journal: it says where to look.
            std::fprintf(stderr,
                         "torvane: the start failed; the debug log \"%s\" says why, and "
                         "\"torvane --check\" lists every problem of the configuration.\n",
                         driver->debugLogPath().c_str());
            return ExitInitFailed;
        }
        exitCode = ExitRunFailed; // also when the run throws
        exitCode = driver->run() ? ExitOk : ExitRunFailed;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "torvane: %s\n", failure.what());
    }
    // Reached after a normal run and after any caught exception; the lock is released before the
    // exit code is settled.
    guard.unlock();
    // Reached only when init succeeded or threw, so an init that returns false still exits 2 even
    // after a stop request.
    if (stopRequested)
        exitCode = ExitStopRequested;
    return exitCode;
}

} // namespace

int main(int argc, char** argv) {
    // Help is tested first, so "-h" wins over every other option.
    if (hasArgument(argc, argv, "-h") || hasArgument(argc, argv, "--help")) {
        printHelp();
        return ExitOk;
    }
    // --check is tested before --status, so a line holding both runs only the check. Neither
    // installs the stop handler.
    if (hasArgument(argc, argv, "--check")) {
        try {
            return Quorix::checkConfiguration(argc, argv, std::cout);
        } catch (const std::exception& failure) {
            std::fprintf(stderr, "torvane: %s\n", failure.what());
            return ExitInitFailed;
        }
    }
    if (hasArgument(argc, argv, "--status")) {
        try {
            return Quorix::showStatus(argc, argv, std::cout, std::cerr);
        } catch (const std::exception& failure) {
            std::fprintf(stderr, "torvane: %s\n", failure.what());
            // Exceptions from the status report exit 1, unlike those from the check, which exit 2.
            return ExitStatusFailed;
        }
    }
    // Installed before the lock is taken, so a stop asked for at any later point is recorded.
    installStopHandler();
    auto guard = std::make_unique<Quorix::Monopoly>("Torvane");
    if (!guard->lock()) {
        // A lock that cannot even be made is no sign of another instance.
        if (Quorix::RuntimeFolders::systemFolder("lock").empty()) {
            std::fprintf(stderr,
                         "torvane: cannot make the lock folder in %s, or another account "
                         "owns it\n",
                         Quorix::RuntimeFolders::systemRoot().c_str());
            return ExitInitFailed;
        }
        // A lock that is refused while its folder exists is taken as another running instance.
        return ExitAlreadyRunning;
    }
    const int exitCode = runMonitor(argc, argv, *guard);
    // Destroys the guard after runMonitor has unlocked it, before main returns the code.
    guard.reset();
    return exitCode;
}
