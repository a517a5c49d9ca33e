// Wait seam on Windows: MsgWaitForMultipleObjectsEx over the events, waking
// also for messages sent to this thread's windows (the device watch's
// WM_DEVICECHANGE arrives that way).
#include "platform/wait.h"

#include <windows.h>

int plat_wait_capacity()
{
    return MAXIMUM_WAIT_OBJECTS - 1;
}

int plat_wait_ready(const intptr_t* handles, int count, plat_devwatch* watch, int timeout_ms, uint8_t* ready,
                    bool* watch_ready)
{
    if (count < 0 || count > plat_wait_capacity() || (count > 0 && (!handles || !ready)) || !watch_ready)
        return PLAT_ERROR;
    *watch_ready = false;
    HANDLE table[MAXIMUM_WAIT_OBJECTS];
    for (int i = 0; i < count; i++) {
        table[i] = reinterpret_cast<HANDLE>(handles[i]);
        ready[i] = 0;
    }
    // Sent messages only: posted ones are not the watch's, and nothing here
    // would take them off the queue.  MWMO_INPUTAVAILABLE: a message that
    // came while an object was being served still wakes the next wait.
    DWORD mask = watch ? QS_SENDMESSAGE : 0;
    DWORD result = MsgWaitForMultipleObjectsEx(static_cast<DWORD>(count), table,
                                               timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms), mask,
                                               watch ? MWMO_INPUTAVAILABLE : 0);
    if (result == WAIT_TIMEOUT) return 0;
    if (result == WAIT_OBJECT_0 + static_cast<DWORD>(count) && watch) {
        *watch_ready = true;
        return 0;
    }
    if (result >= WAIT_OBJECT_0 + static_cast<DWORD>(count)) return PLAT_ERROR;
    // The wait names the lowest; the others are looked at one by one, which
    // leaves manual-reset events as they are.
    int marked = 0;
    for (int i = static_cast<int>(result - WAIT_OBJECT_0); i < count; i++) {
        if (WaitForSingleObject(table[i], 0) == WAIT_OBJECT_0) {
            ready[i] = 1;
            marked++;
        }
    }
    // Messages that wait while objects keep the wait busy must not wait for
    // ever behind them.
    if (watch && (GetQueueStatus(QS_SENDMESSAGE) & (QS_SENDMESSAGE << 16))) *watch_ready = true;
    return marked;
}
