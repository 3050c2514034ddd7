#pragma once

#include <csignal>
#include <functional>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace QuorixTest {

// The account a hostile local user is played by.
constexpr unsigned nobodyId = 65534;

// Runs the action in a child that has dropped to the account nobody, and gives the child's exit
// code: the action's result, 125 when the account could not be taken, 124 after 10 seconds.
inline int runAsNobody(const std::function<int()>& action) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(10);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nobodyId, nobodyId, nobodyId) != 0 ||
            ::setresuid(nobodyId, nobodyId, nobodyId) != 0)
            ::_exit(125);
        ::_exit(action());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFSIGNALED(status))
        return WTERMSIG(status) == SIGALRM ? 124 : 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

} // namespace QuorixTest
