#include "platform/interrupt.h"

#include <windows.h>

#include <atomic>

namespace {

std::atomic<int> caught{0};
HANDLE finished = nullptr;  // set once the program has ended in order

BOOL WINAPI note_event(DWORD event)
{
    int number = event == CTRL_C_EVENT ? 2 : event == CTRL_BREAK_EVENT ? 21 : 1;
    int none = 0;
    caught.compare_exchange_strong(none, number);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // The system ends the process when this returns (and after about
        // five seconds in any case): wait for the block in flight and the
        // last report.
        if (finished) WaitForSingleObject(finished, 4500);
    }
    return TRUE;
}

}  // namespace

void plat_interrupt_catch()
{
    if (!finished) finished = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(note_event, TRUE);
}

int plat_interrupt_signal()
{
    return caught.load();
}

void plat_interrupt_done()
{
    if (finished) SetEvent(finished);
}
