// Windows half of the mailslot: \\.\mailslot\NAME with an access list, writes under the named
// lock "Quorix_MailSlot".
#include "IPC/MailSlot.h"

#include "IPC/IPCException.h"
#include "System/Monopoly.h"
#include "System/win32/WinSupport.h"

#include <aclapi.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace Quorix {

namespace {

// Kernel handles carry 32 significant bits, so the header's int holds one.
HANDLE handleOf(int value) {
    return LongToHandle(value);
}

// Every local account may write (and see who owns it), the owner (the receiver), SYSTEM and the
// Administrators have full rights; network logons get nothing.
constexpr const char* systemReceiverAccess =
    "D:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;OW)(A;;GWRC;;;AU)";
// An account's receiver: only the account itself, SYSTEM and the Administrators.
constexpr const char* userReceiverAccess = "D:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;OW)";

// All senders of the machine write one at a time; a holder that never lets go holds a send no
// longer than this.
constexpr int lockWaitMilliseconds = 2000;

std::string safeName(std::string name) {
    std::replace(name.begin(), name.end(), '/', '_');
    std::replace(name.begin(), name.end(), '\\', '_');
    return name;
}

[[noreturn]] void cannotCreate(DWORD error) {
    throw IPCException(IPCException::IC_CANNOT_CREATE_COMM, std::to_string(error), QUORIX_HERE);
}

// An account's receiver must be that account's (or SYSTEM's): any account can create a
// mailslot of any name first.
bool ownedBy(HANDLE slot, unsigned userId) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(slot, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                          nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    const unsigned id = Win::userIdOfSid(owner);
    ::LocalFree(descriptor);
    return id == userId || id == 0;
}

// A write waits while the receiver's queue is full (Wine keeps a mailslot's messages in a socket
// of limited size); it is given up after as long as the lock wait.
bool writeWithin(HANDLE slot, const std::string& message, DWORD& error) {
    const Win::UniqueHandle done(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
    if (!done) {
        error = ::GetLastError();
        return false;
    }
    OVERLAPPED overlapped{};
    overlapped.hEvent = done.get();
    DWORD written = 0;
    if (!::WriteFile(slot, message.data(), static_cast<DWORD>(message.size()), nullptr,
                     &overlapped)) {
        error = ::GetLastError();
        if (error != ERROR_IO_PENDING)
            return false;
        if (::WaitForSingleObject(done.get(), lockWaitMilliseconds) != WAIT_OBJECT_0) {
            // The write must be over before its OVERLAPPED goes out of scope.
            ::CancelIoEx(slot, &overlapped);
            ::GetOverlappedResult(slot, &overlapped, &written, TRUE);
            error = WAIT_TIMEOUT;
            return false;
        }
    }
    if (!::GetOverlappedResult(slot, &overlapped, &written, FALSE)) {
        error = ::GetLastError();
        return false;
    }
    if (written != message.size()) {
        error = ERROR_WRITE_FAULT;
        return false;
    }
    return true;
}

} // namespace

MailSlot::MailSlot(int role, const std::string& name, std::optional<unsigned> userId,
                   const std::string& session)
    : IPC(role), name_(safeName(name)), userId_(userId) {
    const std::string sessionPart = session.empty() ? std::string() : safeName(session) + "_";
    path_ = std::string(role == IPC_BROADCAST_SENDER ? "\\\\*" : "\\\\.") + "\\mailslot\\" +
            (userId ? "Quorix_" + std::to_string(*userId) + "_" + sessionPart : std::string()) +
            name_;
    if (role_ == IPC_RECEIVER)
        createReceiver();
}

MailSlot::~MailSlot() {
    closeHandle();
}

void MailSlot::closeHandle() {
    if (handle_ != -1)
        ::CloseHandle(handleOf(handle_));
    handle_ = -1;
}

void MailSlot::createReceiver() {
    Win::SecurityAttributes access(userId_ ? userReceiverAccess : systemReceiverAccess, false);
    if (!access.ok())
        throw IPCException(IPCException::IC_CANNOT_CREATE_COMM,
                           "Error code " + std::to_string(access.error()), QUORIX_HERE);
    // Reads never wait: receive takes what is there.
    const HANDLE slot = ::CreateMailslotA(path_.c_str(), 0, 0, access.get());
    if (slot == INVALID_HANDLE_VALUE)
        cannotCreate(::GetLastError());
    handle_ = HandleToLong(slot);
}

void MailSlot::openSender() {
    const HANDLE slot = ::CreateFileA(path_.c_str(), GENERIC_WRITE | READ_CONTROL,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (slot == INVALID_HANDLE_VALUE)
        throw IPCException(IPCException::IC_CANNOT_SEND, Win::errorText(::GetLastError()),
                           QUORIX_HERE);
    if (userId_ && !ownedBy(slot, *userId_)) {
        ::CloseHandle(slot);
        throw IPCException(IPCException::IC_CANNOT_SEND, Win::errorText(ERROR_ACCESS_DENIED),
                           QUORIX_HERE);
    }
    handle_ = HandleToLong(slot);
}

const int MailSlot::networkUnreachable = ERROR_NETWORK_UNREACHABLE;

bool MailSlot::deliver(const std::string& datagram, int& error) {
    Monopoly lock("Quorix_MailSlot");
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(lockWaitMilliseconds);
    while (!lock.lock()) {
        if (std::chrono::steady_clock::now() >= deadline)
            throw IPCException(IPCException::IC_CANNOT_SEND,
                               "Error " + std::to_string(WAIT_TIMEOUT), QUORIX_HERE);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    DWORD failure = 0;
    const bool sent = writeWithin(handleOf(handle_), datagram, failure);
    error = static_cast<int>(failure);
    return sent;
}

bool MailSlot::takeNext(std::string& datagram, Sender& sender) {
    DWORD next = 0;
    DWORD waiting = 0;
    if (!::GetMailslotInfo(handleOf(handle_), nullptr, &next, &waiting, nullptr))
        throw IPCException(IPCException::IC_CANNOT_RECEIVE, Win::errorText(::GetLastError()),
                           QUORIX_HERE);
    if (next == MAILSLOT_NO_MESSAGE)
        return false;
    datagram.assign(static_cast<std::size_t>(next) + 1, '\0');
    DWORD got = 0;
    if (!::ReadFile(handleOf(handle_), datagram.data(), next, &got, nullptr))
        throw IPCException(IPCException::IC_CANNOT_RECEIVE, Win::errorText(::GetLastError()),
                           QUORIX_HERE);
    datagram.resize(got);
    sender = {};
    return true;
}

bool MailSlot::waitForMessage(int milliseconds) {
    if (role_ != IPC_RECEIVER || handle_ == -1)
        return false;
    // A mailslot offers no wait that leaves the message in place: look every few milliseconds.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        DWORD next = 0;
        if (!::GetMailslotInfo(handleOf(handle_), nullptr, &next, nullptr, nullptr))
            return false;
        if (next != MAILSLOT_NO_MESSAGE)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace Quorix
