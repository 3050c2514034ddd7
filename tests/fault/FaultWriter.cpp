// One writing step of one of the system's writers, for the fault-injection tests:
//   fault-writer WRITER FOLDER GENERATION
// writes the generation's content into the folder and ends with 0 when the writer reported
// success, 1 when it reported a failure.
#include "Logger/LogSettings.h"
#include "Logger/LoggerAgent.h"
#include "Torvane/FreezeAnalyzer.h"
#include "Torvane/FreezeLog.h"
#include "Torvane/StatusStore.h"
#include "disabler/DebugLog.h"
#include "disabler/ReplyFile.h"

#include "fault/FaultContent.h"
#include "support/RecordingLogger.h"
#include "support/TempDir.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>

using namespace Quorix;
using namespace QuorixTest;

namespace {

// What the writer logged goes to the test's output; a catalogue message is an error reported.
int reportedBy(RecordingLogger& recording, bool succeeded) {
    // Every text is echoed to standard error, on success as on failure, so the test run shows what
    // the writer said.
    for (const std::string& text : recording.messenger->texts)
        std::fprintf(stderr, "logged: %s\n", text.c_str());
    // One catalogue-message record turns a reported success into 1. A save that returns true but
    // logged an error still ends with 1.
    for (const LogRecord& record : recording.messenger->records)
        if (record.kind == LogRecord::CatalogueMessage)
            succeeded = false;
    return succeeded ? 0 : 1;
}

int writeStatus(const std::string& folder, int generation) {
    // The store logs through the recording logger, so reportedBy can judge its messages.
    RecordingLogger recording;
    StatusStore store(CountedHandle<LoggerUnit>::make(recording.logger, 25),
                      [](int) -> std::optional<unsigned> { return 0u; });
    // State and work directory both point at the folder under test, so all the store writes lands
    // there.
    store.setStateDirectory(folder);
    store.setWorkDirectory(folder);
    // The table is filled with the generation's content before save, so each generation writes a
    // different table.
    for (const auto& [pid, status] : FaultContent::statusTable(generation))
        store.table()[pid] = {status.first, status.second};
    return reportedBy(recording, store.save());
}

int writeReply(const std::string& folder, int generation) {
    DebugLog log;
    ReplyFile reply(folder + FaultContent::requestName, log, FaultContent::disablerPid);
    bool written = true;
    // write is called before the && so every line is attempted even after one failed; the other
    // order would stop writing at the first failure.
    for (const auto& [key, status] : FaultContent::replyLines(generation))
        written = reply.write(key, status) && written;
    // Parsed as (finish() && written) ? 0 : 1, so finish runs even when a write failed.
    return reply.finish() && written ? 0 : 1;
}

int writeFreezeLog(const std::string& folder, int generation) {
    RecordingLogger recording;
    // The debug level is set process-wide before the log is built.
    setDebugLevel(0);
    PrimeTimeTable primeTime;
    Application application;
    application.handle = "cad";
    FreezeLog log(CountedHandle<LoggerUnit>::make(recording.logger, 25),
                  folder + FaultContent::freezeLogBase, primeTime);
    // The generation is the run's first field, so each generation starts its own run.
    log.startRun({generation, 300, "ws12", "linux", "amd64"});
    log.setCurrentApplication(&application);
    // Each pid gets the same five fields, with the process field joining the pid and path by a
    // backslash and a slash.
    for (int pid : FaultContent::freezeLogPids(generation)) {
        log.field(FreezeLog::RULE, "rule" + std::to_string(generation));
        log.field(FreezeLog::USER, "bob");
        log.field(FreezeLog::PROCESS, std::to_string(pid) + "\\/opt/cad");
        log.field(FreezeLog::METHOD, "100");
        log.field(FreezeLog::TYPE, "inactive");
    }
    // The log is closed before failed() is read, so a failure while closing also counts.
    log.close();
    return reportedBy(recording, !log.failed());
}

int writeAgentLog(const std::string& folder, int generation) {
    // These class-wide settings are made before the agent is constructed.
    LoggerAgent::setProgramName("fault");
    LoggerAgent::setRotationScheme(ROTATE_AT_START);
    LoggerAgent::setStartRotationPending(true);
    LoggerAgent agent;
    agent.setFile(folder + FaultContent::agentLogName);
    bool written = true;
    // Same order as in writeReply: every line is written even after a failure.
    for (const std::string& line : FaultContent::logLines(generation))
        written = agent.write(line) && written;
    agent.close("done");
    // Only the writes decide the exit code.
    return written ? 0 : 1;
}

// The Disabler's log has no way to report a lost line: only what it left is checked.
int writeDebugLog(const std::string& folder, int generation) {
    DebugLog log;
    // Failing to open is the only failure this writer can report.
    if (!log.open(5, folder, "fault"))
        return 1;
    for (const std::string& line : FaultContent::logLines(generation))
        log.write(1, line);
    log.close();
    return 0;
}

// One run of the monitor that finds one idle process and asks its Disabler to suspend it; the
// launch is reported on the standard output.
int writeRequest(const std::string& folder, int) {
    // Rules, prime-time table and an empty disabler file live in their own temporary folder, so
    // the folder under test gets only what the analyzer writes.
    TempDir setup;
    std::ofstream(setup / "torvane.rules") << FaultContent::requestRules;
    std::ofstream(setup / "primetime.txt") << "";
    std::ofstream(setup / "disabler") << "";
    RecordingLogger recording;
    bool launched = false;
    AnalyzerSettings settings;
    settings.primeTimeFile = setup / "primetime.txt";
    settings.rulesFile = setup / "torvane.rules";
    // The request to the Disabler is written into the folder under test.
    settings.temporaryDirectory = folder;
    settings.productLogDirectory = "/var/log/quorix/";
    settings.log = CountedHandle<LoggerUnit>::make(recording.logger, 25);
    settings.freezeLogPath = setup / "freeze_test";
    settings.disablerPath = setup / "disabler";
    settings.licenseServer = "lic1:1700";
    // Zero, so the run does not wait for registration.
    settings.registrationWaitMilliseconds = 0;
    // The monitor sees one process, idlePid, running /opt/cad as root.
    settings.callbacks.getRunningProcesses = [](std::vector<RunningProcess>& list) {
        list = {{FaultContent::idlePid,
                 "/opt/cad",
                 "",
                 "",
                 "root",
                 "\\\\ws\\root",
                 {},
                 0,
                 "",
                 "/opt/cad"}};
        return true;
    };
    settings.callbacks.initGetActivityData = [](int, const std::string&, const std::string&,
                                                const std::string&) { return true; };
    // Every activity sample is OK and all zeros, so the process shows no activity.
    settings.callbacks.getActivityData = [](int, ActivitySample& sample) {
        sample = {0, SAMPLE_OK, 0, 0, 0, 0};
        return true;
    };
    // No Disabler is started: the argument it would get is printed and the launch recorded.
    settings.callbacks.runDisabler = [&](int, const std::string&, const std::string&,
                                         const std::string& argument, std::string&) {
        std::printf("launched %s\n", argument.c_str());
        launched = true;
        return true;
    };
    setDebugLevel(2);
    FreezeAnalyzer analyzer;
    // A failed init ends with 1, and its logged messages are still shown.
    if (!analyzer.init(settings))
        return reportedBy(recording, false);
    // The idle pid is seeded as active since 9000 seconds (two and a half hours) back, before the
    // run starts.
    analyzer.status().table()[FaultContent::idlePid] = {STATE_ACTIVE, DateTime().seconds() - 9000};
    analyzer.run(60);
    // The launched line is flushed so it is in the standard output by the time the exit code is
    // decided.
    std::fflush(stdout);
    // Success needs a launch and no catalogue message.
    return reportedBy(recording, launched);
}

} // namespace

int main(int argc, char** argv) {
    const std::map<std::string, std::function<int(const std::string&, int)>> writers = {
        {"status", writeStatus},      {"reply", writeReply},        {"freeze-log", writeFreezeLog},
        {"agent-log", writeAgentLog}, {"debug-log", writeDebugLog}, {"request", writeRequest},
    };
    // Any argument count other than three makes the lookup fail like an unknown writer.
    const auto writer = argc == 4 ? writers.find(argv[1]) : writers.end();
    if (writer == writers.end()) {
        std::fprintf(stderr, "usage: fault-writer WRITER FOLDER/ GENERATION\n");
        // 2 marks a usage error, apart from the writers' 0 and 1.
        return 2;
    }
    // atoi gives 0 for a generation that is not a number.
    return writer->second(argv[2], std::atoi(argv[3]));
}
