// standin-agents: a user's activity recorder and host agent in one program, for the demo.
// The recorder reports every registered process as idle; the host agent writes the programs
// it is asked to start into a file instead of starting them.
#include "System/InventoryOps.h"
#include "Time/DateTime.h"

#include "StandInHostAgent.h"
#include "StandInRecorder.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

namespace {

volatile std::sig_atomic_t stopRequested = 0;

extern "C" void requestStop(int) {
    stopRequested = 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2 || !std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "--help")) {
        std::puts(
            "Usage: standin-agents LAUNCH-LOG\n"
            "Stands in for this user's activity recorder (every process idle) and host agent\n"
            "(the launch requests are appended to LAUNCH-LOG) until SIGTERM or SIGINT.");
        return argc == 2 ? 0 : 2;
    }
    std::signal(SIGTERM, requestStop);
    std::signal(SIGINT, requestStop);
    const std::string user = Quorix::InventoryOps::getUserName();
    QuorixTest::StandInRecorder recorder(
        user, [](int) { return std::to_string(Quorix::DateTime().seconds()) + ",0,0"; });
    QuorixTest::StandInHostAgent agent(user);
    std::size_t written = 0;
    while (!stopRequested) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto messages = agent.messages();
        std::ofstream log(argv[1], std::ios::app);
        for (; written < messages.size(); ++written)
            log << messages[written][0] << " " << messages[written][1] << " "
                << messages[written][2] << "\n";
    }
    return 0;
}
