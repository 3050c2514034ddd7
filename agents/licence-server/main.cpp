// quorix-licence-server: runs the licence remove jobs that Disablers hand over on the licence
// manager's host, as far as its allow-list permits them.
#include "LicenseServer.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

namespace {

// Written only by the signal handler and read by the stop predicate that run polls, so a signal
// ends serving at the next poll rather than inside the handler.
volatile std::sig_atomic_t stopRequested = 0;

// Does nothing but set the flag, since little else may be done inside a signal handler.
extern "C" void requestStop(int) {
    stopRequested = 1;
}

const char* const usage =
    "Usage: quorix-licence-server --port N [options]\n"
    "Runs licence remove jobs sent by Disablers, when the allow-list permits the client and the\n"
    "job, until it is stopped with SIGTERM or SIGINT. Each request and each refusal is logged\n"
    "with its peer on stderr.\n"
    "  --port N          TCP port to listen on (required)\n"
    "  --listen ADDRESS  local address to listen on (default: every address, IPv6 and IPv4)\n"
    "  --allow FILE      allow-list (default /etc/quorix/licence-server.allow)\n"
    "  --max-running N   jobs run at the same time (default 2)\n"
    "  --max-queued N    due jobs waiting to run; more are refused (default 32)\n"
    "  --max-delayed N   jobs waiting out a delay; more are refused (default 256)\n"
    "  --max-delayed-per-client N  jobs one client may have waiting out a delay (default 4)\n"
    "  --max-per-client N  jobs one client may have waiting, delayed or running (default 8)\n"
    "  --max-delay S     longest delay a \"sleep N;\" prefix may ask for (default 600)\n"
    "  --job-limit S     a job still running after S seconds is terminated (default 600)\n"
    "  --request-limit S a connection that has not sent its whole job within S seconds is\n"
    "                    closed (default 5)\n"
    "  --max-connections N  connections open at once; a new one closes the oldest of the\n"
    "                    client with the most (default 256)\n"
    "  --max-connections-per-client N  connections one client may have open (default 4)\n"
    "A client is every loopback address together, an IPv4 address, or an IPv6 /64.\n"
    "  -h, --help        this text\n"
    "Exit codes: 0 stopped by a signal, 1 the allow-list cannot be read or the port cannot be\n"
    "opened, 2 a wrong command line.\n"
    "Files: reads the allow-list (--allow) once at its start.\n";

const char* const shortUsage = "Usage: quorix-licence-server --port N [options]; see --help\n";

// Every known option takes a value, so anything not listed here is reported as unknown before a
// value is looked for.
bool takesValue(const std::string& option) {
    for (const char* known :
         {"--port", "--listen", "--allow", "--max-running", "--max-queued", "--max-delayed",
          "--max-delayed-per-client", "--max-per-client", "--max-delay", "--job-limit",
          "--request-limit", "--max-connections", "--max-connections-per-client"})
        if (option == known)
            return true;
    return false;
}

// Accepts only text that strtol consumes entirely and that lies within [low, high]: "80x" and ""
// fail, while " 80" and "+80" pass. A number too large for long comes back as LONG_MAX and fails
// the high bound.
bool number(const char* text, long low, long high, long& value) {
    char* end = nullptr;
    value = std::strtol(text, &end, 10);
    return *text && !*end && value >= low && value <= high;
}

} // namespace

// Exits 2 on any wrong command line before the allow-list is read, 1 when the allow-list or the
// port fails, and 0 once a signal has stopped the server.
int main(int argc, char** argv) {
    Quorix::LicenseServerOptions options;
    std::string allowPath = "/etc/quorix/licence-server.allow";
    bool portGiven = false;
    for (int index = 1; index < argc; ++index) {
        const std::string option = argv[index];
        // Help ends the program at once; options after it are not checked.
        if (option == "-h" || option == "--help") {
            std::fputs(usage, stdout);
            return 0;
        }
        if (!takesValue(option)) {
            std::fprintf(stderr, "quorix-licence-server: unknown option %s\n%s", option.c_str(),
                         shortUsage);
            return 2;
        }
        if (index + 1 >= argc) {
            std::fprintf(stderr, "quorix-licence-server: %s needs a value\n%s", option.c_str(),
                         shortUsage);
            return 2;
        }
        // The value is consumed here, so "--port --listen" takes "--listen" as the port's value
        // and fails as a bad number.
        const char* value = argv[++index];
        long parsed = 0;
        bool good = true;
        if (option == "--port") {
            good = number(value, 1, 65535, parsed);
            options.port = static_cast<int>(parsed);
            // Set even for a bad value, but that case has already returned 2 below.
            portGiven = true;
        } else if (option == "--listen") {
            options.address = value;
        } else if (option == "--allow") {
            allowPath = value;
        } else if (option == "--max-running") {
            good = number(value, 1, 64, parsed);
            options.maxRunning = static_cast<int>(parsed);
        } else if (option == "--max-queued") {
            good = number(value, 0, 10000, parsed);
            options.maxQueued = static_cast<int>(parsed);
        } else if (option == "--max-delayed") {
            good = number(value, 0, 10000, parsed);
            options.maxDelayed = static_cast<int>(parsed);
        } else if (option == "--max-delayed-per-client") {
            good = number(value, 0, 10000, parsed);
            options.maxDelayedPerClient = static_cast<int>(parsed);
        } else if (option == "--max-per-client") {
            good = number(value, 1, 10000, parsed);
            options.maxPerClient = static_cast<int>(parsed);
        } else if (option == "--request-limit") {
            good = number(value, 1, 300, parsed);
            // Given in seconds and kept in milliseconds: 5 becomes 5000.
            options.requestLimitMilliseconds = static_cast<int>(parsed) * 1000;
        } else if (option == "--max-connections") {
            good = number(value, 1, 10000, parsed);
            options.maxConnections = static_cast<int>(parsed);
        } else if (option == "--max-connections-per-client") {
            good = number(value, 1, 10000, parsed);
            options.maxConnectionsPerClient = static_cast<int>(parsed);
        } else if (option == "--max-delay") {
            // Zero is allowed and cuts every "sleep N;" prefix to no delay.
            good = number(value, 0, 86400, parsed);
            options.maxDelaySeconds = static_cast<unsigned>(parsed);
        } else if (option == "--job-limit") {
            good = number(value, 1, 86400, parsed);
            options.jobTimeoutSeconds = static_cast<int>(parsed);
        } else {
            good = false;
        }
        if (!good) {
            std::fprintf(stderr, "quorix-licence-server: bad value for %s: %s\n%s", option.c_str(),
                         value, shortUsage);
            return 2;
        }
    }
    if (!portGiven) {
        std::fprintf(stderr, "quorix-licence-server: --port is required\n%s", shortUsage);
        return 2;
    }
    Quorix::AllowList allowList;
    std::string error;
    // Read once, before any signal handler or socket exists; a later change to the file needs a
    // restart.
    if (!allowList.load(allowPath, error)) {
        std::fprintf(stderr, "quorix-licence-server: %s\n", error.c_str());
        return 1;
    }

    // Handlers are installed before the server starts, so a signal during run only sets the flag.
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // Ignoring SIGPIPE makes a write to a peer that has closed return an error instead of ending
    // the process.
    std::signal(SIGPIPE, SIG_IGN);

    // The server calls the sink from several threads; this mutex keeps each line whole. It is
    // declared before the server, so it is destroyed after it.
    std::mutex logMutex;
    Quorix::LicenseServer server(std::move(allowList), options, [&](const std::string& line) {
        std::lock_guard lock(logMutex);
        std::cerr << line << std::endl;
    });
    if (!server.listen(error)) {
        std::fprintf(stderr, "quorix-licence-server: cannot listen on port %d: %s\n", options.port,
                     error.c_str());
        return 1;
    }
    // Reports the port the listener actually holds.
    std::cerr << "listening on port " << server.port() << std::endl;
    server.run([] { return stopRequested != 0; });
    return 0;
}
