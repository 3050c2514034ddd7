// Enumerating every process with full information against a bare loop that makes only the
// system calls that the information needs (image name, token user, times), on Windows. Google
// Benchmark is not built for Windows here, so this program times both loops itself: the median
// wall time of many rounds, per process. Started with --sleep it is one of the processes that
// it starts to give the list a realistic length.
#include "Logger/LogSettings.h"
#include "Process/Process.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int extraProcesses = 60;
constexpr int rounds = 21;

void bareReading(const std::set<int>& ids) {
    for (const int pid : ids) {
        const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                                             static_cast<DWORD>(pid));
        if (!process)
            continue;
        char path[MAX_PATH];
        DWORD size = sizeof path;
        ::QueryFullProcessImageNameA(process, 0, path, &size);
        HANDLE token = nullptr;
        if (::OpenProcessToken(process, TOKEN_QUERY, &token)) {
            char user[256];
            DWORD length = 0;
            ::GetTokenInformation(token, TokenUser, user, sizeof user, &length);
            ::CloseHandle(token);
        }
        FILETIME created, ended, kernel, userTime;
        ::GetProcessTimes(process, &created, &ended, &kernel, &userTime);
        ::CloseHandle(process);
    }
}

volatile std::size_t namesLength = 0;

void fullEnumeration(const std::set<int>& ids) {
    for (const int pid : ids) {
        const Quorix::Process process(pid, std::nullopt, Quorix::Process::COLLECT);
        namesLength = namesLength + process.executable().size();
    }
}

// The median time of one round, in microseconds per process.
double medianPerProcess(const std::function<void(const std::set<int>&)>& round) {
    std::vector<double> perProcess;
    for (int i = 0; i < rounds; ++i) {
        const auto ids = Quorix::listProcessIds();
        const auto start = Clock::now();
        round(ids);
        const std::chrono::duration<double, std::micro> spent = Clock::now() - start;
        perProcess.push_back(spent.count() /
                             static_cast<double>(std::max<std::size_t>(ids.size(), 1)));
    }
    std::nth_element(perProcess.begin(), perProcess.begin() + rounds / 2, perProcess.end());
    return perProcess[rounds / 2];
}

std::vector<PROCESS_INFORMATION> startSleepers() {
    char self[MAX_PATH] = {};
    ::GetModuleFileNameA(nullptr, self, sizeof self);
    std::vector<PROCESS_INFORMATION> started;
    for (int i = 0; i < extraProcesses; ++i) {
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        std::string line = "\"" + std::string(self) + "\" --sleep";
        if (::CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                             nullptr, nullptr, &startup, &process))
            started.push_back(process);
    }
    return started;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && !std::strcmp(argv[1], "--sleep")) {
        ::Sleep(120000);
        return 0;
    }
    const auto sleepers = startSleepers();
    ::Sleep(1000);
    Quorix::initProcessModule(Quorix::CountedHandle<Quorix::LoggerUnit>());
    const std::size_t processes = Quorix::listProcessIds().size();
    const double bare = medianPerProcess(bareReading);
    const double full = medianPerProcess(fullEnumeration);
    for (const auto& sleeper : sleepers) {
        ::TerminateProcess(sleeper.hProcess, 0);
        ::CloseHandle(sleeper.hThread);
        ::CloseHandle(sleeper.hProcess);
    }
    std::printf("%zu processes, median of %d rounds: bareReading %.1f us per process, "
                "fullEnumeration %.1f us per process, ratio %.2f (no target on this system)\n",
                processes, rounds, bare, full, full / bare);
    return 0;
}
