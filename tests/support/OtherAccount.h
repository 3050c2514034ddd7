#pragma once

#include <csignal>
#include <functional>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace QuorixTest {

// The account a hostile local user is played by.
constexpr unsigned nobodyId = 65534;

// In a child: takes the account's user and group ids for good.
inline bool becomeAccount(unsigned accountId) {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(accountId, accountId, accountId) == 0 &&
           ::setresuid(accountId, accountId, accountId) == 0;
}

// Runs the action in a child that has dropped to the account (it needs no entry in the account
// database), and gives the child's exit code: the action's result, 125 when the account could
// not be taken, 124 after 10 seconds.
inline int runAs(unsigned accountId, const std::function<int()>& action) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(10);
        if (!becomeAccount(accountId))
            ::_exit(125);
        ::_exit(action());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFSIGNALED(status))
        return WTERMSIG(status) == SIGALRM ? 124 : 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

inline int runAsNobody(const std::function<int()>& action) {
    return runAs(nobodyId, action);
}

// A child of the account that sets something up (plants a file, holds a lock, listens on a
// socket) and keeps it, with every descriptor it opened, until the object ends or 10 seconds
// have passed.
class AccountAtWork {
public:
    AccountAtWork(unsigned accountId, const std::function<int()>& setUp) {
        int results[2];
        int release[2];
        if (::pipe(results) != 0)
            return;
        if (::pipe(release) != 0) {
            ::close(results[0]);
            ::close(results[1]);
            return;
        }
        child_ = ::fork();
        if (child_ == 0) {
            ::alarm(10);
            ::close(results[0]);
            ::close(release[1]);
            const unsigned char outcome =
                becomeAccount(accountId) ? static_cast<unsigned char>(setUp()) : 125;
            char ignored;
            if (::write(results[1], &outcome, 1) == 1 && ::read(release[0], &ignored, 1) < 0)
                ::_exit(1);
            ::_exit(0);
        }
        ::close(results[1]);
        ::close(release[0]);
        results_ = results[0];
        release_ = release[1];
    }
    ~AccountAtWork() {
        ::close(release_);
        ::close(results_);
        if (child_ > 0)
            ::waitpid(child_, nullptr, 0);
    }
    AccountAtWork(const AccountAtWork&) = delete;
    AccountAtWork& operator=(const AccountAtWork&) = delete;

    // The set-up's result (125 when the account could not be taken), or 124 when none came
    // within 5 seconds.
    int result() {
        pollfd waiting{results_, POLLIN, 0};
        unsigned char outcome = 124;
        if (::poll(&waiting, 1, 5000) != 1 || ::read(results_, &outcome, 1) != 1)
            return 124;
        return outcome;
    }

private:
    pid_t child_ = -1;
    int results_ = -1;
    int release_ = -1;
};

} // namespace QuorixTest
