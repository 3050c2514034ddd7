/*
 * Provides a fixture that starts a FreezeAnalyzer whose host-facing callbacks are all answered
 * from the fixture's members. start writes the rules and empty helper files into a temporary
 * folder and initialises the analyser. process adds a running process and its sample, which later
 * runs list and report. registered and launches record what the analyser asked for, and freezeLog
 * reads back the freeze-log files it wrote.
 */
#pragma once

#include "Torvane/FreezeAnalyzer.h"

#include "support/RecordingLogger.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace QuorixTest {

// An analyser started on a rules text, with the host's processes, their samples and the
// Disabler launches held in memory and no wait after registration.
class AnalyzerFixture : public testing::Test {
protected:
    // The primetime and disabler files are created empty; Disabler launches go through the
    // runDisabler callback below.
    void start(const std::string& rules) {
        std::ofstream(folder / "torvane.rules") << rules;
        std::ofstream(folder / "primetime.txt") << "";
        std::ofstream(folder / "disabler") << "";
        Quorix::AnalyzerSettings settings;
        settings.primeTimeFile = folder / "primetime.txt";
        settings.rulesFile = folder / "torvane.rules";
        settings.temporaryDirectory = workFolder;
        settings.productLogDirectory = "/var/log/quorix/";
        settings.log = Quorix::CountedHandle<Quorix::LoggerUnit>::make(recording.logger, 25);
        settings.freezeLogPath = folder / "freeze_test";
        settings.disablerPath = folder / "disabler";
        settings.licenseServer = "lic1:1700";
        settings.registrationWaitMilliseconds = 0;
        // Each listing copies the current host vector, so processes added after start appear in
        // the next run.
        settings.callbacks.getRunningProcesses = [this](std::vector<Quorix::RunningProcess>& list) {
            list = host;
            return true;
        };
        settings.callbacks.initGetActivityData = [this](int pid, const std::string&,
                                                        const std::string&, const std::string&) {
            // Registration always succeeds and records the pids in call order.
            registered.push_back(pid);
            return true;
        };
        settings.callbacks.getActivityData = [this](int pid, Quorix::ActivitySample& sample) {
            const auto found = samples.find(pid);
            // A pid without a sample reports no activity data.
            if (found == samples.end())
                return false;
            sample = found->second;
            return true;
        };
        settings.callbacks.runDisabler = [this](int, const std::string& user,
                                                const std::string& path,
                                                const std::string& argument, std::string& error) {
            // Each launch is kept as user|path|argument; error is set to 4.5 either way, and
            // agentPresent decides the result.
            launches.push_back(user + "|" + path + "|" + argument);
            error = "4.5";
            return agentPresent;
        };
        ASSERT_TRUE(analyzer.init(settings));
    }

    void process(int pid, const std::string& exe, const std::string& user,
                 Quorix::ActivitySample sample = {0, Quorix::SAMPLE_OK, 0, 0, 0, 0}) {
        host.push_back({pid, exe, "", "", user, "\\\\ws\\" + user, {}, 0, "", exe});
        // Overwrites any sample already held for the pid.
        samples[pid] = sample;
    }

    // Every freeze-log file of the analyser, one after the other.
    std::string freezeLog() {
        // Files are joined in directory-iteration order, which std::filesystem leaves unspecified.
        std::string all;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
            if (entry.path().filename().string().starts_with("freeze_test")) {
                std::ifstream file(entry.path(), std::ios::binary);
                all += std::string((std::istreambuf_iterator<char>(file)), {});
            }
        return all;
    }

    TempDir folder;
    // Initialised from folder, which is declared first and so is constructed first.
    std::string workFolder = folder.path().string(); // requests go here
    RecordingLogger recording;
    // Declared after recording and folder, so it is destroyed before the logger and the temporary
    // folder it writes to.
    Quorix::FreezeAnalyzer analyzer;
    std::vector<Quorix::RunningProcess> host;
    std::map<int, Quorix::ActivitySample> samples;
    std::vector<int> registered;
    std::vector<std::string> launches;
    // Set it to false before a run to make runDisabler return false.
    bool agentPresent = true;
};

} // namespace QuorixTest
