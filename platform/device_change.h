// Device-change seam: wakes a wait loop when HID devices come or go.
//
// Linux: a udev monitor on the "hidraw" subsystem.  Windows: a hidden window
// registered for HID device-interface notifications.
#pragma once

#include "platform/status.h"

#include <cstdint>

typedef struct plat_devwatch plat_devwatch;

// Starts watching.  nullptr on failure.
plat_devwatch* plat_devwatch_open();
void plat_devwatch_close(plat_devwatch* watch);

// Something a wait loop can sleep on: a file descriptor on Linux, an event
// HANDLE on Windows.  It becomes ready when a change is pending.
intptr_t plat_devwatch_handle(plat_devwatch* watch);

// Takes every pending notification without blocking.  Returns 1 when at least
// one HID device arrived or left since the last call, else 0.
int plat_devwatch_take(plat_devwatch* watch);

// How long a wait may sleep before plat_devwatch_take must be called anyway,
// in milliseconds (0: now); -1 when the handle alone tells of every change.
// Linux: udev loses events (a monitor whose queue overflowed; no udevd at
// all, and so no events), so take() also compares the hidraw devices present
// with those it saw last, every 10 s (every second without udevd).
// Windows: always -1.
int plat_devwatch_due_ms(plat_devwatch* watch);
