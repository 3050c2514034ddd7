// The counter service on this machine's real processes.
#include "CounterService.h"

#include "support/OtherAccount.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

using namespace Quorix;

namespace {

std::string cpuRequest(const std::string& instance) {
    return "command\x1E\\\\host\\Process(" + instance + ")\\% Processor Time\x1E";
}

// A child that has ended; reaped or left a zombie, it is gone all the same.
pid_t endedChild(bool reap) {
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    if (child > 0) {
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | (reap ? 0 : WNOWAIT));
    }
    return child;
}

TEST(CounterServiceOnThisMachine, RunningEndedAndMisnamedProcesses) {
    auto service = CounterService::forThisMachine();
    const std::string self = std::to_string(::getpid());
    EXPECT_EQ(service.answer(cpuRequest("AgentTests:" + self)), "ADDED");
    EXPECT_EQ(service.answer(cpuRequest("explorer:" + self)), "ERR");
    for (const bool reap : {true, false}) {
        const pid_t child = endedChild(reap);
        ASSERT_GT(child, 0);
        EXPECT_EQ(service.answer(cpuRequest("AgentTests:" + std::to_string(child))), "TERM")
            << (reap ? "reaped" : "zombie");
        if (!reap)
            ::waitpid(child, nullptr, 0);
    }
}

// A process the service may not read is an error, not an ended one.
TEST(CounterServiceOnThisMachine, ProcessOfAnotherAccountIsErr) {
    const std::string rootProcess = "AgentTests:" + std::to_string(::getpid());
    const int exitCode = QuorixTest::runAsNobody([&] {
        auto service = CounterService::forThisMachine();
        const std::string answer = service.answer(cpuRequest(rootProcess));
        return answer == "ERR" ? 0 : answer == "TERM" ? 1 : 2;
    });
    EXPECT_EQ(exitCode, 0);
}

} // namespace
