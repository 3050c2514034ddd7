/*
 * Takes locks through Monopoly: one for each process a request handles, and one for a window
 * place. Each lock that is taken goes into held_ and stays held for the object's lifetime. Claims
 * are tried only when the account's lock folder could be obtained at construction.
 */
#include "disabler/DisablerClaims.h"

#include "System/RuntimeFolders.h"

#include <set>

namespace Quorix {

// usable_ is settled once here: an empty lock-folder path makes every later claim a no-op.
DisablerClaims::DisablerClaims(unsigned userId)
    : userId_(userId), usable_(!RuntimeFolders::userFolder(userId, "lock", true).empty()) {}

bool DisablerClaims::claim(const std::string& name) {
    // A Monopoly that fails to lock is dropped at once; only successful locks are kept in held_.
    auto lock = std::make_unique<Monopoly>(name, userId_);
    if (!lock->lock())
        return false;
    held_.push_back(std::move(lock));
    return true;
}

std::optional<int> DisablerClaims::claimProcesses(const std::vector<ProcessEntry>& processes) {
    if (!usable_)
        return std::nullopt;
    // A lock file is taken once: a pid listed twice would find its own claim.
    std::set<int> pids;
    for (const ProcessEntry& process : processes)
        pids.insert(process.pid);
    // Claiming stops at the first pid that another Disabler holds; the locks taken before it stay
    // held.
    for (const int pid : pids)
        if (!claim("Disabler_process_" + std::to_string(pid)))
            return pid;
    return std::nullopt;
}

int DisablerClaims::claimWindowPlace() {
    if (!usable_)
        return 0;
    // Places are tried in order, so with places 0 and 1 held elsewhere this takes and returns 2.
    for (int place = 0; place < windowPlaces; ++place)
        if (claim("Disabler_window_" + std::to_string(place)))
            return place;
    return 0;
}

} // namespace Quorix
