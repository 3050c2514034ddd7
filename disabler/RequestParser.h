#pragma once

#include "disabler/DisableAction.h"
#include "disabler/DisableEvent.h"
#include "disabler/RequestSettings.h"

#include <memory>
#include <string>
#include <vector>

namespace Quorix {

// A request file read from its text: what it asks for, or why it cannot be carried out.
struct ParsedRequest {
    enum Verdict {
        ACCEPTED,
        NO_METHOD,             // no method line with a known value
        INVALID_CHAIN,         // a step lacks what it needs
        RESTART_BEFORE_METHOD, // a restart line with no chain to go into
        BAD_PROCESS_ID,        // a pid that is no positive int
    };

    Verdict verdict = NO_METHOD;
    std::string reason; // for the log; empty when accepted
    // Always present: a rejected request still names what could be read, so that the monitor
    // can be told that nothing was done to those processes.
    std::unique_ptr<DisableEvent> event = std::make_unique<DisableEvent>();
    RequestSettings settings;
    std::vector<ActionType> chain;
    std::string lines; // every line that is neither blank nor a comment, each with a line feed

    bool accepted() const { return verdict == ACCEPTED; }
};

// No I/O: the text in, the request out.
ParsedRequest parseRequest(const std::string& text);

// Empty when every step from the first on has what it needs; else what is missing.
std::string chainFault(const DisableEvent& event, const std::vector<ActionType>& chain);

// Decimal: blanks, an optional sign, digits up to the first other character; no digits give 0,
// a number beyond an int's range gives the nearest int.
int leadingNumber(const std::string& text);

} // namespace Quorix
