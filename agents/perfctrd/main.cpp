// perfctrd: the CPU and I/O counter service that the monitor asks over the pipe "perfctr".
// Run as root, so that it can read every process's figures.
#include "CounterService.h"

#include "IPC/NamedPipe.h"

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

volatile std::sig_atomic_t stopRequested = 0;

extern "C" void requestStop(int) {
    stopRequested = 1;
}

const char* const usage =
    "Usage: perfctrd\n"
    "Answers the Torvane monitor's CPU and I/O counter requests on the socket\n"
    "$QUORIX_RUNTIME_DIR/pipe/perfctr (default /run/quorix/pipe/perfctr, mode 0600) until it\n"
    "is stopped with SIGTERM or SIGINT. Run it as root, so that it can read every process.\n"
    "  -h, --help  this text\n"
    "Exit codes: 0 stopped by a signal, 1 the socket cannot be made, 2 a wrong command line.\n"
    "Files: reads /proc/<pid>/stat and /proc/<pid>/io of the processes asked about.\n";

constexpr std::size_t maximumRequest = 4096;
constexpr int requestTimeoutMilliseconds = 2000;

// A request is complete with its second record separator.
bool complete(const std::string& request) {
    const auto first = request.find('\x1E');
    return first != std::string::npos && request.find('\x1E', first + 1) != std::string::npos;
}

void serve(Quorix::CounterService& service, Quorix::PipeConnection& connection) {
    std::string request, block;
    int error = 0;
    while (!complete(request) && request.size() < maximumRequest &&
           connection.read(block, 1024, requestTimeoutMilliseconds, error) && !block.empty())
        request += block;
    const std::string reply = complete(request) ? service.answer(request) : "ERR";
    connection.write(reply, error);
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && (!std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "--help"))) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (argc > 1) {
        std::fprintf(stderr, "perfctrd: unknown option %s\nUsage: perfctrd\n", argv[1]);
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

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
