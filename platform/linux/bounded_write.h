// Writes to a device node that the caller waits for only so long.
//
// A hidraw write() returns only when the USB transfer has finished; a board
// that neither takes nor refuses the report holds it until the kernel's own
// transfer timeout (5 s for usbhid), and poll() cannot help because hidraw
// always reports itself writable.  So each open node has one writer thread
// of its own, started with the first write and kept until the node is
// closed, and the caller waits at most its timeout for the writer's answer.
// (A thread per report cost the Loader a clone and an exit per block.)
//
// A run of reports goes to the writer in one hand-over, and its caller is
// woken once, when the run has ended (or when the report in the kernel has
// had its time).
//
// An attempt that timed out stays pending on the node: the next attempt
// first waits for it (no second report is queued behind a stuck one), and
// when it went through after all with the very same bytes, that is the next
// attempt's success; with other bytes it counts for nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct NodeWriter;

struct WriteSlot {
    std::shared_ptr<NodeWriter> writer;  // none until the first write
};

// Writes `length` bytes to `fd`.  Returns the count written, PLAT_TIMEOUT,
// PLAT_GONE, PLAT_BUSY or PLAT_ERROR as the HID seam defines them.
int bounded_write(WriteSlot* slot, int fd, const uint8_t* bytes, size_t length, int timeout_ms);

// Writes `count` reports of `length` bytes from `bytes` back to back, each
// with `timeout_ms` from when it reaches the node, stopping at the first not
// taken whole and before the next once `go_on` (may be nullptr) answers
// false.  The number taken; `failed` as plat_hid_write_run tells it.
int bounded_write_run(WriteSlot* slot, int fd, const uint8_t* bytes, size_t length, int count, int timeout_ms,
                      bool (*go_on)(), int* failed_result, int* failed_elapsed_ms);

// Starts writing without waiting: PLAT_OK, PLAT_BUSY while an attempt is
// still in the kernel, PLAT_ERROR (no writer thread or no descriptor for the
// done handle).  Such a report is never merged with another one.
int bounded_write_start(WriteSlot* slot, int fd, const uint8_t* bytes, size_t length);

// The outcome of the report started last: 0 while it is in the kernel, then
// as bounded_write; PLAT_ERROR when none was started.
int bounded_write_result(WriteSlot* slot);

// A descriptor that is readable while no attempt is in the kernel; -1 when
// none can be had.
int bounded_write_done_fd(WriteSlot* slot, int fd);

// True while an attempt is still in the kernel.  Other calls on the node
// may queue behind it there (hidraw serialises a node's ioctls with its
// writes), so callers that must not wait ask this first.
bool bounded_write_pending(const WriteSlot* slot);

// Ends the writer and closes `fd`: now, or, while an attempt is still in the
// kernel, as soon as it returns (so that the descriptor number is not reused
// under it).  Never waits.
void bounded_write_close(WriteSlot* slot, int fd);
