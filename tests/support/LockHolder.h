/*
 * Forks a child that takes the "Torvane" Monopoly lock and reports the outcome as one byte through
 * a pipe. The constructor blocks until that byte arrives and expects 'y'. The child then pauses
 * for good, keeping the lock until the destructor kills and reaps it.
 */
#pragma once

#include "System/Monopoly.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace QuorixTest {

// Another process that holds the monitor's single-instance lock while the object lives.
class LockHolder {
public:
    LockHolder() {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            Quorix::Monopoly guard("Torvane");
            const char held = guard.lock() ? 'y' : 'n';
            (void)!::write(ready[1], &held, 1);
            // The loop never returns, so guard is never destroyed and the lock stays held until
            // the kill.
            for (;;)
                ::pause();
        }
        char held = 0;
        EXPECT_EQ(::read(ready[0], &held, 1), 1);
        EXPECT_EQ(held, 'y');
        ::close(ready[0]);
        ::close(ready[1]);
    }
    ~LockHolder() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

} // namespace QuorixTest
