// Wait seam: one wait over the handles of the other seams, for a program
// that serves everything from one thread.
//
// Linux: poll() on file descriptors.  Windows: MsgWaitForMultipleObjectsEx on
// event handles, waking also for the messages sent to the device watch's
// window (platform/device_change.h), which only a message pump on this
// thread can deliver.
#pragma once

#include <cstdint>

#include "platform/device_change.h"
#include "platform/status.h"

// The most handles one call takes (Windows: 63, the limit of a wait that also
// wakes on window messages).
int plat_wait_capacity();

// Waits, with no time limit, until one of `handles` is ready (an error or
// hang-up counts as ready: the call that follows reports it) or `watch`
// (nullptr: none) may have a change to take.  Returns the lowest index of a
// ready handle, `count` when only the watch is ready (call
// plat_devwatch_take), or PLAT_ERROR when the wait itself failed.
// `count` may not exceed plat_wait_capacity().
int plat_wait_any(const intptr_t* handles, int count, plat_devwatch* watch);
