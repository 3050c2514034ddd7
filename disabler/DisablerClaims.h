#pragma once

#include "System/Monopoly.h"
#include "disabler/DisableEvent.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Quorix {

// What the account's running Disablers have taken, as locks in the account's lock folder: the
// processes each one handles, so that a second request for one of them is not carried out
// beside the first, and a place on the screen, so that two windows never cover each other
// exactly. The kernel frees a dead Disabler's locks.
class DisablerClaims {
public:
    static constexpr int windowPlaces = 8;

    explicit DisablerClaims(unsigned userId);

    // The first of the processes that another running Disabler handles; nothing when this one
    // now holds them all, or when the account has no lock folder to keep claims in.
    std::optional<int> claimProcesses(const std::vector<ProcessEntry>& processes);
    // The first free place, from 0; 0 when all are taken or none can be claimed.
    int claimWindowPlace();

private:
    bool claim(const std::string& name);

    unsigned userId_;
    bool usable_;
    std::vector<std::unique_ptr<Monopoly>> held_;
};

} // namespace Quorix
