// Windows half of the named pipe: \\.\pipe\NAME, overlapped I/O waited on with a time-out, and
// the server's account checked through its process token.
#include "IPC/NamedPipe.h"

#include "System/InventoryOps.h"
#include "System/win32/WinSupport.h"

#include <algorithm>

namespace Quorix {

namespace {

constexpr int writeTimeoutMilliseconds = 5000;
constexpr DWORD bufferBytes = 4096;
// Only the service's own account, SYSTEM and the Administrators connect.
constexpr const char* listenerAccess = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;OW)";

// Kernel handles carry 32 significant bits, so the header's int holds one.
HANDLE handleOf(int value) {
    return LongToHandle(value);
}

std::string pathOf(const std::string& name) {
    return "\\\\.\\pipe\\" + name;
}

// The server runs as SYSTEM, an Administrator or the client's own account.
bool trustedServer(HANDLE pipe) {
    ULONG pid = 0;
    if (!::GetNamedPipeServerProcessId(pipe, &pid))
        return false;
    const Win::UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    HANDLE token = nullptr;
    if (!process || !::OpenProcessToken(process.get(), TOKEN_QUERY, &token))
        return false;
    const std::string user = Win::tokenUserSid(token);
    ::CloseHandle(token);
    if (user.empty())
        return false;
    const unsigned id =
        Win::userIdOfSid(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid);
    return id == 0 || id == InventoryOps::getUserId();
}

// Runs one overlapped operation to its end or the time-out (then cancels it). The count of
// bytes moved goes to done; the result is the system error, 0 for success.
template <class Start>
DWORD overlapped(HANDLE handle, int timeoutMilliseconds, DWORD& done, Start start) {
    OVERLAPPED operation{};
    const Win::UniqueHandle event(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
    if (!event)
        return ::GetLastError();
    operation.hEvent = event.get();
    done = 0;
    if (!start(&operation)) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_IO_PENDING)
            return error;
        if (::WaitForSingleObject(event.get(), static_cast<DWORD>(std::max(timeoutMilliseconds,
                                                                           0))) != WAIT_OBJECT_0) {
            ::CancelIoEx(handle, &operation);
            ::GetOverlappedResult(handle, &operation, &done, TRUE);
            return WAIT_TIMEOUT;
        }
    }
    return ::GetOverlappedResult(handle, &operation, &done, TRUE) ? 0 : ::GetLastError();
}

// An instance of the listener's pipe; first: only when no listener has the name yet.
HANDLE newInstance(const std::string& path, bool first) {
    Win::SecurityAttributes access(listenerAccess, false);
    return ::CreateNamedPipeA(
        path.c_str(),
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, bufferBytes, bufferBytes, 0, access.get());
}

} // namespace

PipeConnection::~PipeConnection() {
    ::CloseHandle(handleOf(fd_));
}

std::unique_ptr<PipeConnection> PipeConnection::connect(const std::string& name, int& error,
                                                        int timeoutMilliseconds) {
    if (name.empty() || name.find_first_of("\\/") != std::string::npos) {
        error = ERROR_INVALID_NAME;
        return nullptr;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    const std::string path = pathOf(name);
    for (;;) {
        // The service learns who we are but cannot act as us.
        const HANDLE pipe = ::CreateFileA(
            path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
            OPEN_EXISTING, FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
            nullptr);
        if (pipe != INVALID_HANDLE_VALUE) {
            if (!trustedServer(pipe)) {
                ::CloseHandle(pipe);
                error = ERROR_ACCESS_DENIED;
                return nullptr;
            }
            std::unique_ptr<PipeConnection> connection(new PipeConnection(HandleToLong(pipe)));
            connection->deadline_ = deadline;
            return connection;
        }
        error = static_cast<int>(::GetLastError());
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        // Every instance busy: wait for one within the time.
        if (error != ERROR_PIPE_BUSY || left <= 0 ||
            !::WaitNamedPipeA(path.c_str(), static_cast<DWORD>(left)))
            return nullptr;
    }
}

const int PipeConnection::replyTooLong = ERROR_MORE_DATA;

bool PipeConnection::write(const std::string& text, int& error) {
    const HANDLE pipe = handleOf(fd_);
    std::size_t done = 0;
    while (done < text.size()) {
        DWORD written = 0;
        const DWORD part = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1 << 20));
        const DWORD failure = overlapped(
            pipe, millisecondsLeft(writeTimeoutMilliseconds), written,
            [&](OVERLAPPED* o) { return ::WriteFile(pipe, text.data() + done, part, nullptr, o); });
        if (failure != 0) {
            error = static_cast<int>(failure);
            return false;
        }
        done += written;
    }
    return true;
}

bool PipeConnection::read(std::string& text, std::size_t maxBytes, int timeoutMilliseconds,
                          int& error) {
    text.clear();
    const HANDLE pipe = handleOf(fd_);
    std::string buffer(std::max<std::size_t>(maxBytes, 1), '\0');
    DWORD got = 0;
    const DWORD failure =
        overlapped(pipe, millisecondsLeft(timeoutMilliseconds), got, [&](OVERLAPPED* o) {
            return ::ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, o);
        });
    // The service closed its end: the reply is complete.
    if (failure == ERROR_BROKEN_PIPE || failure == ERROR_PIPE_NOT_CONNECTED)
        return true;
    if (failure != 0 && failure != ERROR_MORE_DATA) {
        error = static_cast<int>(failure);
        return false;
    }
    text.assign(buffer.data(), got);
    return true;
}

PipeListener::PipeListener(const std::string& name) {
    if (name.empty() || name.find_first_of("\\/") != std::string::npos) {
        error_ = "the name is not a plain name";
        return;
    }
    path_ = pathOf(name);
    // The first instance: fails when a listener has the name already.
    const HANDLE pipe = newInstance(path_, true);
    if (pipe == INVALID_HANDLE_VALUE) {
        const DWORD failure = ::GetLastError();
        error_ = failure == ERROR_ACCESS_DENIED ? "another listener has the name"
                                                : Win::errorText(failure);
        path_.clear();
        return;
    }
    fd_ = HandleToLong(pipe);
}

PipeListener::~PipeListener() {
    if (fd_ != -1)
        ::CloseHandle(handleOf(fd_));
}

std::unique_ptr<PipeConnection> PipeListener::accept(int timeoutMilliseconds) {
    if (fd_ == -1 && !path_.empty()) {
        // The last served instance could not be replaced: try again, and when that fails too
        // spend the time waiting rather than spin in the caller's loop.
        const HANDLE again = newInstance(path_, false);
        if (again == INVALID_HANDLE_VALUE)
            ::Sleep(static_cast<DWORD>(std::max(timeoutMilliseconds, 0)));
        else
            fd_ = HandleToLong(again);
    }
    if (fd_ == -1)
        return nullptr;
    const HANDLE pipe = handleOf(fd_);
    DWORD ignored = 0;
    const DWORD failure = overlapped(pipe, timeoutMilliseconds, ignored,
                                     [&](OVERLAPPED* o) { return ::ConnectNamedPipe(pipe, o); });
    // A client that left before it was taken holds the instance until it is disconnected.
    if (failure == ERROR_NO_DATA)
        ::DisconnectNamedPipe(pipe);
    if (failure != 0 && failure != ERROR_PIPE_CONNECTED)
        return nullptr;
    // The connected instance goes to the caller; the next client gets a new one.
    const HANDLE next = newInstance(path_, false);
    fd_ = next == INVALID_HANDLE_VALUE ? -1 : HandleToLong(next);
    return std::unique_ptr<PipeConnection>(new PipeConnection(HandleToLong(pipe)));
}

} // namespace Quorix
