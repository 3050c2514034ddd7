// quorix-core-agent: the site's core agent. Writes the catalogue messages that the programs
// forward to the receiver "Quorix_Core" into the systemd journal, or syslog where no journal
// runs.
#include "CoreAgent.h"
#include "JournalSink.h"
#include "SyslogSink.h"

#include "IPC/IPCException.h"
#include "IPC/IPCServer.h"
#include "Logger/LogCommons.h"
#include "System/InventoryOps.h"

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace {

// Set only by requestStop; the main loop reads it once per round, and sig_atomic_t makes the write
// from the handler well defined.
volatile std::sig_atomic_t stopRequested = 0;

// Does nothing but set the flag, since little else may be done inside a signal handler.
extern "C" void requestStop(int) {
    stopRequested = 1;
}

const char* const usage =
    "Usage: quorix-core-agent [options]\n"
    "Receives the catalogue messages that the Quorix programs forward (\"LOGMSG\" on the\n"
    "mailslot Quorix_Core in $QUORIX_RUNTIME_DIR/mailslot, default /run/quorix/mailslot) and\n"
    "writes them to the systemd journal, or to syslog where no journal runs, until it is\n"
    "stopped with SIGTERM or SIGINT. Messages are taken from root and the allowed accounts\n"
    "only; see them with 'journalctl QUORIX_CODE=<code>' or 'journalctl -t quorix-core-agent'.\n"
    "  --allow-user NAME  also take messages from this account (repeatable)\n"
    "  --rate N           messages per second one account may write on average (default 5)\n"
    "  --burst N          messages one account may write at once (default 20)\n"
    "  --config-dir DIR   folder with LogMessages/*.mess (default /etc/quorix)\n"
    "  --runtime-dir DIR  runtime folder (default $QUORIX_RUNTIME_DIR, else /run/quorix)\n"
    "  --syslog           write to syslog even when a journal runs\n"
    "  -h, --help         this text\n"
    "Exit codes: 0 stopped by a signal, 1 the receiver cannot be made, 2 a wrong command line.\n"
    "Files: reads <config-dir>/LogMessages/*.mess at its start (without them the messages\n"
    "carry their codes only).\n";

const char* const shortUsage = "Usage: quorix-core-agent [options]; see --help\n";

// The options that take the next argument as their value; --syslog and -h are handled before this
// is asked.
bool takesValue(const std::string& option) {
    for (const char* known : {"--allow-user", "--rate", "--burst", "--config-dir", "--runtime-dir"})
        if (option == known)
            return true;
    return false;
}

// Whole-string base-10 parse within [low, high]: "" fails on *text, "12x" fails on *end, and "0"
// for --rate fails the bounds, as does an overflow, which strtol clamps to LONG_MAX or LONG_MIN.
bool number(const char* text, long low, long high, long& value) {
    char* end = nullptr;
    value = std::strtol(text, &end, 10);
    return *text && !*end && value >= low && value <= high;
}

std::string hostName() {
    // The buffer is zeroed and gethostname gets one byte less, so the name stays terminated even
    // when it is cut.
    char name[HOST_NAME_MAX + 1] = {};
    // A failing call leaves the host empty rather than stopping the agent.
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return Quorix::InventoryOps::shortHostName(name);
}

} // namespace

int main(int argc, char** argv) {
    Quorix::CoreAgentOptions options;
    std::string configDirectory = "/etc/quorix";
    bool forceSyslog = false;
    // Options are read left to right; the first bad one ends the program with exit code 2 before
    // anything is opened.
    for (int index = 1; index < argc; ++index) {
        const std::string option = argv[index];
        // Help exits at once with code 0, even when later arguments are wrong.
        if (option == "-h" || option == "--help") {
            std::fputs(usage, stdout);
            return 0;
        }
        if (option == "--syslog") {
            forceSyslog = true;
            continue;
        }
        if (!takesValue(option)) {
            std::fprintf(stderr, "quorix-core-agent: unknown option %s\n%s", option.c_str(),
                         shortUsage);
            return 2;
        }
        if (index + 1 >= argc) {
            std::fprintf(stderr, "quorix-core-agent: %s needs a value\n%s", option.c_str(),
                         shortUsage);
            return 2;
        }
        // The value is simply the next argument, so "--rate --burst" gives --rate the value
        // "--burst", which then fails as a number.
        const char* value = argv[++index];
        long parsed = 0;
        bool good = true;
        // An account name is turned into its uid here; a name with no uid is a bad value.
        if (option == "--allow-user") {
            const auto uid = Quorix::InventoryOps::getUserIdOf(value);
            good = uid.has_value();
            if (uid)
                options.allowedUids.insert(*uid);
        } else if (option == "--rate") {
            // Whole rates from 1 to 10000 a second are taken; e.g. "5" gives 5.0.
            good = number(value, 1, 10000, parsed);
            options.ratePerSecond = static_cast<double>(parsed);
        } else if (option == "--burst") {
            good = number(value, 1, 100000, parsed);
            options.burst = static_cast<double>(parsed);
        } else if (option == "--config-dir") {
            configDirectory = value;
        } else if (option == "--runtime-dir") {
            ::setenv("QUORIX_RUNTIME_DIR", value, 1);
        } else {
            good = false;
        }
        if (!good) {
            std::fprintf(stderr, "quorix-core-agent: bad value for %s: %s\n%s", option.c_str(),
                         value, shortUsage);
            return 2;
        }
    }
    // Looked up once, after the options are read and before the agent is built, so the agent gets
    // it with its options.
    options.host = hostName();

    // A catalogue that does not load is only reported; the agent still runs, and per the usage
    // text the messages then carry their codes only.
    const auto catalogue = Quorix::LogCommons::loadMessages(configDirectory, "all");
    if (!catalogue.success)
        std::fprintf(stderr,
                     "quorix-core-agent: message catalogues in %s/LogMessages not loaded: %s\n",
                     configDirectory.c_str(), catalogue.errorText.c_str());

    // --syslog wins over a running journal; without it the journal is used whenever its socket
    // exists.
    const bool toJournal = !forceSyslog && Quorix::JournalSink::available();
    std::unique_ptr<Quorix::LogSink> sink;
    if (toJournal)
        sink = std::make_unique<Quorix::JournalSink>();
    else
        sink = std::make_unique<Quorix::SyslogSink>();
    // The agent keeps a reference to the sink, which lives in this scope until main returns.
    Quorix::CoreAgent agent(options, *sink);

    // Both signals only set the flag, so the loop below notices them within about a second.
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    // Any Quorix::Exception thrown inside this block ends the program with exit code 1.
    try {
        // Each forwarded message is passed to agent.handle; its outcome is not used here.
        Quorix::IPCServer server(
            "Quorix_Core", Quorix::CountedHandle<Quorix::Logger>(),
            Quorix::IPCServer::CheckedHandler(
                [&agent](const Quorix::MailSlot::Sender& sender, const std::string& command,
                         const std::string& f2, const std::string& f3,
                         const std::string& f4) { agent.handle(sender, command, f2, f3, f4); }));
        std::fprintf(stderr, "quorix-core-agent: receiving on Quorix_Core, writing to %s\n",
                     toJournal ? "the journal" : "syslog");
        // poll with no descriptors only waits up to a second, so the stop flag is checked and
        // writeSummaries is called about once a second, as CoreAgent asks.
        while (!stopRequested) {
            ::poll(nullptr, 0, 1000);
            agent.writeSummaries();
        }
        // The receiver is stopped before the agent and the sink are destroyed, which happens only
        // as main returns.
        server.stop();
    } catch (const Quorix::Exception& failure) {
        std::fprintf(stderr, "quorix-core-agent: cannot receive on Quorix_Core: %s\n",
                     failure.fullText().c_str());
        return 1;
    }
    return 0;
}
