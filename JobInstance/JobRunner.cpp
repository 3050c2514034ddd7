/*
 * Runs outside programs through ProcessInstance against a deadline taken from Clock ticks.
 * runAndCapture reads the program's piped output until the output ends or the deadline passes.
 * runAndWait checks the status every 100 ms and asks the caller's cancel check each time.
 * runThroughExecWrapper runs the installation's exec helper through runAndWait, then reads and
 * deletes the output file the helper leaves. Each function turns JobException into a RunResult
 * code, and a program still running at the deadline is stopped by terminate.
 */
#include "JobInstance/JobRunner.h"

#include "File/FileOps.h"
#include "File/FileUtils.h"
#include "File/PlatformPaths.h"
#include "JobInstance/JobException.h"
#include "JobInstance/ProcessInstance.h"
#include "System/InventoryOps.h"
#include "System/Registry.h"
#include "Time/Clock.h"
#include "Time/Timer.h"

#include <cerrno>

namespace Quorix {

namespace {

// There are 49 pauses of 100 ms between tries, so the file is looked for over about 4.9 seconds.
constexpr int outputFileTries = 50;

// Returns result when terminate succeeds; a JobException from it gives RUN_CANNOT_STOP instead.
int stopNow(ProcessInstance& process, int result) {
    try {
        process.terminate();
    } catch (const JobException&) {
        return RUN_CANNOT_STOP;
    }
    return result;
}

// A program still running after ten looks 100 ms apart is stopped.
int stopIfRunning(ProcessInstance& process) {
    for (int look = 0; look < 10; ++look) {
        if (process.getStatus() != JOB_RUNNING)
            return RUN_FINISHED;
        Timer::sleep(100);
    }
    // One last look after the tenth pause, so a program that ends during that pause is not
    // stopped.
    if (process.getStatus() != JOB_RUNNING)
        return RUN_FINISHED;
    return stopNow(process, RUN_STOPPED);
}

} // namespace

int runAndCapture(const std::string& program, const std::string& arguments, const TimeSpan& limit,
                  std::string& output, int& exitCode) {
    ProcessInstance process(program, arguments, true, true);
    // The pipe must exist before execute so that the child gets its write end as standard output.
    if (!process.redirectOutput())
        return RUN_NO_PIPE;
    try {
        process.execute();
    } catch (const JobException&) {
        return RUN_CANNOT_START;
    }
    // Once this process's copy of the write end is closed, readOutput can report End when the
    // child closes its output.
    process.restoreOutput();

    int result = RUN_FINISHED;
    // A limit of 30 seconds puts the deadline 30000 ms past now; the 64-bit product keeps long
    // limits from overflowing int.
    const std::int64_t deadline = Clock::tickMilliseconds() + std::int64_t{limit.seconds()} * 1000;
    for (std::int64_t now; (now = Clock::tickMilliseconds()) < deadline;) {
        std::string block;
        // Each read waits no longer than what is left before the deadline.
        const auto read = process.readOutput(block, static_cast<int>(deadline - now));
        // Failed is recorded as RUN_READ_FAILED. End, TimedOut and Failed all leave the loop.
        if (read == ProcessInstance::ReadResult::Failed)
            result = RUN_READ_FAILED;
        if (read != ProcessInstance::ReadResult::Data)
            break;
        output += block;
    }
    // The program may still be running after closing its output or at the deadline. RUN_STOPPED
    // replaces an earlier read failure, while RUN_FINISHED keeps it.
    const int stopped = stopIfRunning(process);
    if (stopped == RUN_CANNOT_STOP)
        return stopped;
    if (stopped == RUN_STOPPED)
        result = stopped;
    // exitCode is written only once the process has been reaped; otherwise it keeps the caller's
    // value.
    process.getExitCode(exitCode);
    return result;
}

int runAndWait(const std::string& program, const std::string& arguments, const TimeSpan& limit,
               int& exitCode, const RunCancelled& cancelled) {
    ProcessInstance process(program, arguments, true, true);
    try {
        process.execute();
    } catch (const JobException&) {
        return RUN_CANNOT_START;
    }
    const std::int64_t deadline = Clock::tickMilliseconds() + std::int64_t{limit.seconds()} * 1000;
    while (Clock::tickMilliseconds() < deadline && process.getStatus() == JOB_RUNNING) {
        // Cancelling returns RUN_CANCELLED, or RUN_CANNOT_STOP when terminate throws, and leaves
        // exitCode untouched.
        if (cancelled && cancelled())
            return stopNow(process, RUN_CANCELLED);
        Timer::sleep(100);
    }
    int result = RUN_FINISHED;
    // Asked again because the loop also ends at the deadline while the program is still running.
    if (process.getStatus() == JOB_RUNNING) {
        result = stopNow(process, RUN_STOPPED);
        if (result == RUN_CANNOT_STOP)
            return result;
    }
    process.getExitCode(exitCode);
    return result;
}

int runThroughExecWrapper(const std::string& outputFile, const std::string& program,
                          const std::string& arguments, int& exitCode, std::string& output,
                          const TimeSpan& limit, const RunCancelled& cancelled) {
    std::string installDir;
    if (readRegistryString("InstallDir", installDir) != REGISTRY_OK || installDir.empty())
        return RUN_CANNOT_START; // never guess where the helper lies
    const char separator = PlatformPaths::separator();
    // The path is InstallDir with a trailing separator, then bin, then exec with the platform's
    // executable suffix.
    const std::string helper = FileUtils::addTrailingSeparator(installDir) + "bin" + separator +
                               "exec" + PlatformPaths::executableSuffix();
    // The program and the output file are quoted so that blanks inside them do not split them; the
    // arguments follow as given.
    const std::string helperArguments =
        "\"" + program + "\" -f \"" + outputFile + "\" " + arguments;
    const int result = runAndWait(helper, helperArguments, limit, exitCode, cancelled);
    // Failing to start, being stopped, being cancelled or failing to stop is passed on without
    // looking for the file.
    if (result != RUN_FINISHED)
        return result;
    for (int attempt = 0; attempt < outputFileTries; ++attempt) {
        if (attempt > 0)
            Timer::sleep(100);
        if (cancelled && cancelled())
            return RUN_CANCELLED;
        FileOps::FileOwnership ownership;
        // A failed read is retried, unless errno is EFBIG, which ends the search at once with
        // RUN_NO_OUTPUT_FILE.
        if (!FileOps::readWithoutFollowing(outputFile, output, ownership, maxExecOutputBytes)) {
            if (errno == EFBIG)
                break;
            continue;
        }
        // The helper runs as this account: a file of another is not its output.
        if (ownership.ownerId != InventoryOps::getUserId()) {
            output.clear();
            break;
        }
        // The file is deleted only after it has been read and found to belong to this account.
        FileOps::deleteFile(outputFile);
        return RUN_FINISHED;
    }
    return RUN_NO_OUTPUT_FILE;
}

} // namespace Quorix
