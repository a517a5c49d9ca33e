// For the HID backend: the device-change window of device_change.cpp can
// also call back, from its window procedure (so on the thread that opened
// the watch, inside that thread's message loop), at every HID arrival or
// removal.
#pragma once

#include "platform/device_change.h"

void win_devwatch_set_callback(plat_devwatch* watch, void (*callback)());
