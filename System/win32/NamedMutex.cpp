// Windows half of the named lock: a named mutex in the global namespace.
#include "System/NamedMutex.h"

#include "System/win32/WinSupport.h"

#include <mutex>
#include <set>

namespace Quorix::NamedMutex {

namespace {

// A mutex is recursive for its owning thread: the names this process holds are refused here,
// so that a second open in the same process fails as on Linux.
std::mutex heldGuard;
std::set<std::string> heldNames;

struct Held {
    HANDLE mutex;
    std::string name;
};

std::string objectName(const std::string& name, std::optional<unsigned> userId) {
    return "Global\\Quorix_" + (userId ? std::to_string(*userId) + "_" : std::string()) + name;
}

// SYSTEM, the Administrators and the account that made it; for an account's names the monitor
// (SYSTEM) and that account's agents are the ones that use it.
constexpr const char* mutexAccess = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;OW)";

} // namespace

Handle tryAcquire(const std::string& name, std::optional<unsigned> userId) {
    if (name.empty())
        return none;
    const std::string object = objectName(name, userId);
    const std::lock_guard<std::mutex> hold(heldGuard);
    if (heldNames.contains(object))
        return none;
    Win::SecurityAttributes access(mutexAccess, false);
    HANDLE mutex = ::CreateMutexA(access.get(), TRUE, object.c_str());
    if (!mutex)
        return none;
    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
        // The owner that died leaves the mutex abandoned: it is ours then.
        const DWORD waited = ::WaitForSingleObject(mutex, 0);
        if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
            ::CloseHandle(mutex);
            return none;
        }
    }
    heldNames.insert(object);
    return reinterpret_cast<Handle>(new Held{mutex, object});
}

bool release(Handle handle) {
    if (handle == none)
        return false;
    auto* held = reinterpret_cast<Held*>(handle);
    if (!::ReleaseMutex(held->mutex))
        return false;
    ::CloseHandle(held->mutex);
    {
        const std::lock_guard<std::mutex> hold(heldGuard);
        heldNames.erase(held->name);
    }
    delete held;
    return true;
}

// A kernel object goes with its last handle; there is no name to remove.
bool releaseAndRemove(Handle handle, const std::string&, std::optional<unsigned>) {
    return release(handle);
}

} // namespace Quorix::NamedMutex
