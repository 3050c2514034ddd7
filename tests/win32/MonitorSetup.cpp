/*
 * Gives the monitor tests Windows helpers for four jobs. They remove the registry key the
 * installation writes, and start programs with quoted command lines, ending them all when the
 * owner is destroyed. They also poll until a named pipe accepts connections, and probe whether a
 * mailslot writer's handle reports an owner. WindowsChildren records each started process's id and
 * handle in start order, and its destructor works through that list.
 */
#include "win32/MonitorSetup.h"

#include <windows.h>

#include <aclapi.h>

namespace QuorixTest {

// RegDeleteTreeA deletes the key together with all its subkeys and values.
void WindowsInstallation::removeRegistryKey() {
    ::RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorix\\Resources");
}

// Each child is terminated with exit code 1, given up to 10 s to end, and its handle closed, in
// start order.
WindowsChildren::~WindowsChildren() {
    for (const auto& [pid, process] : processes_) {
        ::TerminateProcess(process, 1);
        ::WaitForSingleObject(process, 10000);
        ::CloseHandle(process);
    }
}

// Quotes the program and each argument. For example, program C:\a\b.exe with {"300"} becomes
// "C:\a\b.exe" "300". The thread handle is closed at once. Only the process handle is kept, paired
// with its id.
int WindowsChildren::start(const std::string& program, const std::vector<std::string>& arguments) {
    std::string line = "\"" + program + "\"";
    for (const auto& argument : arguments)
        line += " \"" + argument + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    // line.data() is passed because CreateProcessA takes a writable command-line buffer.
    if (!::CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                          nullptr, nullptr, &startup, &started))
        return 0;
    ::CloseHandle(started.hThread);
    processes_.emplace_back(static_cast<int>(started.dwProcessId), started.hProcess);
    return static_cast<int>(started.dwProcessId);
}

bool pipeIsListening(const std::string& name, int boundMilliseconds) {
    const std::string path = "\\\\.\\pipe\\" + name;
    const auto deadline = ::GetTickCount64() + static_cast<ULONGLONG>(boundMilliseconds);
    // Waiting for a pipe that does not exist yet fails at once.
    while (!::WaitNamedPipeA(path.c_str(), 100)) {
        if (::GetTickCount64() >= deadline)
            return false;
        ::Sleep(50);
    }
    return true;
}

bool mailslotsTellTheirOwner() {
    const std::string path =
        "\\\\.\\mailslot\\quorix-owner-probe-" + std::to_string(::GetCurrentProcessId());
    // The probe creates its own mailslot under a name holding the process id, so concurrent runs
    // do not clash.
    const HANDLE slot = ::CreateMailslotA(path.c_str(), 0, 0, nullptr);
    if (slot == INVALID_HANDLE_VALUE)
        return false;
    // READ_CONTROL is requested so that GetSecurityInfo may read the owner through this write
    // handle.
    const HANDLE writer = ::CreateFileA(path.c_str(), GENERIC_WRITE | READ_CONTROL,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
    bool told = false;
    if (writer != INVALID_HANDLE_VALUE) {
        PSID owner = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        // The probe reports true only when the query succeeds and also yields a non-null owner.
        // The descriptor returned with the owner is freed with LocalFree, and then both handles
        // are closed.
        told = ::GetSecurityInfo(writer, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                 nullptr, nullptr, nullptr, &descriptor) == ERROR_SUCCESS &&
               owner;
        ::LocalFree(descriptor);
        ::CloseHandle(writer);
    }
    ::CloseHandle(slot);
    return told;
}

} // namespace QuorixTest
