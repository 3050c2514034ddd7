#pragma once

#include "System/NamedMutex.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace Quorix {

// The system's one lock type. Named: a machine-wide lock taken in one attempt, never waiting
// (callers retry in their own loops). Unnamed: an in-process lock the owning thread may take
// again, free once every lock has been matched by an unlock.
class Monopoly {
public:
    Monopoly();
    explicit Monopoly(const std::string& name);
    // A name shared with the agents of one account: it lives in that account's lock folder.
    Monopoly(const std::string& name, unsigned userId);
    ~Monopoly();
    Monopoly(const Monopoly&) = delete;
    Monopoly& operator=(const Monopoly&) = delete;

    // Refused while a named lock is held. The name is stored with '/' and '\' made '_'.
    bool setName(const std::string& name);

    bool lock();
    // Unnamed only: retries every 5 ms; false at once for a named lock or one being torn down.
    bool tryLock();
    // Unnamed only: one attempt; sets tornDown and fails when the lock is being torn down.
    bool tryLockOnce(bool& tornDown);
    bool unlock();
    // Named only: removes the lock's file before leaving, for names used once (a data file's).
    bool unlockAndRemove();
    // Unnamed only: marks the lock as being torn down for 20 ms, which sends waiting tryLock
    // callers away.
    void reset();

    bool isTornDown() const { return aborting_; }
    bool isLocked() const { return locked_; }
    int lockCount() const { return count_; }
    std::thread::id ownerThread() const { return owner_; }
    const std::string& name() const { return name_; }

private:
    bool lockNamed();
    bool unlockNamed();
    void noteEntered();

    std::recursive_mutex section_;
    NamedMutex::Handle handle_ = NamedMutex::none;
    bool named_ = false;
    std::atomic<bool> locked_{false};
    std::string name_;
    std::optional<unsigned> userId_;
    std::atomic<bool> aborting_{false};
    std::atomic<int> count_{0};
    std::atomic<std::thread::id> owner_{};
};

} // namespace Quorix
