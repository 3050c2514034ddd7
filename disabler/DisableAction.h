#pragma once

#include "disabler/DisableEvent.h"

#include <atomic>

namespace Quorix {

enum class ActionType {
    SUSPEND = 1,
    RESUME = 2,
    TERMINATE = 3,
    TERMINATE_END = 4, // ends a terminate chain without restart; never executed
    RESTART = 5,
    QUIT = 7,  // leads to the quit page; never executed
    CLOSE = 8, // closes the dialog; never executed
    STANDBY = 9,
};

enum class ActionState { PENDING = 0, DONE = 1, NO_LICENSE = 2, FAILED = 3 };

// Why a request failed; every code also raises the error flag.
enum AbortCode {
    ABORT_NONE = 0,
    ABORT_INVALID_METHOD = 1,
    ABORT_RELEASE_FAILED = 3,
    ABORT_SUSPEND_FAILED = 4,
    ABORT_RESUME_FAILED = 5,
    ABORT_TERMINATE_FAILED = 6,
    ABORT_TERMINATE_RESUME_FAILED = 7,
    ABORT_RESTART_FAILED = 8,
    ABORT_CHECK_LINE_INVALID = 9,
    ABORT_NO_LICENSE_INTERFACE = 10,
    ABORT_USAGE_UNREADABLE = 11,
    ABORT_LICENSES_MISSING = 12,
    ABORT_STANDBY_FAILED = 13,
    // A suspend that left the application running: the user must not read that it died.
    ABORT_SUSPEND_INPUT_HELD = 14,
    ABORT_SUSPEND_REFUSED = 15,
};

// One step of a request's chain. The state is the hand-over between the dialog and the worker:
// the worker writes everything else of the step and its request before it publishes a state.
struct DisableAction {
    DisableAction(ActionType actionType, DisableEvent* request)
        : type(actionType), event(request) {}

    const ActionType type;
    bool done = false;         // shown again without being executed again
    DisableEvent* const event; // none for close and terminateEnd
    std::atomic<ActionState> state{ActionState::PENDING};
    DisableAction* next = nullptr;
    DisableAction* previous = nullptr;
};

} // namespace Quorix
