// The licence server under attack by workstations on its client list: 100 connections that send
// a byte and then nothing (re-opened as soon as the server closes one), and 30 standby jobs that
// wait out ten minutes. Meanwhile a Disabler on 127.0.0.1 hands over immediate jobs one by one,
// for eight seconds. Aims: each acknowledged within 1 s and run within 2 s, median and worst of
// 20. The server runs in this process, so that each loopback address can play a workstation of
// its own (the server counts them all as this host).
#include "HostNames.h"
#include "LicenseServer.h"
#include "NetworkNames.h"
#include "disabler/LicenseServerClient.h"
#include "support/LoopbackConnection.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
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

// Integer division groups consecutive indices, so indices 4 to 7 all come from 127.0.1.11.
std::string idleAddress(int index) {
    return "127.0.1." + std::to_string(10 + index / connectionsPerAddress);
}

std::string standbyAddress(int index) {
    return "127.0.2." + std::to_string(10 + index / jobsPerAddress);
}

int connectFrom(const std::string& source, int port) {
    return QuorixTest::connectFromLoopback(source, server, port, 10);
}

// One standby job from a hostile peer, about its own host; true when acknowledged.
bool standbyJob(const std::string& source, int port, const std::string& text) {
    const int fd = connectFrom(source, port);
    if (fd < 0)
        return false;
    // Only the lowest of the four length bytes is set, so a 70-byte text goes out as 00 00 00 46.
    // Texts must stay under 256 bytes.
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

// A missing file counts as zero lines.
std::size_t lineCount(const std::string& path) {
    std::ifstream file(path);
    std::size_t lines = 0;
    for (std::string line; std::getline(file, line);)
        ++lines;
    return lines;
}

// The constructor stops at the first failure and leaves the reason in problem_. Benchmarks check
// that reason before using anything else. The destructor tears down in the reverse order.
class Attack {
public:
    Attack() {
        const auto folder = std::filesystem::temp_directory_path() / "quorix-licence-bench-XXXXXX";
        std::string pattern = folder.string();
        // mkdtemp replaces the XXXXXX in the buffer itself, which is why a mutable copy of the
        // path is passed.
        dir_ = ::mkdtemp(pattern.data());
        tool_ = dir_ + "/lmremove";
        record_ = dir_ + "/record";
        {
            std::ofstream script(tool_);
            // The script appends its arguments as one line to record_, so every job that runs adds
            // exactly one line.
            script << "#!/bin/sh\necho \"$*\" >> '" << record_ << "'\n";
        }
        std::filesystem::permissions(tool_, std::filesystem::perms::owner_all);
        Quorix::AllowList allowList;
        std::string error;
        if (!allowList.parse("client 127.0.0.0/8\n" + tool_ +
                                 " -c <licence> <feature> <user> <host> <display>\n",
                             error)) {
            problem_ = error;
            return;
        }
        Quorix::LicenseServerOptions options;
        options.address = server;
        options.clientOf = [](const std::string& address) { return address; };
        log_.open(dir_ + "/server.log");
        // The log callback takes logMutex_ because the server writes from the serving thread.
        server_ = std::make_unique<Quorix::LicenseServer>(std::move(allowList), options,
                                                          [this](const std::string& line) {
                                                              std::lock_guard lock(logMutex_);
                                                              log_ << line << '\n';
                                                          });
        if (!server_->listen(error)) {
            problem_ = "the server did not start: " + error;
            return;
        }
        port_ = server_->port();
        // The server loop runs on its own thread until stopServer_ is set.
        serving_ = std::thread([this] { server_->run([this] { return stopServer_.load(); }); });
        for (int index = 0; index < delayedJobs; ++index) {
            const std::string source = standbyAddress(index);
            // Each standby text starts with "sleep 600;", so the job holds on for ten minutes
            // before calling the script.
            const std::string text = "sleep 600;" + tool_ + " -c lic standby" +
                                     std::to_string(index) + " bob " + ownHost(source) + " :0";
            if (!standbyJob(source, port_, text)) {
                problem_ = "a standby job was refused";
                return;
            }
        }
        // -1 marks a slot as unconnected, so the first keepIdle opens all 100.
        idle_.assign(idleConnections, -1);
        keepIdle();
        // Refreshes the idle connections every 20 ms until stopping_ is set.
        hostile_ = std::thread([this] {
            while (!stopping_) {
                keepIdle();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~Attack() {
        // The refresher stops first so it cannot open new sockets while the slots are being
        // closed. The server stops next, and it is destroyed before its folder is removed.
        stopping_ = true;
        if (hostile_.joinable())
            hostile_.join();
        for (const int fd : idle_)
            if (fd >= 0)
                ::close(fd);
        stopServer_ = true;
        if (serving_.joinable())
            serving_.join();
        server_.reset();
        std::filesystem::remove_all(dir_);
    }

    const std::string& problem() const { return problem_; }
    int port() const { return port_; }
    const std::string& tool() const { return tool_; }
    const std::string& record() const { return record_; }
    int openIdle() const { return openIdle_; }

private:
    // The host the server takes the peer for.
    static std::string ownHost(const std::string& address) {
        // Falls back to the address itself when reverse lookup gives no name.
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
            // A socket whose single byte fails to send stays in its slot but is not counted as
            // open.
            if (fd >= 0 && ::send(fd, "C", 1, MSG_NOSIGNAL) == 1)
                ++open;
        }
        openIdle_ = open;
    }

    std::string dir_;
    std::string tool_;
    std::string record_;
    int port_ = 0;
    std::mutex logMutex_;
    std::ofstream log_;
    std::unique_ptr<Quorix::LicenseServer> server_;
    std::thread serving_;
    std::atomic<bool> stopServer_ = false;
    std::string problem_;
    std::vector<int> idle_;
    std::thread hostile_;
    std::atomic<bool> stopping_ = false;
    std::atomic<int> openIdle_ = 0;
};

// Set by main only while the benchmarks run.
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
    // Records the lowest number of open idle connections seen at the start of any iteration.
    int idleSeen = idleConnections;
    int job = 0;
    for (auto _ : state) {
        idleSeen = std::min(idleSeen, attack->openIdle());
        const std::size_t before = lineCount(attack->record());
        const Quorix::LicenseJob removal{
            attack->tool(), "-c lic now" + std::to_string(job++) + " alice " + ownHost + " :0", 0};
        // The clock starts before the client is built, so the connection time counts toward the
        // acknowledgement time.
        const auto start = Clock::now();
        std::string error;
        if (!Quorix::LicenseServerClient(server, attack->port(), {}, 10000).send(removal, error)) {
            state.SkipWithError(("the job was refused: " + error).c_str());
            return;
        }
        const auto acknowledgedAt = Clock::now();
        // Polls every 2 ms for a new record line and gives up after 10 s. A job that never ran
        // therefore shows up as a run time of about 10 s.
        while (lineCount(attack->record()) <= before &&
               Clock::now() - start < std::chrono::seconds(10))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        acknowledged.push_back(milliseconds(acknowledgedAt - start));
        ran.push_back(milliseconds(Clock::now() - start));
        // Only the time to the acknowledgement is reported as the iteration time.
        state.SetIterationTime(std::chrono::duration<double>(acknowledgedAt - start).count());
        // Spread over more than the server's 5-second request limit, so that the idle
        // connections are closed and re-opened meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    std::sort(acknowledged.begin(), acknowledged.end());
    std::sort(ran.begin(), ran.end());
    // With 20 samples, size / 2 picks index 10, the upper of the two middle values.
    state.counters["ack_median_ms"] = acknowledged[acknowledged.size() / 2];
    state.counters["ack_worst_ms"] = acknowledged.back();
    state.counters["run_median_ms"] = ran[ran.size() / 2];
    state.counters["run_worst_ms"] = ran.back();
    state.counters["idle_open_min"] = idleSeen;
    state.SetLabel("targets: acknowledged within 1000 ms, run within 2000 ms");
}

// UseManualTime makes the reported time come from SetIterationTime, over exactly 20 iterations.
BENCHMARK(immediateJobUnderAttack)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    {
        // The attack is set up before any benchmark runs and is torn down before Shutdown.
        Attack running;
        attack = &running;
        benchmark::RunSpecifiedBenchmarks();
        attack = nullptr;
    }
    benchmark::Shutdown();
    return 0;
}
