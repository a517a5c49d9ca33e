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

// Waits until one of `handles` is ready (an error or hang-up counts as
// ready: the call that follows reports it), `watch` (nullptr: none) may have
// a change to take, or `timeout_ms` has passed (-1: no limit).  Marks every
// ready handle in `ready` (`count` entries, 1 ready, 0 not), not only the
// first, so that a loop can serve each ready source in one pass, and sets
// `*watch_ready` when plat_devwatch_take should be called.  Returns how many
// handles are ready (0: only the watch, or the time ran out), or PLAT_ERROR
// when the wait itself failed.  Readiness is only looked at, never used up
// (the seams' Windows events are all manual-reset).
// `count` may not exceed plat_wait_capacity().
int plat_wait_ready(const intptr_t* handles, int count, plat_devwatch* watch, int timeout_ms, uint8_t* ready,
                    bool* watch_ready);
