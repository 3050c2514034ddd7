/*
 * Runs a child program to its end and reports its exit code, wall-clock time and CPU time, with
 * the CPU time taken from the resource usage that wait4 returns for that child, not from this
 * process. ChildCost carries the three results. Its defaults, -1 and zeros, are what comes back
 * when the program cannot be started.
 */
#pragma once

#include "e2e/ProgramRunner.h"

#include <cerrno>
#include <chrono>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

struct ChildCost {
    // Stays -1 when the child did not exit normally, for example when a signal ended it.
    int exitCode = -1;
    double wallSeconds = 0;
    double cpuSeconds = 0;
};

// Joins the seconds and microseconds of a timeval into one value, so {2, 250000} gives 2.25.
inline double secondsOf(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// Runs a program to its end with its output in a file; its own CPU time, not this process's.
inline ChildCost runMeasured(const std::string& program, const std::vector<std::string>& arguments,
                             const std::string& outputFile) {
    ChildCost cost;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = QuorixTest::startProgram(program, arguments, outputFile);
    // A pid of 0 is taken as a failed start, and the untouched defaults are returned.
    if (pid == 0)
        return cost;
    int status = 0;
    rusage usage{};
    // Retries only when a signal interrupts the wait; the usage filled in belongs to the reaped
    // child alone.
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    cost.wallSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // User plus system time of the child, so 1.2 s user and 0.3 s system give 1.5.
    cost.cpuSeconds = secondsOf(usage.ru_utime) + secondsOf(usage.ru_stime);
    cost.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return cost;
}
