// perfctrd: the CPU and I/O counter service that the monitor asks over the pipe "perfctr".
// Run as root (LocalSystem on Windows), so that it can read every process's figures.
#include "CounterService.h"
#include "ProcessCounters.h"

#include "IPC/NamedPipe.h"
#include "System/ServiceHost.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

std::atomic<bool> stopRequested{false};

void requestStop() {
    stopRequested = true;
}

constexpr std::size_t maximumRequest = 4096;
constexpr int requestTimeoutMilliseconds = 2000;

// A request is complete with its second record separator.
bool complete(const std::string& request) {
    const auto first = request.find('\x1E');
    return first != std::string::npos && request.find('\x1E', first + 1) != std::string::npos;
}

// One connection at a time: a client gets the request's time in all, however it dribbles.
void serve(Quorix::CounterService& service, Quorix::PipeConnection& connection) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(requestTimeoutMilliseconds);
    std::string request, block;
    int error = 0;
    const auto millisecondsLeft = [&] {
        return static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    };
    while (!complete(request) && request.size() < maximumRequest && !stopRequested &&
           millisecondsLeft() > 0 && connection.read(block, 1024, millisecondsLeft(), error) &&
           !block.empty())
        request += block;
    const std::string reply = complete(request) ? service.answer(request) : "ERR";
    connection.write(reply, error);
}

int serveUntilStopped() {
    Quorix::PipeListener listener("perfctr");
    if (!listener.ready()) {
        std::fprintf(stderr, "perfctrd: cannot listen on the pipe perfctr: %s\n",
                     listener.error().c_str());
        return 1;
    }
    auto service = Quorix::CounterService::forThisMachine();
    while (!stopRequested) {
        if (auto connection = listener.accept(500))
            serve(service, *connection);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && (!std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "--help"))) {
        std::fputs(Quorix::ProcessCounters::usage, stdout);
        return 0;
    }
    if (argc > 1) {
        std::fprintf(stderr, "perfctrd: unknown option %s\nUsage: perfctrd\n", argv[1]);
        return 2;
    }
    return Quorix::ServiceHost::run("perfctrd", serveUntilStopped, requestStop);
}
