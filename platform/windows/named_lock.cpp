// Named locks on Windows: a mutex of the session's namespace, which exists
// exactly while a process holds a handle to it.
#include "platform/named_lock.h"

#include <windows.h>

#include <new>

struct plat_named_lock {
    HANDLE mutex = nullptr;
};

plat_named_lock* plat_named_lock_take(const std::string& name, int* status)
{
    if (status) *status = PLAT_ERROR;
    std::string full = "Local\\zintra-" + name;
    HANDLE mutex = CreateMutexA(nullptr, FALSE, full.c_str());
    if (!mutex) {
        if (status && GetLastError() == ERROR_ACCESS_DENIED) *status = PLAT_BUSY;  // another user's, in this session
        return nullptr;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        if (status) *status = PLAT_BUSY;
        return nullptr;
    }
    auto* lock = new (std::nothrow) plat_named_lock;
    if (!lock) {
        CloseHandle(mutex);
        return nullptr;
    }
    lock->mutex = mutex;
    if (status) *status = PLAT_OK;
    return lock;
}

void plat_named_lock_release(plat_named_lock* lock)
{
    if (!lock) return;
    CloseHandle(lock->mutex);
    delete lock;
}
