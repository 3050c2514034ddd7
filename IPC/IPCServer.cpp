/*
 * Listens on a receiving MailSlot under one name and passes each Quorix message to a handler on a
 * listener thread. The constructor calls start, which makes the MailSlot first and then the thread
 * running listen. listen is the only code that reads the MailSlot. Each pass takes every waiting
 * line, parses it, calls the handler, then waits up to a second for more. stopRequested_ is shared
 * in both directions: stop and the destructor set it, and listen clears it when its loop ends,
 * which is how stop learns that the loop has finished. A handler that takes no sender is wrapped
 * so that only the checked form is stored.
 */
#include "IPC/IPCServer.h"

#include "IPC/IPCException.h"
#include "IPC/IPCMessage.h"
#include "JobInstance/JobException.h"
#include "Logger/LogCommons.h"
#include "Time/Timer.h"

namespace Quorix {

namespace {

constexpr int moduleIpc = 6;
constexpr int pollMilliseconds = 1000;
constexpr int stopLimitMilliseconds = 10000;

MessageParams named(const std::string& name) {
    return MessageParams().append(name);
}

} // namespace

// The wrapper drops the Sender argument and forwards the four fields unchanged.
IPCServer::IPCServer(const std::string& name, CountedHandle<Logger> logger, Handler handler,
                     std::optional<unsigned> userId, std::string session)
    : IPCServer(name, std::move(logger),
                CheckedHandler(
                    [handler = std::move(handler)](
                        const MailSlot::Sender&, const std::string& command,
                        const std::string& field2, const std::string& field3,
                        const std::string& field4) { handler(command, field2, field3, field4); }),
                userId, std::move(session)) {}

IPCServer::IPCServer(const std::string& name, CountedHandle<Logger> logger, CheckedHandler handler,
                     std::optional<unsigned> userId, std::string session)
    : name_(name), userId_(userId), session_(std::move(session)),
      log_(std::move(logger), moduleIpc), handler_(std::move(handler)) {
    start();
    log_.debug(1, "IPC: Created server \"%s\".", named(name_));
}

void IPCServer::start() {
    log_.debug(2, "IPC: Initializing listener for \"%s\".", named(name_));
    log_.debug(2, "IPC: Creating MailSlot \"%s\".", named(name_));
    try {
        mailSlot_ = std::make_unique<MailSlot>(IPC_RECEIVER, name_, userId_, session_);
    } catch (IPCException& failure) {
        failure.addLocation(QUORIX_HERE);
        log_.debug(1, failure.fullText());
        throw;
    }
    log_.debug(2, "IPC: MailSlot created \"%s\".", named(name_));
    try {
        // The thread captures this, so the server must outlive it; the destructor resets listener_
        // before anything else is torn down.
        listener_ = std::make_unique<ThreadInstance>([this] { return listen(); });
        listener_->execute();
    } catch (JobException& failure) {
        failure.addLocation(QUORIX_HERE);
        log_.debug(1, failure.fullText());
        throw;
    } catch (...) {
        log_.debug(1, "Unknown error when creating listener.");
        // Any failure other than a JobException becomes IC_CANNOT_RECEIVE; mailSlot_ has already
        // been made by then.
        throw IPCException(IPCException::IC_CANNOT_RECEIVE, name_, QUORIX_HERE);
    }
}

// The flag is set first so the loop leaves within about one wait of pollMilliseconds. The MailSlot
// is destroyed only after the thread is gone, because listen uses it.
IPCServer::~IPCServer() {
    stopRequested_ = true;
    listener_.reset(); // waits for the listener to return
    mailSlot_.reset();
    log_.debug(1, "IPC: Destroyed server \"%s\".", named(name_));
}

void IPCServer::stop() {
    stopRequested_ = true;
    bool ended = false;
    // Checks every 100 ms, at most 100 times (stopLimitMilliseconds is 10 s), whether listen has
    // cleared the flag. The thread itself is not joined here.
    for (int waited = 0; waited < stopLimitMilliseconds && !(ended = !stopRequested_);
         waited += 100)
        Timer::sleep(100);
    if (!ended)
        log_.debug(1, "IPC: Stopping server \"%s\" timed out.", named(name_));
    log_.debug(1, "IPC: Stopped server \"%s\".", named(name_));
}

int IPCServer::listen() {
    // Debug lines at level 5 come at most about once a minute; polls counts the passes between
    // them.
    Timer minute(TimeSpan(60));
    int polls = 0;
    while (!stopRequested_) {
        if (minute.expired()) {
            log_.debug(5,
                       "IPC: Server \"%s\": Checking for incomming messages. Done so %i times "
                       "since last debug.",
                       named(name_).append(polls));
            polls = 0;
        } else {
            ++polls;
        }
        std::vector<std::string> lines;
        std::vector<MailSlot::Sender> senders;
        try {
            mailSlot_->receive(lines, senders);
        } catch (const Exception&) {
            // A failed receive drops that pass's lines, and the loop carries on.
            lines.clear();
        }
        if (!lines.empty())
            log_.debug(4, "IPC: Server \"%s\": Received %i message(s)...",
                       named(name_).append(lines.size()));
        for (std::size_t i = 0; i < lines.size(); ++i)
            handle(lines[i], senders[i]);
        if (minute.expired()) {
            log_.debug(5, "IPC: Server \"%s\": Now sleeping for a while.", named(name_));
            minute.setDeadline(TimeSpan(60));
        }
        // Waiting on the socket instead of sleeping: a message is handled as soon as it comes.
        mailSlot_->waitForMessage(pollMilliseconds);
    }
    log_.debug(1, "IPC: Exitited IPC listener.");
    // Clearing the flag is the signal that stop waits for.
    stopRequested_ = false;
    return 0;
}

// Lines not in the Quorix format are logged and skipped. Any exception from the handler is caught,
// so one bad message cannot end the listener thread.
void IPCServer::handle(const std::string& line, const MailSlot::Sender& sender) {
    log_.debug(5, "IPC: Received message line \"%s\".", named(line));
    const auto fields = IPCMessage::parse(line);
    if (!fields) {
        log_.debug(4, "IPC: The message was not adressed to Quorix. Ignoring it.");
        return;
    }
    try {
        handler_(sender, (*fields)[0], (*fields)[1], (*fields)[2], (*fields)[3]);
    } catch (...) {
        log_.debug(1, "IPC: Server \"%s\": the handler failed on a message.", named(name_));
    }
}

} // namespace Quorix
