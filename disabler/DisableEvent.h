#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace Quorix {

// What the request's dialog has to say next; set by the worker and by the user's choices.
enum class PromptState {
    NONE = 0,
    FINISHED = 1,
    SUSPENDED = 2,
    TERMINATED = 3,
    COUNTDOWN = 4,
    PARTLY_RESUMED = 5,
    STANDBY = 6,
    ABORTED = 7,
};

struct ProcessEntry {
    int pid = 0;
    std::string commandLine; // may be empty
};

struct LicenseEntry {
    std::string feature;
    std::vector<std::string> checkLines;
    std::string removeCommand;
    bool removed = false; // set by the licence release
};

// The loaded request. The file's fields are fixed once loaded. The execution fields are written
// by the worker while a step is in flight and by the dialog only while none is, with the queue
// hand-over between them; only the cancel flag is touched by both at once.
struct DisableEvent {
    std::string reference;
    std::vector<ProcessEntry> processes;
    std::vector<LicenseEntry> licenses;
    int timeoutSeconds = 2;
    int irqSeconds = 0;
    std::vector<std::string> restartCommands;

    PromptState promptState = PromptState::NONE;
    std::atomic<bool> releaseCancelled{false};

    int removedLicenses() const;
};

} // namespace Quorix
