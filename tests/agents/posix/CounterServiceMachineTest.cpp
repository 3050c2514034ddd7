// The counter service on this machine's real processes.
#include "CounterService.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

using namespace Quorix;

namespace {

std::string cpuRequest(const std::string& instance) {
    return "command\x1E\\\\host\\Process(" + instance + ")\\% Processor Time\x1E";
}

TEST(CounterServiceOnThisMachine, RunningEndedAndMisnamedProcesses) {
    auto service = CounterService::forThisMachine();
    const std::string self = std::to_string(::getpid());
    EXPECT_EQ(service.answer(cpuRequest("AgentTests:" + self)), "ADDED");
    EXPECT_EQ(service.answer(cpuRequest("explorer:" + self)), "ERR");
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ASSERT_GT(child, 0);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(service.answer(cpuRequest("AgentTests:" + std::to_string(child))), "TERM");
}

} // namespace
