// Wait seam on Windows: MsgWaitForMultipleObjectsEx over the events, waking
// also for messages sent to this thread's windows (the device watch's
// WM_DEVICECHANGE arrives that way).
#include "platform/wait.h"

#include <windows.h>

int plat_wait_capacity()
{
    return MAXIMUM_WAIT_OBJECTS - 1;
}

int plat_wait_any(const intptr_t* handles, int count, plat_devwatch* watch)
{
    if (count < 0 || count > plat_wait_capacity() || (count > 0 && !handles))
        return PLAT_ERROR;
    HANDLE table[MAXIMUM_WAIT_OBJECTS];
    for (int i = 0; i < count; i++)
        table[i] = reinterpret_cast<HANDLE>(handles[i]);
    // Sent messages only: posted ones are not the watch's, and nothing here
    // would take them off the queue.  MWMO_INPUTAVAILABLE: a message that
    // came while an object was being served still wakes the next wait.
    DWORD mask = watch ? QS_SENDMESSAGE : 0;
    DWORD result = MsgWaitForMultipleObjectsEx(static_cast<DWORD>(count), table, INFINITE, mask,
                                               watch ? MWMO_INPUTAVAILABLE : 0);
    if (result < WAIT_OBJECT_0 + static_cast<DWORD>(count))
        return static_cast<int>(result - WAIT_OBJECT_0);
    if (result == WAIT_OBJECT_0 + static_cast<DWORD>(count) && watch)
        return count;
    return PLAT_ERROR;
}
