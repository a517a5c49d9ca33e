// Writes to a device node that the caller waits for only so long.
//
// A hidraw write() returns only when the USB transfer has finished; a board
// that neither takes nor refuses the report holds it until the kernel's own
// transfer timeout (5 s for usbhid), and poll() cannot help because hidraw
// always reports itself writable.  So the write runs on a short-lived thread
// and the caller waits at most its timeout.  An attempt that timed out stays
// pending on the handle: the next attempt first waits for it (no second
// report is queued behind a stuck one), and when it went through after all
// with the very same bytes, that is the next attempt's success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct PendingWrite;

struct WriteSlot {
    std::shared_ptr<PendingWrite> pending;  // an attempt still in the kernel
};

// Writes `length` bytes to `fd`.  Returns the count written, PLAT_TIMEOUT,
// PLAT_GONE, PLAT_BUSY or PLAT_ERROR as the HID seam defines them.
int bounded_write(WriteSlot* slot, int fd, const uint8_t* bytes, size_t length, int timeout_ms);

// Closes `fd` now, or, while an attempt is still in the kernel, as soon as it
// returns (so that the descriptor number is not reused under it).
void bounded_write_close(WriteSlot* slot, int fd);
