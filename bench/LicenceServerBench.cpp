// The real quorix-licence-server under attack by peers on its client list: 100 connections that
// send a byte and then nothing (re-opened as soon as the server closes one), and 30 standby jobs
// that wait out ten minutes. Meanwhile a Disabler on 127.0.0.1 hands over immediate jobs one by
// one, for eight seconds. Aims: each acknowledged within 1 s and run within 2 s, median and worst
// of 20.
#include "HostNames.h"
#include "NetworkNames.h"
#include "disabler/LicenseServerClient.h"
#include "e2e/ProgramRunner.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int idleConnections = 100;
constexpr int connectionsPerAddress = 4;
constexpr int delayedJobs = 30;
constexpr int jobsPerAddress = 4;
const std::string server = "127.0.0.1";

std::string idleAddress(int index) {
    return "127.0.1." + std::to_string(10 + index / connectionsPerAddress);
}

std::string standbyAddress(int index) {
    return "127.0.2." + std::to_string(10 + index / jobsPerAddress);
}

// A blocking connection from the given loopback address; -1 when it cannot be made.
int connectFrom(const std::string& source, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, server.c_str(), &to.sin_addr);
    const timeval bound{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One standby job from a hostile peer, about its own host; true when acknowledged.
bool standbyJob(const std::string& source, int port, const std::string& text) {
    const int fd = connectFrom(source, port);
    if (fd < 0)
        return false;
    std::string length(4, '\0');
    length[3] = static_cast<char>(text.size());
    char reply[13];
    const bool acknowledged = ::send(fd, "CMD_LM_RM_REQ", 13, MSG_NOSIGNAL) == 13 &&
                              ::recv(fd, reply, 13, MSG_WAITALL) == 13 &&
                              ::send(fd, (length + text).data(), text.size() + 4, MSG_NOSIGNAL) ==
                                  static_cast<ssize_t>(text.size() + 4) &&
                              ::recv(fd, reply, 13, MSG_WAITALL) == 13 &&
                              std::string(reply, 13) == "CMD_LM_RM_ACK";
    ::close(fd);
    return acknowledged;
}

std::size_t lineCount(const std::string& path) {
    std::ifstream file(path);
    std::size_t lines = 0;
    for (std::string line; std::getline(file, line);)
        ++lines;
    return lines;
}

class Attack {
public:
    Attack() {
        const auto folder = std::filesystem::temp_directory_path() / "quorix-licence-bench-XXXXXX";
        std::string pattern = folder.string();
        dir_ = ::mkdtemp(pattern.data());
        tool_ = dir_ + "/lmremove";
        record_ = dir_ + "/record";
        {
            std::ofstream script(tool_);
            script << "#!/bin/sh\necho \"$*\" >> '" << record_ << "'\n";
        }
        std::filesystem::permissions(tool_, std::filesystem::perms::owner_all);
        {
            std::ofstream allow(dir_ + "/allow");
            allow << "client 127.0.0.0/8\n"
                  << tool_ << " -c <licence> <feature> <user> <host> <display>\n";
        }
        port_ = freePort();
        pid_ = QuorixTest::startProgram(
            LICENCE_SERVER_BINARY,
            {"--port", std::to_string(port_), "--listen", server, "--allow", dir_ + "/allow"},
            dir_ + "/server.log");
        if (!awaitListening()) {
            problem_ = "the server did not start";
            return;
        }
        for (int index = 0; index < delayedJobs; ++index) {
            const std::string source = standbyAddress(index);
            const std::string text = "sleep 600;" + tool_ + " -c lic standby" +
                                     std::to_string(index) + " bob " + ownHost(source) + " :0";
            if (!standbyJob(source, port_, text)) {
                problem_ = "a standby job was refused";
                return;
            }
        }
        idle_.assign(idleConnections, -1);
        keepIdle();
        hostile_ = std::thread([this] {
            while (!stopping_) {
                keepIdle();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~Attack() {
        stopping_ = true;
        if (hostile_.joinable())
            hostile_.join();
        for (const int fd : idle_)
            if (fd >= 0)
                ::close(fd);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            QuorixTest::waitForProgram(pid_, dir_ + "/server.log");
        }
        std::filesystem::remove_all(dir_);
    }

    const std::string& problem() const { return problem_; }
    int port() const { return port_; }
    const std::string& tool() const { return tool_; }
    const std::string& record() const { return record_; }
    int openIdle() const { return openIdle_; }

private:
    static int freePort() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, server.c_str(), &address.sin_addr);
        socklen_t length = sizeof address;
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        ::close(fd);
        return ntohs(address.sin_port);
    }

    bool awaitListening() const {
        for (int tries = 0; tries < 100; ++tries) {
            std::ifstream log(dir_ + "/server.log");
            const std::string text((std::istreambuf_iterator<char>(log)), {});
            if (text.find("listening on port") != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // The host the server takes the peer for.
    static std::string ownHost(const std::string& address) {
        const std::string name = Quorix::NetworkNames::reverseName(address);
        return Quorix::HostNames::shortForm(name.empty() ? address : name);
    }

    // Re-opens every idle connection the server has closed, and has each send one byte.
    void keepIdle() {
        int open = 0;
        for (int index = 0; index < idleConnections; ++index) {
            int& fd = idle_[static_cast<std::size_t>(index)];
            if (fd >= 0) {
                pollfd state{fd, POLLIN, 0};
                if (::poll(&state, 1, 0) == 0) {
                    ++open;
                    continue;
                }
                ::close(fd);
            }
            fd = connectFrom(idleAddress(index), port_);
            if (fd >= 0 && ::send(fd, "C", 1, MSG_NOSIGNAL) == 1)
                ++open;
        }
        openIdle_ = open;
    }

    std::string dir_;
    std::string tool_;
    std::string record_;
    int port_ = 0;
    int pid_ = 0;
    std::string problem_;
    std::vector<int> idle_;
    std::thread hostile_;
    std::atomic<bool> stopping_ = false;
    std::atomic<int> openIdle_ = 0;
};

Attack* attack = nullptr;

double milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// The time shown is from the connection to the acknowledgement.
void immediateJobUnderAttack(benchmark::State& state) {
    if (!attack->problem().empty()) {
        state.SkipWithError(attack->problem().c_str());
        return;
    }
    const std::string ownHost = Quorix::HostNames::shortForm([] {
        const std::string name = Quorix::NetworkNames::reverseName(server);
        return name.empty() ? server : name;
    }());
    std::vector<double> acknowledged;
    std::vector<double> ran;
    int idleSeen = idleConnections;
    int job = 0;
    for (auto _ : state) {
        idleSeen = std::min(idleSeen, attack->openIdle());
        const std::size_t before = lineCount(attack->record());
        const Quorix::LicenseJob removal{
            attack->tool(), "-c lic now" + std::to_string(job++) + " alice " + ownHost + " :0", 0};
        const auto start = Clock::now();
        std::string error;
        if (!Quorix::LicenseServerClient(server, attack->port(), {}, 10000).send(removal, error)) {
            state.SkipWithError(("the job was refused: " + error).c_str());
            return;
        }
        const auto acknowledgedAt = Clock::now();
        while (lineCount(attack->record()) <= before &&
               Clock::now() - start < std::chrono::seconds(10))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        acknowledged.push_back(milliseconds(acknowledgedAt - start));
        ran.push_back(milliseconds(Clock::now() - start));
        state.SetIterationTime(std::chrono::duration<double>(acknowledgedAt - start).count());
        // Spread over more than the server's 5-second request limit, so that the idle
        // connections are closed and re-opened meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    std::sort(acknowledged.begin(), acknowledged.end());
    std::sort(ran.begin(), ran.end());
    state.counters["ack_median_ms"] = acknowledged[acknowledged.size() / 2];
    state.counters["ack_worst_ms"] = acknowledged.back();
    state.counters["run_median_ms"] = ran[ran.size() / 2];
    state.counters["run_worst_ms"] = ran.back();
    state.counters["idle_open_min"] = idleSeen;
    state.SetLabel("targets: acknowledged within 1000 ms, run within 2000 ms");
}

BENCHMARK(immediateJobUnderAttack)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    {
        Attack running;
        attack = &running;
        benchmark::RunSpecifiedBenchmarks();
        attack = nullptr;
    }
    benchmark::Shutdown();
    return 0;
}
