/*
 * Implements both kinds of Monopoly: a named one hands each attempt to NamedMutex and keeps the
 * handle, an unnamed one wraps a recursive mutex and tracks owner and depth. named_, set only by
 * setName, picks the path in every call; aborting_, raised by reset and the destructor, makes
 * tryLock loops give up.
 */
#include "System/Monopoly.h"

#include <algorithm>
#include <chrono>

namespace Quorix {

namespace {

void pause(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

} // namespace

Monopoly::Monopoly() = default;

Monopoly::Monopoly(const std::string& name) {
    setName(name);
}

Monopoly::Monopoly(const std::string& name, unsigned userId) : userId_(userId) {
    setName(name);
}

// An unnamed lock is marked torn down and given 10 ms, two of tryLock's 5 ms pauses, for retrying
// callers to see the flag.
Monopoly::~Monopoly() {
    if (named_) {
        unlockNamed();
        return;
    }
    aborting_ = true;
    pause(10);
}

bool Monopoly::setName(const std::string& name) {
    if (handle_ != NamedMutex::none)
        return false;
    name_ = name;
    std::replace(name_.begin(), name_.end(), '/', '_');
    std::replace(name_.begin(), name_.end(), '\\', '_');
    named_ = true;
    locked_ = false;
    return true;
}

bool Monopoly::lock() {
    if (named_)
        return lockNamed();
    section_.lock();
    noteEntered();
    return true;
}

bool Monopoly::lockNamed() {
    // A held named lock returns true at once, so a second lock() makes no new attempt.
    if (locked_)
        return true;
    if (name_.empty() || handle_ != NamedMutex::none)
        return false;
    handle_ = NamedMutex::tryAcquire(name_, userId_);
    locked_ = handle_ != NamedMutex::none;
    return locked_;
}

void Monopoly::noteEntered() {
    locked_ = true;
    ++count_;
    owner_ = std::this_thread::get_id();
}

bool Monopoly::tryLock() {
    if (named_)
        return false;
    for (;;) {
        bool tornDown = false;
        if (tryLockOnce(tornDown))
            return true;
        if (tornDown)
            return false;
        pause(5);
    }
}

bool Monopoly::tryLockOnce(bool& tornDown) {
    tornDown = false;
    if (named_)
        return false;
    if (aborting_) {
        tornDown = true;
        return false;
    }
    if (!section_.try_lock())
        return false;
    noteEntered();
    return true;
}

bool Monopoly::unlock() {
    if (!locked_)
        return true;
    if (named_)
        return unlockNamed();
    if (owner_.load() != std::this_thread::get_id())
        return false; // only the owner may leave the section
    // The mutex is unlocked once per lock, but only the last unlock clears locked_ and the owner:
    // after two locks the first unlock leaves the section owned.
    if (--count_ == 0) {
        locked_ = false;
        owner_ = std::thread::id{};
    }
    section_.unlock();
    return true;
}

bool Monopoly::unlockNamed() {
    if (handle_ == NamedMutex::none)
        return true;
    if (!NamedMutex::release(handle_))
        return false;
    handle_ = NamedMutex::none;
    locked_ = false;
    return true;
}

bool Monopoly::unlockAndRemove() {
    if (!named_ || handle_ == NamedMutex::none)
        return false;
    const bool released = NamedMutex::releaseAndRemove(handle_, name_, userId_);
    // The handle is forgotten whatever the result, so a later unlock does not release it again.
    handle_ = NamedMutex::none;
    locked_ = false;
    return released;
}

void Monopoly::reset() {
    if (named_)
        return;
    // Callers of tryLock that retry within these 20 ms return false; later ones lock as usual.
    aborting_ = true;
    pause(20);
    aborting_ = false;
}

} // namespace Quorix
