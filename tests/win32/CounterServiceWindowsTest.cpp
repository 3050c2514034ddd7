// Tests of the Windows counter service: the readings, and perfctrd.exe over its pipe, in a
// console and as a service of the service control manager.
#include "CounterService.h"
#include "ProcessCounters.h"

#include "IPC/NamedPipe.h"
#include "System/win32/WinSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

using namespace Quorix;

namespace {

using Clock = std::chrono::steady_clock;

bool underWine() {
    return ::GetProcAddress(::GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
}

std::string ownPath() {
    char path[MAX_PATH] = {};
    ::GetModuleFileNameA(nullptr, path, sizeof path);
    return path;
}

// The service beside the tests' folder in the build tree.
std::string serviceProgram() {
    const std::string self = ownPath();
    const std::string tests = self.substr(0, self.find_last_of('\\'));
    return tests.substr(0, tests.find_last_of('\\')) + "\\perfctrd.exe";
}

// The instance name that the monitor gives this process.
std::string ownInstance() {
    std::string file = ownPath().substr(ownPath().find_last_of('\\') + 1);
    return file.substr(0, file.rfind('.')) + ":" + std::to_string(::GetCurrentProcessId());
}

std::string request(const std::string& instance, const char* counter) {
    return std::string("command\x1E\\\\host\\Process(") + instance + ")\\" + counter + "\x1E";
}

// The service's reply, or "no service" when none answered within the time.
std::string ask(const std::string& text) {
    int error = 0;
    auto connection = PipeConnection::connect("perfctr", error, 10000);
    if (!connection)
        return "no service";
    std::string reply;
    if (!connection->write(text, error) || !connection->readToEnd(reply, 1024, error))
        return "no reply";
    return reply;
}

// Asks until the service answers, within the bound.
std::string askOnceUp(const std::string& text) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    std::string reply = ask(text);
    while (reply == "no service" && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        reply = ask(text);
    }
    return reply;
}

// Uses at least the given CPU time, within a bound of wall-clock time.
void burnCpu(std::chrono::milliseconds wanted) {
    ProcessSystem::Handle self = reinterpret_cast<ProcessSystem::Handle>(::GetCurrentProcess());
    const auto start = ProcessCounters::cpuTime(self).value_or(0);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    volatile std::uint64_t sink = 0;
    while (ProcessCounters::cpuTime(self).value_or(0) - start < wanted.count() * 10000 &&
           Clock::now() < deadline)
        for (int i = 0; i < 1000000; ++i)
            sink = sink + static_cast<std::uint64_t>(i);
}

// A pid that no process has any more.
DWORD endedProcessId() {
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    std::string line = "cmd.exe /c exit 0";
    if (!::CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                          nullptr, &startup, &process))
        return 0;
    ::WaitForSingleObject(process.hProcess, 30000);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return process.dwProcessId;
}

// The replies that every running service gives, whichever way it was started.
void expectServiceAnswers() {
    const std::string cpu = request(ownInstance(), "% Processor Time");
    ASSERT_EQ(askOnceUp(cpu), "ADDED");
    burnCpu(std::chrono::milliseconds(200));
    const std::string percent = ask(cpu);
    char* end = nullptr;
    const double value = std::strtod(percent.c_str(), &end);
    EXPECT_TRUE(!percent.empty() && *end == '\0') << percent;
    // Wine keeps the CPU times of the calling process only: another's read as zero.
    if (!underWine()) {
        EXPECT_GT(value, 0.0) << percent;
    }
    EXPECT_EQ(ask(request(ownInstance(), "IO Data Bytes/sec")), "ADDED");
    // Another program under this pid's name is not the instance asked for.
    EXPECT_EQ(
        ask(request("explorer:" + std::to_string(::GetCurrentProcessId()), "% Processor Time")),
        "ERR");
    const DWORD ended = endedProcessId();
    ASSERT_NE(ended, 0u);
    EXPECT_EQ(ask(request("cmd:" + std::to_string(ended), "% Processor Time")), "TERM");
    EXPECT_EQ(ask("command\x1E"), "ERR");
}

TEST(ProcessCountersWindows, CpuTimeAndIoOfARunningProcess) {
    ProcessSystem::Handle handle = ProcessSystem::none;
    std::string executable;
    int error = 0;
    ASSERT_EQ(
        ProcessSystem::open(static_cast<int>(::GetCurrentProcessId()), handle, executable, error),
        ProcessSystem::OpenResult::Opened);
    const auto cpuBefore = ProcessCounters::cpuTime(handle);
    const auto ioBefore = ProcessCounters::ioBytes(handle);
    ASSERT_TRUE(cpuBefore && ioBefore);
    burnCpu(std::chrono::milliseconds(100));
    const std::string file = ownPath() + ".io-test";
    std::ofstream(file, std::ios::binary) << std::string(1 << 20, 'x');
    EXPECT_GE(*ProcessCounters::cpuTime(handle) - *cpuBefore, 100 * 10000);
    const std::int64_t written = *ProcessCounters::ioBytes(handle) - *ioBefore;
    std::remove(file.c_str());
    ProcessSystem::close(handle);
    if (written == 0)
        GTEST_SKIP() << "this system keeps no I/O counters of a process (Wine reports none)";
    EXPECT_GE(written, 1 << 20);
}

TEST(CounterServiceProgram, AnswersInAConsole) {
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    std::string line = "\"" + serviceProgram() + "\"";
    ASSERT_TRUE(::CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                                 nullptr, nullptr, &startup, &process))
        << Win::errorText(::GetLastError());
    expectServiceAnswers();
    ::TerminateProcess(process.hProcess, 9);
    ::WaitForSingleObject(process.hProcess, 30000);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
}

// The service's state once it is no longer pending, within the bound.
DWORD settledState(SC_HANDLE service) {
    SERVICE_STATUS status{};
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (::QueryServiceStatus(service, &status) &&
           (status.dwCurrentState == SERVICE_START_PENDING ||
            status.dwCurrentState == SERVICE_STOP_PENDING) &&
           Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return status.dwCurrentState;
}

// The service installed for a test, and removed with it (also one that an earlier run left).
class InstalledService {
public:
    InstalledService(const char* name, const std::string& binary)
        : manager_(::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)) {
        if (!manager_)
            return;
        remove(::OpenServiceA(manager_, name, SERVICE_ALL_ACCESS));
        service_ =
            ::CreateServiceA(manager_, name, "Torvane counter service (test)", SERVICE_ALL_ACCESS,
                             SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                             binary.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    ~InstalledService() {
        remove(service_);
        if (manager_)
            ::CloseServiceHandle(manager_);
    }

    SC_HANDLE get() const { return service_; }

private:
    static void remove(SC_HANDLE service) {
        if (!service)
            return;
        SERVICE_STATUS status{};
        if (::ControlService(service, SERVICE_CONTROL_STOP, &status))
            settledState(service);
        ::DeleteService(service);
        ::CloseServiceHandle(service);
    }

    SC_HANDLE manager_;
    SC_HANDLE service_ = nullptr;
};

TEST(CounterServiceProgram, RunsAndStopsAsAService) {
    InstalledService installed("quorix-perfctrd-test", "\"" + serviceProgram() + "\"");
    const SC_HANDLE service = installed.get();
    ASSERT_TRUE(service) << Win::errorText(::GetLastError());
    // While the system's own services start (under Wine: with every first program) the
    // database is locked, and a start can time out: try again for a while.
    const auto deadline = Clock::now() + std::chrono::seconds(90);
    bool started = false;
    while (!(started = ::StartServiceA(service, 0, nullptr)) &&
           (::GetLastError() == ERROR_SERVICE_DATABASE_LOCKED ||
            ::GetLastError() == ERROR_SERVICE_REQUEST_TIMEOUT) &&
           Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(started) << Win::errorText(::GetLastError());
    EXPECT_EQ(settledState(service), static_cast<DWORD>(SERVICE_RUNNING));
    expectServiceAnswers();
    SERVICE_STATUS status{};
    EXPECT_TRUE(::ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(settledState(service), static_cast<DWORD>(SERVICE_STOPPED));
    ASSERT_TRUE(::QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
}

} // namespace
