/*
 * Gives a request's licences back and reports how many went. removeLicense turns each licence not
 * yet marked removed into a Command, splitting its remove command into program and arguments.
 * Depending on the mode, it either sends every command to the licence server with the configured
 * delay, or runs the commands here. Run here, each command is tried once, then rerun over up to
 * seven timed passes while the tool prints "not found", and what is still pending goes to the
 * server and is rerun while the server owes a release. Each Command's outcome and result text flow
 * back to removeLicense, which marks released entries and pushes failures and a summary to the
 * queues. Every run, wait and send stops at one cancel check built from the request's flag and the
 * queues' stop.
 */
#include "disabler/LicenseRemover.h"

#include "System/StringUtils.h"
#include "Time/Timer.h"
#include "disabler/RequestParser.h"
#include "disabler/StepQueues.h"

#include <algorithm>
#include <utility>

namespace Quorix {

namespace {

// What the tool prints while the licence manager has not yet let the licence go.
bool saysNotFound(const std::string& output) {
    return output.find("not found") != std::string::npos;
}

// Joins result texts with CRLF and puts no separator before the first, so "a" then "b" gives
// "a\r\nb".
void appendResult(std::string& result, const std::string& text) {
    result += (result.empty() ? "" : "\r\n") + text;
}

struct FailureTexts {
    const char* logged;
    const char* result;
};

// Maps a ToolRunner failure code to a log line and a result prefix, to which runOnce appends the
// command line; any other code gets the generic pair.
FailureTexts failureTexts(int runResult) {
    switch (runResult) {
    case RUN_NO_PIPE:
        return {"Could not pipe stdout.", "Could not pipe stdout: "};
    case RUN_CANNOT_START:
        return {"Could not execute.", "Failed to execute license remove: "};
    case RUN_READ_FAILED:
        return {"Could not read from pipe.", "Could not read from pipe: "};
    case RUN_CANNOT_STOP:
        return {"Could not kill on timeout.",
                "License remove timed out, but the command could not be terminated: "};
    case RUN_NO_OUTPUT_FILE:
        return {"Could not read file.", "Could not read read file: "};
    default:
        return {"Unknown error.", "Unknown error while executing: "};
    }
}

// The exec helper's exit code when the tool itself could not be started.
constexpr int toolNotStarted = 127;
constexpr int passes = 7;
// Pass p waits passWaitSeconds[p] before rerunning every still-not-found command, so, ignoring run
// times, the seven reruns come 0, 10, 10, 70, 70, 250 and 250 seconds after the first runs.
constexpr int passWaitSeconds[passes] = {0, 10, 0, 60, 0, 180, 0};
// With serverWaitSeconds at 120, waitForServer's budget goes 120, 110, ... 10, which allows at
// most 12 looks.
constexpr int serverLookSeconds = 10;
// A server-side delay beyond a day is a typing error, not a plan.
constexpr int maxReleaseDelaySeconds = 86400;

} // namespace

// All retry and server pauses go through wait_, so a different Wait changes their timing without
// touching the release logic.
LicenseRemover::LicenseRemover(ToolRunner& tools, LicenseJobSender& server, DebugLog& log,
                               Wait wait)
    : tools_(tools), server_(server), log_(log), wait_(std::move(wait)) {}

bool LicenseRemover::waitInSlices(std::chrono::milliseconds duration,
                                  const RunCancelled& cancelled) {
    constexpr std::chrono::milliseconds slice(100);
    // The last slice is cut short, so 250 ms sleeps 100, 100 and 50; a zero duration does not
    // sleep and only reports the cancel state.
    for (std::chrono::milliseconds waited(0); waited < duration; waited += slice) {
        if (cancelled())
            return false;
        Timer::sleep(static_cast<int>(std::min(slice, duration - waited).count()));
    }
    // A cancel that arrives during the last slice still gives false.
    return !cancelled();
}

void LicenseRemover::splitCommand(const std::string& command, std::string& program,
                                  std::string& arguments) {
    const std::string text = trimmed(command);
    std::size_t end;
    // A quoted program runs to the next quote, or to the end when the quote is unclosed, and the
    // arguments follow it: "C:\My Tools\lm.exe" remove f1 gives C:\My Tools\lm.exe and remove f1.
    if (!text.empty() && text.front() == '"') {
        end = text.find('"', 1);
        program = text.substr(1, end == std::string::npos ? std::string::npos : end - 1);
        arguments = end == std::string::npos ? "" : text.substr(end + 1);
    } else {
        // Otherwise the program ends at the first blank, and a command with no blank is all
        // program with empty arguments.
        end = text.find(' ');
        program = text.substr(0, end);
        arguments = end == std::string::npos ? "" : text.substr(end + 1);
    }
    // Trimming drops the blank after a closing quote and any blanks just inside the quotes.
    trim(program);
    trim(arguments);
}

bool LicenseRemover::removeLicense(DisableEvent& event, ReleaseMode mode,
                                   const RequestSettings& settings, StepQueues& queues) {
    // The same check is used by every run, wait and server send below, so a cancelled request or
    // stopping queues ends the whole release.
    const RunCancelled cancelled = [&event, &queues] {
        return event.releaseCancelled.load() || queues.stopping();
    };
    log_.write(3, "Entering removeLicense()");
    log_.write(5, "Command lines:");
    std::vector<Command> commands;
    // Licences already marked removed are logged but get no Command, so a repeated call never
    // releases one twice; index keeps each licence's place for the log lines.
    for (std::size_t index = 0; index < event.licenses.size(); ++index) {
        LicenseEntry& license = event.licenses[index];
        log_.write(5, license.removeCommand);
        if (license.removed)
            continue;
        // The Command points into event.licenses, so that vector must not be resized while this
        // call runs.
        Command command{&license, static_cast<int>(index), {}, {}, {}};
        splitCommand(license.removeCommand, command.program, command.arguments);
        commands.push_back(std::move(command));
    }
    log_.write(5, "(End of command lines)");

    const bool server = mode == ReleaseMode::SERVER;
    const int count = server ? runServerRemoveImmediately(commands, settings, cancelled)
                             : runRemove(commands, settings, cancelled);
    log_.write(5,
               server ? "Result from runServerRemoveImmediately():" : "Result from runRemove():");
    // Released licences are marked removed. Scheduled ones stay unmarked, since the server has not
    // released them yet. Every other outcome fails the request with its result text as detail,
    // including NOT_RUN after a cancel and NOT_FOUND.
    for (Command& command : commands) {
        log_.write(5, command.result);
        if (command.outcome == Outcome::RELEASED) {
            command.license->removed = true;
            continue;
        }
        if (command.outcome == Outcome::SCHEDULED)
            continue;
        queues.fail(ABORT_RELEASE_FAILED);
        if (!command.result.empty())
            queues.pushDetail(command.result);
    }
    log_.write(5, "(End of results)");

    const int total = static_cast<int>(event.licenses.size());
    // Licences removed before this call count as handled, plus those released or scheduled now:
    // with 5 licences, 2 already removed and 2 of the other 3 released, handled is 5 - 3 + 2 = 4,
    // so the summary says "4 of 5" and asks for the administrator.
    const int handled = total - static_cast<int>(commands.size()) + count;
    std::string summary = std::string(server ? "Scheduled for removal: " : "Removed: ") +
                          std::to_string(handled) + " of " + std::to_string(total) + " license(s)";
    if (handled < total)
        summary += "\nPlease contact system administrator!";
    log_.write(3, summary);
    queues.pushDetail(summary);
    // The dialog opens its details list after every release.
    queues.raiseError();
    // True only when every licence is released, or scheduled in server mode.
    return handled == total;
}

int LicenseRemover::runServerRemoveImmediately(std::vector<Command>& commands,
                                               const RequestSettings& settings,
                                               const RunCancelled& cancelled) {
    // The delay is read once and kept between 0 and a day, so every job waits the same time on the
    // server.
    const int delay =
        std::clamp(leadingNumber(settings.standbyReleaseDelay), 0, maxReleaseDelaySeconds);
    int count = 0;
    for (Command& command : commands) {
        // Commands not sent before a cancel stay NOT_RUN and so count as failed in removeLicense.
        if (cancelled())
            break;
        const LicenseJob job{command.program, command.arguments, static_cast<unsigned>(delay)};
        log_.write(5, "Sending job " + std::to_string(command.index) +
                          " to server: " + LicenseServerClient::jobText(job));
        if (sendJob(command, job, settings, cancelled)) {
            command.outcome = Outcome::SCHEDULED;
            ++count;
        }
    }
    return count;
}

int LicenseRemover::runRemove(std::vector<Command>& commands, const RequestSettings& settings,
                              const RunCancelled& cancelled) {
    // First pass: one run per command, in licence order.
    for (Command& command : commands) {
        if (cancelled())
            break;
        log_.write(5, "Running: " + command.program + " " + command.arguments);
        runOnce(command, cancelled);
    }
    retryWhileNotFound(commands, cancelled);
    // Only commands still not found after the retries are handed over, and the wait follows only
    // when the server took at least one of them.
    const int accepted = handToServer(commands, settings, cancelled);
    if (accepted > 0)
        waitForServer(commands, cancelled);
    // Only RELEASED counts, so a licence the server took but that was never seen released stays
    // unhandled.
    const auto released = std::count_if(commands.begin(), commands.end(), [](const Command& c) {
        return c.outcome == Outcome::RELEASED;
    });
    log_.write(5, "Removed " + std::to_string(released) + " licenses.");
    return static_cast<int>(released);
}

// Only an exit code of 0 without "not found" releases: a tool that could not run, or that
// failed, has released nothing.
void LicenseRemover::runOnce(Command& command, const RunCancelled& cancelled) {
    std::string output;
    int exitCode = 0;
    const int result = tools_.run(command.program, command.arguments, removeLimitSeconds, cancelled,
                                  output, exitCode);
    // A cancelled run leaves outcome and result unchanged: NOT_RUN on a first run, NOT_FOUND on a
    // retry.
    if (result == RUN_CANCELLED)
        return;
    const std::string commandLine = command.program + " " + command.arguments;
    if (result != RUN_FINISHED) {
        const FailureTexts texts = failureTexts(result);
        log_.write(5, texts.logged);
        appendResult(command.result, texts.result + commandLine);
        command.outcome = Outcome::FAILED;
        return;
    }
    log_.write(5, output);
    // Exit code 127 is checked before the output, so a tool that never started is a failure even
    // when its output says "not found".
    if (exitCode == toolNotStarted) {
        log_.write(5, "Could not execute.");
        appendResult(command.result, "Failed to execute license remove: " + commandLine);
        command.outcome = Outcome::FAILED;
    } else if (saysNotFound(output)) {
        command.outcome = Outcome::NOT_FOUND;
    } else if (exitCode != 0) {
        log_.write(5, "Exit code " + std::to_string(exitCode) + ".");
        appendResult(command.result, "License remove failed with exit code " +
                                         std::to_string(exitCode) + ": " + commandLine);
        command.outcome = Outcome::FAILED;
    } else {
        log_.write(5, "Success.");
        // Result is set, not appended, so failure text left by an earlier server send goes away
        // once a later run releases the licence.
        command.result = "OK";
        command.outcome = Outcome::RELEASED;
    }
}

void LicenseRemover::retryWhileNotFound(std::vector<Command>& commands,
                                        const RunCancelled& cancelled) {
    for (int pass = 0; pass < passes; ++pass) {
        const bool pending = std::any_of(commands.begin(), commands.end(), [](const Command& c) {
            return c.outcome == Outcome::NOT_FOUND;
        });
        // The passes end early once nothing is not found or a wait is cancelled; pass 0 waits zero
        // seconds, so the first rerun follows the first runs at once.
        if (!pending || !wait_(std::chrono::seconds(passWaitSeconds[pass]), cancelled))
            return;
        // Only NOT_FOUND commands run again, and one that now fails stays FAILED and is not tried
        // again.
        for (Command& command : commands) {
            if (cancelled())
                return;
            if (command.outcome != Outcome::NOT_FOUND)
                continue;
            log_.write(5, "Running " + command.program + "(" + std::to_string(command.index) +
                              ") " + std::to_string(pass + 1) + "th time.");
            runOnce(command, cancelled);
        }
    }
}

int LicenseRemover::handToServer(std::vector<Command>& commands, const RequestSettings& settings,
                                 const RunCancelled& cancelled) {
    int accepted = 0;
    for (Command& command : commands) {
        if (command.outcome != Outcome::NOT_FOUND)
            continue;
        if (cancelled())
            break;
        // Jobs handed over here carry no delay, unlike those of the server mode.
        const LicenseJob job{command.program, command.arguments, 0};
        log_.write(5, "Sending job " + std::to_string(command.index) +
                          " to server: " + LicenseServerClient::jobText(job));
        if (sendJob(command, job, settings, cancelled)) {
            // waitForServer waits on acceptedByServer; a refused job keeps its error text in
            // result and stays NOT_FOUND.
            command.acceptedByServer = true;
            ++accepted;
        }
    }
    return accepted;
}

// Lasts while a licence the server took is still not found; one it refused is looked at
// meanwhile, since it may still go (its holder quits), but keeps nobody waiting: the server will
// not release it.
void LicenseRemover::waitForServer(std::vector<Command>& commands, const RunCancelled& cancelled) {
    log_.write(5, "Waiting for server to remove licenses...");
    const auto serverStillOwes = [&commands] {
        return std::any_of(commands.begin(), commands.end(), [](const Command& c) {
            return c.acceptedByServer && c.outcome == Outcome::NOT_FOUND;
        });
    };
    // The budget drops by serverLookSeconds per look, and the loop ends as soon as no accepted
    // command is still not found, so a refused command alone never starts or prolongs the wait.
    for (int budget = serverWaitSeconds; budget > 0 && serverStillOwes();
         budget -= serverLookSeconds) {
        if (!wait_(std::chrono::seconds(serverLookSeconds), cancelled))
            return;
        for (Command& command : commands) {
            if (cancelled())
                return;
            if (command.outcome == Outcome::NOT_FOUND)
                runOnce(command, cancelled);
        }
    }
}

bool LicenseRemover::sendJob(Command& command, const LicenseJob& job,
                             const RequestSettings& settings, const RunCancelled& cancelled) {
    std::string error;
    if (server_.send(settings, job, cancelled, error)) {
        log_.write(5, "license command '" + LicenseServerClient::jobText(job) +
                          "' sent successfully.");
        return true;
    }
    log_.write(5, error);
    log_.write(5, "Failed.");
    // The server's reason and a fixed line both go into the command's result, which removeLicense
    // pushes as detail unless a later run releases the licence.
    appendResult(command.result, error);
    appendResult(command.result, "Failed to remove license");
    return false;
}

} // namespace Quorix
