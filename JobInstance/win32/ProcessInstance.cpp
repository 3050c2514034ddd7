// Windows half of ProcessInstance: CreateProcess with only the standard handles handed on, a job
// object per process, an anonymous pipe for the output.
#include "JobInstance/ProcessInstance.h"

#include "JobInstance/JobException.h"
#include "System/win32/WinSupport.h"

#include <chrono>
#include <thread>

namespace Quorix {

namespace {

// Kernel handles carry 32 significant bits, so the header's int holds one.
HANDLE handleOf(int value) {
    // LongToHandle sign-extends the stored 32-bit value, undoing the HandleToLong in
    // redirectOutput; -1 comes back as INVALID_HANDLE_VALUE.
    return LongToHandle(value);
}

std::string errorText(DWORD error) {
    // Only the number is given, so error 5 reads "Win32 error code is : 5".
    return "Win32 error code is : " + std::to_string(error);
}

// How long a kill may take to be seen.
constexpr DWORD killWaitMilliseconds = 10000;

// An inheritable copy of a handle of this process, or of the null device when there is none.
Win::UniqueHandle inheritableCopy(HANDLE handle, DWORD nullAccess) {
    HANDLE copy = nullptr;
    // The duplicate is made inheritable with the same access, while the original keeps its own
    // inherit flag. A null or invalid handle, or a failed duplication, falls through to the null
    // device.
    if (handle && handle != INVALID_HANDLE_VALUE &&
        ::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE,
                          DUPLICATE_SAME_ACCESS))
        return Win::UniqueHandle(copy);
    // If CreateFileA fails, the result holds INVALID_HANDLE_VALUE, which execute rejects before
    // creating the process.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return Win::UniqueHandle(::CreateFileA("NUL", nullAccess, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                           &inherit, OPEN_EXISTING, 0, nullptr));
}

// EnumWindows calls this once per top-level window; target carries the pid. Returning TRUE keeps
// the enumeration going, so every visible window of that pid gets WM_CLOSE. PostMessageA returns
// at once without waiting for the window to act.
BOOL CALLBACK closeWindowsOf(HWND window, LPARAM target) {
    DWORD pid = 0;
    ::GetWindowThreadProcessId(window, &pid);
    if (pid == static_cast<DWORD>(target) && ::IsWindowVisible(window))
        ::PostMessageA(window, WM_CLOSE, 0, 0);
    return TRUE;
}

// Any existing path that is not a directory passes; neither the extension nor the content is
// checked.
bool executableFile(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

} // namespace

// Starts a process that this object never tracks: no handles are inherited, both returned handles
// are closed, and only success or a Win32 code comes back. The first argument names the program.
bool ProcessInstance::startDetached(const std::vector<std::string>& arguments, int& error) {
    if (arguments.empty()) {
        error = ERROR_FILE_NOT_FOUND;
        return false;
    }
    std::string commandLine;
    // Each argument goes through Win::quotedArgument, and they are joined with single spaces,
    // giving one command line.
    for (const auto& argument : arguments)
        commandLine += (commandLine.empty() ? "" : " ") + Win::quotedArgument(argument);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    // Out of this process's job when it may leave it, in a process group and without a console
    // of this process: nothing of this process reaches it.
    DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
    // The application name is null, so the first token of the command line names the program. The
    // buffer is passed writable because CreateProcessA may change it.
    bool made =
        ::CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE,
                         flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &startup, &started);
    // Breakaway is refused with ERROR_ACCESS_DENIED when this process sits in a job that forbids
    // it. The retry then starts the process inside that job.
    if (!made && ::GetLastError() == ERROR_ACCESS_DENIED)
        made = ::CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, flags,
                                nullptr, nullptr, &startup, &started);
    if (!made) {
        error = static_cast<int>(::GetLastError());
        return false;
    }
    ::CloseHandle(started.hThread);
    ::CloseHandle(started.hProcess);
    // The process runs on unwatched; there is no way to reap or kill it through this object.
    return true;
}

// Each handle that is still held is closed: -1 marks an empty pipe end and 0 an empty process or
// job.
ProcessInstance::~ProcessInstance() {
    if (readEnd_ != -1)
        ::CloseHandle(handleOf(readEnd_));
    if (writeEnd_ != -1)
        ::CloseHandle(handleOf(writeEnd_));
    if (process_)
        ::CloseHandle(reinterpret_cast<HANDLE>(process_));
    if (job_)
        ::CloseHandle(reinterpret_cast<HANDLE>(job_));
}

// The child is created suspended, put into a job of its own, and only then resumed, so nothing it
// starts can escape the job. Only an instance that has never started may run.
void ProcessInstance::execute() {
    if (status_ != JOB_NOT_STARTED)
        throw JobException(JobException::JB_UNABLE_TO_START,
                           "\"" + commandLine_ + "\", started already", QUORIX_HERE);
    // Every start failure carries the command line and the Win32 error number.
    const auto startFailed = [this](DWORD error) {
        return JobException(JobException::JB_UNABLE_TO_START,
                            "\"" + commandLine_ + "\", " + errorText(error), QUORIX_HERE);
    };
    // A null handle goes straight to the fallback, so the child's input is always the null device
    // and a read gets end of file.
    const Win::UniqueHandle input = inheritableCopy(nullptr, GENERIC_READ);
    // With a pipe set up, the output slot takes the pipe's write end, and no copy of this
    // process's output is made.
    const Win::UniqueHandle output =
        pipeSetUp_ ? Win::UniqueHandle()
                   : inheritableCopy(::GetStdHandle(STD_OUTPUT_HANDLE), GENERIC_WRITE);
    const Win::UniqueHandle errors =
        inheritableCopy(::GetStdHandle(STD_ERROR_HANDLE), GENERIC_WRITE);
    // The order must match hStdInput, hStdOutput and hStdError below, since the same array feeds
    // both.
    HANDLE handedOn[3] = {input.get(), pipeSetUp_ ? handleOf(writeEnd_) : output.get(),
                          errors.get()};
    // A null or invalid entry stops the start before any process exists. After restoreOutput,
    // writeEnd_ is -1, which handleOf turns into INVALID_HANDLE_VALUE, so the start throws here.
    for (HANDLE handle : handedOn)
        if (!handle || handle == INVALID_HANDLE_VALUE)
            throw startFailed(::GetLastError());

    // Only these three go to the child, not every inheritable handle of this process.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    // The first call only reports the size needed for one attribute. The string owns that memory
    // until execute returns, past the CreateProcessA call that reads it.
    std::string listMemory(size, '\0');
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listMemory.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size))
        throw startFailed(::GetLastError());
    // If the handle list cannot be set, the start still goes on, without the list. The child then
    // inherits every inheritable handle of this process.
    const bool listed = ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                    handedOn, sizeof handedOn, nullptr, nullptr);
    STARTUPINFOEXA startup{};
    startup.StartupInfo.cb = sizeof startup;
    // STARTF_USESTDHANDLES makes the three handles below the child's standard ones. With
    // STARTF_USESHOWWINDOW, SW_HIDE keeps any window it opens hidden.
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
    startup.StartupInfo.hStdInput = handedOn[0];
    startup.StartupInfo.hStdOutput = handedOn[1];
    startup.StartupInfo.hStdError = handedOn[2];
    startup.lpAttributeList = listed ? list : nullptr;
    PROCESS_INFORMATION started{};
    // CreateProcessA may write into the buffer, so it gets a copy and commandLine_ stays
    // unchanged.
    std::string commandLine = commandLine_;
    // Inheritance must be TRUE for the handle list to take effect. CREATE_SUSPENDED keeps the
    // child from running before it is in the job.
    const BOOL made = ::CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                                       CREATE_SUSPENDED | CREATE_NO_WINDOW |
                                           (listed ? EXTENDED_STARTUPINFO_PRESENT : 0),
                                       nullptr, nullptr, &startup.StartupInfo, &started);
    // The error is read before DeleteProcThreadAttributeList, which could overwrite the last
    // error.
    const DWORD error = made ? 0 : ::GetLastError();
    ::DeleteProcThreadAttributeList(list);
    // On either path, the inheritable copies close when execute returns; the child keeps its own
    // inherited ones. Only the pipe's write end stays held, in writeEnd_.
    if (!made)
        throw startFailed(error);
    // In a job of its own, everything it starts ends with it; a system that will not nest jobs
    // leaves it in none, and a kill then reaches the process alone.
    const HANDLE job = ::CreateJobObjectA(nullptr, nullptr);
    // Without a job, job_ stays 0. kill then falls back to TerminateProcess, and endDescendants
    // does nothing.
    if (job && ::AssignProcessToJobObject(job, started.hProcess))
        job_ = reinterpret_cast<std::intptr_t>(job);
    else if (job)
        ::CloseHandle(job);
    ::ResumeThread(started.hThread);
    ::CloseHandle(started.hThread);
    // The process handle stays open for reap, leaderEnded and kill, and is closed in the
    // destructor.
    process_ = reinterpret_cast<std::intptr_t>(started.hProcess);
    pid_ = static_cast<int>(started.dwProcessId);
    started_ = DateTime();
    status_ = JOB_RUNNING;
}

// Once reaped, it returns true without touching the handle again. With wait false it polls with a
// zero timeout, so a running process gives false. A failed wait, as with a null handle, also gives
// false.
bool ProcessInstance::reap(bool wait) {
    if (reaped_)
        return true;
    const HANDLE process = reinterpret_cast<HANDLE>(process_);
    if (::WaitForSingleObject(process, wait ? INFINITE : 0) != WAIT_OBJECT_0)
        return false;
    DWORD code = 0;
    // The exit code is -1 when it cannot be read.
    exitCode_ = ::GetExitCodeProcess(process, &code) ? static_cast<int>(code) : -1;
    reaped_ = true;
    return true;
}

bool ProcessInstance::leaderEnded() const {
    // A zero-timeout poll; a wait that fails counts as not ended.
    return ::WaitForSingleObject(reinterpret_cast<HANDLE>(process_), 0) == WAIT_OBJECT_0;
}

// A close request goes to the process's visible top-level windows.
bool ProcessInstance::askToClose() {
    ::EnumWindows(closeWindowsOf, static_cast<LPARAM>(pid_));
    // Posting is asynchronous and nothing checks that any window was found, so true says only that
    // the request was sent.
    return true;
}

// What it started goes with it.
void ProcessInstance::endDescendants(int exitCode) {
    // Terminating the job ends the leader too, since it is in the same job.
    if (job_)
        ::TerminateJobObject(reinterpret_cast<HANDLE>(job_), static_cast<UINT>(exitCode));
}

// The whole job ends when there is one, otherwise only the process. A failure is raised only while
// the leader still runs. Afterwards the code waits up to killWaitMilliseconds and records the exit
// code if the process has ended by then.
void ProcessInstance::kill(int exitCode) {
    const HANDLE process = reinterpret_cast<HANDLE>(process_);
    const bool killed =
        job_ ? ::TerminateJobObject(reinterpret_cast<HANDLE>(job_), static_cast<UINT>(exitCode))
             : ::TerminateProcess(process, static_cast<UINT>(exitCode));
    // A failed terminate on a process that has already exited is not an error.
    if (!killed && !leaderEnded()) {
        const DWORD error = ::GetLastError();
        // An invalid handle, as when process_ is still 0, means the job never started.
        if (error == ERROR_INVALID_HANDLE)
            throw JobException(JobException::JB_NEVER_STARTED, errorText(error), QUORIX_HERE);
        throw JobException(JobException::JB_UNABLE_TO_TERMINATE, errorText(error), QUORIX_HERE);
    }
    ::WaitForSingleObject(process, killWaitMilliseconds);
    // If the process has not ended within the wait, reaped_ stays false and a later reap can still
    // collect it.
    reap(false);
}

// Allowed once, and only before execute; the pipe ends are kept as 32-bit values in readEnd_ and
// writeEnd_.
bool ProcessInstance::redirectOutput() {
    if (status_ != JOB_NOT_STARTED || pipeSetUp_)
        return false;
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    // A handle in the child's handle list must be inheritable; the read end stays here only.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    // The 256 bytes are only a suggested buffer size for the pipe.
    if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 256))
        return false;
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    readEnd_ = HandleToLong(readEnd);
    writeEnd_ = HandleToLong(writeEnd);
    pipeSetUp_ = true;
    return true;
}

// Closes this process's write end, so once the child's copy closes too, readOutput sees a broken
// pipe and reports End. Calling it before execute leaves the start with no valid output handle.
void ProcessInstance::restoreOutput() {
    if (writeEnd_ != -1)
        ::CloseHandle(handleOf(writeEnd_));
    writeEnd_ = -1;
}

// text is cleared first, so every result but Data leaves it empty. With a timeout of 0 or less,
// the deadline has already passed and a single peek decides.
ProcessInstance::ReadResult ProcessInstance::readOutput(std::string& text,
                                                        int timeoutMilliseconds) {
    text.clear();
    if (readEnd_ == -1)
        return ReadResult::Failed;
    const HANDLE pipe = handleOf(readEnd_);
    // An anonymous pipe cannot be waited on: look every few milliseconds.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    for (;;) {
        DWORD available = 0;
        if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr))
            return ::GetLastError() == ERROR_BROKEN_PIPE ? ReadResult::End : ReadResult::Failed;
        if (available > 0)
            break;
        if (std::chrono::steady_clock::now() >= deadline)
            return ReadResult::TimedOut;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    char buffer[256];
    DWORD got = 0;
    // At least one byte is waiting, so ReadFile returns without blocking; more than 256 bytes take
    // several calls.
    if (!::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr))
        return ::GetLastError() == ERROR_BROKEN_PIPE ? ReadResult::End : ReadResult::Failed;
    if (got == 0)
        return ReadResult::End;
    text.assign(buffer, got);
    return ReadResult::Data;
}

// A name with a slash, backslash or colon is tested as given and then with ".exe" added. A bare
// name is searched for by SearchPathA, which adds ".exe" only when the name has no extension.
bool ProcessInstance::findsExecutable(const std::string& started) {
    if (started.find_first_of("\\/:") != std::string::npos)
        return executableFile(started) || executableFile(started + ".exe");
    char found[MAX_PATH] = {};
    return ::SearchPathA(nullptr, started.c_str(), ".exe", sizeof found, found, nullptr) > 0 &&
           executableFile(found);
}

} // namespace Quorix
