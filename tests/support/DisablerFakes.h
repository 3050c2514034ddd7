/*
 * Test doubles for the disabler core's process control, licence hooks and dialog host, plus file
 * and polling helpers for the tests that drive it. FakeProcessControl records each call as a text
 * line under a mutex and answers from atomic switches that a test may flip while the core runs on
 * another thread. ScriptedLicenses counts checks and releases and answers from its own switches.
 * FakeDialogHost keeps every view and box text and can run test code while a box is open. The free
 * helpers read files, list folders in name order and poll a condition for up to 20 seconds;
 * waitForStep uses that polling to wait until a step leaves PENDING.
 */
#pragma once

#include "Process/ProcText.h"
#include "disabler/DialogView.h"
#include "disabler/Disabler.h"
#include "disabler/LicenseHooks.h"
#include "disabler/ProcessControl.h"
#include "disabler/StepQueues.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace QuorixTest {

// Process control that does what it is told and records what it was asked, as text lines.
class FakeProcessControl : public Quorix::ProcessControl {
public:
    // Each switch is read when its call arrives, not stored at construction, so a test can change
    // one between steps or while the core is working.
    std::atomic<bool> suspendWorks{true};
    std::atomic<Quorix::SuspendRefusal> refusal{Quorix::SuspendRefusal::GONE};
    std::atomic<int> resumable{-1}; // how many processes resume; -1 all of them
    std::atomic<bool> terminateWorks{true};
    std::atomic<bool> terminateWaitsForStop{false}; // a step that runs until shut down
    std::atomic<bool> restartWorks{true};
    std::atomic<bool> standbyWorks{true};
    std::atomic<bool> standbyReady{true};

    // Returns a copy taken under the lock, so a test can inspect the list while new calls are
    // still being recorded.
    std::vector<std::string> calls() const {
        std::lock_guard guard(lock_);
        return calls_;
    }

    // The processes pinned at load and the time the request was written.
    std::string pinned;
    std::int64_t requestWritten = 0;

    // Not added to calls(); each load overwrites the pinned ids and the time, so only the last pin
    // is kept.
    void pin(const std::vector<Quorix::ProcessEntry>& processes, std::int64_t written) override {
        pinned = pids(processes);
        requestWritten = written;
    }
    // The error text is set whether or not the call succeeds, so a test that turns suspendWorks
    // off can expect exactly this text.
    bool suspendProcesses(const std::vector<Quorix::ProcessEntry>& processes,
                          const Quorix::StepQueues&, std::string& error) override {
        record("suspend " + pids(processes));
        error = "Failed to suspend. Error: 3";
        return suspendWorks;
    }
    Quorix::SuspendRefusal suspendRefusal() const override { return refusal; }
    int resumeProcesses(const std::vector<Quorix::ProcessEntry>& processes,
                        std::string& error) override {
        record("resume " + pids(processes));
        error = "Failed to resume. Error: 3";
        // With resumable at -1 every process counts as resumed; with three processes and resumable
        // 1 the core is told that only one of them resumed.
        return resumable < 0 ? static_cast<int>(processes.size()) : resumable.load();
    }
    bool terminateProcesses(const std::vector<Quorix::ProcessEntry>& processes, int timeoutSeconds,
                            const Quorix::StepQueues& queues, std::string& error) override {
        // A call for pids 12 and 34 with a 30 second timeout is recorded as "terminate 12,34 after
        // 30".
        record("terminate " + pids(processes) + " after " + std::to_string(timeoutSeconds));
        error = "Failed to terminate. Error: 5";
        // Blocks in queues.pause for up to an hour, so the step stays in progress until the queues
        // let it go; it reports failure if the pause returns false.
        if (terminateWaitsForStop)
            return queues.pause(std::chrono::hours(1)) && terminateWorks;
        return terminateWorks;
    }
    bool restartCommand(const std::string& commandLine, std::string& error) override {
        record("restart " + commandLine);
        error = "Failed to restart. Error: 2";
        return restartWorks;
    }
    bool restartProgram(const std::string& path, std::string& error) override {
        record("program " + path);
        error = "Failed to restart. Error: 2";
        return restartWorks;
    }
    bool standbyProgramReady(const std::string& program, std::string& error) override {
        record("ready " + program);
        error = "Cannot run the standby program '" + program + "'.";
        return standbyReady;
    }
    bool runStandbyProgram(const std::string& program, const std::string& level,
                           std::string& error) override {
        record("standby " + program + " " + level);
        error = "Failed to run: '" + program + " " + level + "'.";
        return standbyWorks;
    }

private:
    // Joins the ids with commas and no trailing comma: {12, 34} gives "12,34", an empty list gives
    // "".
    static std::string pids(const std::vector<Quorix::ProcessEntry>& processes) {
        std::string text;
        for (const auto& process : processes)
            text += (text.empty() ? "" : ",") + std::to_string(process.pid);
        return text;
    }
    void record(const std::string& call) {
        std::lock_guard guard(lock_);
        calls_.push_back(call);
    }
    mutable std::mutex lock_;
    std::vector<std::string> calls_;
};

// Licences that are available or not as the test says; a release marks every licence removed.
class ScriptedLicenses : public Quorix::LicenseCheck, public Quorix::LicenseRelease {
public:
    std::atomic<bool> available{true};
    std::atomic<bool> releaseWorks{true};
    std::atomic<int> checks{0};
    std::atomic<int> releases{0};

    // Every call is counted, including those answered false.
    bool haveLicense(Quorix::DisableEvent&, Quorix::StepQueues&) override {
        ++checks;
        return available;
    }
    // Sets removed to the same value on every licence of the event, so a failed release leaves all
    // of them not removed.
    bool removeLicense(Quorix::DisableEvent& event, Quorix::ReleaseMode,
                       const Quorix::RequestSettings&, Quorix::StepQueues&) override {
        ++releases;
        for (auto& license : event.licenses)
            license.removed = releaseWorks;
        return releaseWorks;
    }
};

// Records every view and answers message boxes as told.
class FakeDialogHost : public Quorix::DialogHost {
public:
    std::vector<Quorix::DialogView> views;
    std::vector<std::string> boxes; // "caption|text" of every box shown
    // The answer given to every askYesNo.
    bool answerYes = true;
    int broughtToFront = 0;
    // Empty until end is called; then holds the last value passed.
    std::optional<bool> endedWithOk;
    std::function<void()> duringBox; // runs while a box is open

    void show(const Quorix::DialogView& view) override { views.push_back(view); }
    void bringToFront() override { ++broughtToFront; }
    // The box text is recorded before duringBox runs and before the answer is returned, so the
    // test code runs while the core is waiting on the box.
    bool askYesNo(const std::string& caption, const std::string& text) override {
        boxes.push_back(caption + "|" + text);
        if (duringBox)
            duringBox();
        return answerYes;
    }
    void tell(const std::string& caption, const std::string& text) override {
        boxes.push_back(caption + "|" + text);
        if (duringBox)
            duringBox();
    }
    void end(bool ok) override { endedWithOk = ok; }
};

// Writes the bytes as given, with no line-end translation; if the file cannot be opened, nothing
// is written and no error is reported.
inline void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Gives an empty string when the file cannot be opened.
inline std::string readText(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A process's state letter from /proc ('T' stopped, 'Z' ended); '?' when it cannot be read.
inline char processState(int pid) {
    return Quorix::ProcText::state(readText("/proc/" + std::to_string(pid) + "/stat"))
        .value_or('?');
}

// Sorted so that the result does not depend on the order in which the directory is listed.
inline std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The contents of a folder's reply files in the order the monitor reads them: by name.
inline std::vector<std::string> replyFiles(const std::filesystem::path& folder) {
    // Names within one folder are unique, so sorting the pairs orders them by name alone.
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".reply"))
            found.emplace_back(name, readText(entry.path()));
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> contents;
    for (auto& file : found)
        contents.push_back(std::move(file.second));
    return contents;
}

// Asks every millisecond until the condition holds; bounded, for loaded machines.
inline bool within20Seconds(const std::function<bool()>& holds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The condition is tested before the deadline, so one that already holds returns true at once
    // without sleeping.
    while (!holds()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Waits until the step has been executed.
inline bool waitForStep(const Quorix::DisableAction& step) {
    // The step is taken by reference and read repeatedly while another thread sets its state, so
    // it must live until the wait ends.
    return within20Seconds([&] { return step.state != Quorix::ActionState::PENDING; });
}

} // namespace QuorixTest
