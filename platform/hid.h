// HID seam: the operating system's view of USB HID interfaces.
//
// Implemented once per OS (platform/linux/hid.cpp: hidraw + libudev;
// platform/windows/hid.cpp: SetupAPI + hid.dll).  Everything above this header
// is platform-free.  All calls are made from one thread; none of them keeps
// global state that a caller could observe, apart from open handles.
//
// Errors are plain return values (PLAT_*); errno / GetLastError are mapped
// inside the backends and never leak through this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/status.h"

// One present HID interface, in the system's enumeration order.
struct plat_hid_entry {
    std::string path;        // what plat_hid_open takes
    bool ids_known = false;  // vid/pid/release filled from the enumeration itself
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    uint16_t release = 0;  // bcdDevice
    // Where the USB device it belongs to is plugged in (Linux: "1-1.4";
    // Windows: its location path).  A board keeps it across the resets of a
    // reboot; another board never has the same one at the same time.  Empty
    // when the system does not tell.
    std::string location;
    // The USB device's serial number; empty when it has none or the system
    // does not tell.
    std::string serial_number;
};

// Fills `out` (cleared first) with the present HID interfaces.
// Returns PLAT_OK, or PLAT_ERROR when the list cannot be had at all.
int plat_hid_list(std::vector<plat_hid_entry>* out);

// Asks to be told when the list may have changed (a HID device arrived or
// left), so that a caller need not wait for its next poll; nullptr stops it,
// and once that returns no call is under way or follows.  Best effort: where
// the system gives no notice the callback is never called.  Linux: called on
// a thread of the backend's (the callback must be thread-safe and quick);
// Windows: on the thread that asked, from its message loop.
typedef void (*plat_hid_change_callback)();
void plat_hid_notify_changes(plat_hid_change_callback callback);

// The same list, always asked of the system now.  plat_hid_list may hand out
// its last enumeration until its own watch has heard of a change; a caller
// that heard of the change through a watch of its own (platform/
// device_change.h) could be told of the world before it.
int plat_hid_enumerate(std::vector<plat_hid_entry>* out);

typedef struct plat_hid plat_hid;  // an open interface

// Opens an interface for reading and writing, shared with other openers.
// Never blocks for long.  On failure returns nullptr and, when `status` is
// given, stores PLAT_NO_ACCESS (permission), PLAT_BUSY (another program
// holds it exclusively, see below) or PLAT_ERROR (anything else).
plat_hid* plat_hid_open(const std::string& path, int* status);

// Opens an interface for this program alone.  Fails with PLAT_BUSY while
// another program has it open through this seam (Linux: every opener takes
// an advisory lock on the node, shared or exclusive; Windows: no sharing),
// and plat_hid_open fails with PLAT_BUSY while it is held this way.
// Otherwise as plat_hid_open.
plat_hid* plat_hid_open_exclusive(const std::string& path, int* status);

// Closes the handle and frees it; nullptr is ignored.  Cancels a pending read.
void plat_hid_close(plat_hid* dev);

// USB identities of the device the interface belongs to.  PLAT_OK or PLAT_ERROR.
int plat_hid_attributes(plat_hid* dev, uint16_t* vendor_id, uint16_t* product_id, uint16_t* release);

// What the report descriptor says, counted the way the Windows HID parser
// counts it (HidP_GetCaps / HidP_GetSpecificValueCaps for the output report).
struct plat_hid_caps {
    uint16_t usage_page = 0;                // of the top-level collection
    uint16_t usage = 0;                     // of the top-level collection
    int output_value_caps = 0;              // number of output value capabilities
    uint16_t first_output_value_usage = 0;  // NotRange.Usage (= Range.UsageMin) of the first one
};

// Reads the descriptor of the open interface.  PLAT_OK, PLAT_GONE when the
// device has been unplugged, PLAT_ERROR when the descriptor is unusable.
int plat_hid_capabilities(plat_hid* dev, plat_hid_caps* caps);

// Still-attached test on the open handle: PLAT_OK while the device answers,
// PLAT_GONE once it was unplugged or reset.  Answers at once, also while a
// write that timed out is still pending on the handle.
int plat_hid_online(plat_hid* dev);

// Sends one output report (byte 0 is the report number, 0 for boards without
// numbered reports).  Waits at most `timeout_ms` for the device to take it.
// Returns the number of bytes written (the caller compares with `length`),
// PLAT_TIMEOUT when the device neither took nor refused it in time, PLAT_GONE
// when it vanished, PLAT_BUSY or PLAT_ERROR when it refused.
// A write that timed out stays pending (some drivers neither finish nor
// cancel a report the device holds); the next write on the handle first
// waits, within its own timeout, for a pending one, and counts it as its
// own success only when it carried the very same bytes and went through
// whole.  No thread is started per report: each backend writes through one
// writer thread per open handle.
// The merge is right for a bootloader, which is sent the same block again
// when a write failed; it is wrong where two equal reports are two pieces of
// data (the gateway's keystrokes): those use plat_hid_write_start.
int plat_hid_write(plat_hid* dev, const uint8_t* report, size_t length, int timeout_ms);

// A run of output reports of one length, for a caller that sends many in a
// row (a board's blocks): the writer takes them back to back, and the caller
// waits for the run as a whole instead of handing over report by report.
// Each report is written as by plat_hid_write, with `timeout_ms` for each
// from when it reaches the device, and in order; the run stops at the first
// report that is not taken whole, and before the next report once `go_on`
// (nullptr: never) answers false.  `go_on` is called from the backend's
// writer thread, so it must be safe for that.  A report still pending from
// plat_hid_write is waited for first (within `timeout_ms`) and never counts
// for the run.  Returns the number of reports taken whole (0 to count, or
// PLAT_ERROR for bad arguments).  For the report after those, when it was
// tried, `failed` gets what plat_hid_write would have answered for it and
// how long it was in the device's hands; a report that timed out stays
// pending exactly as one of plat_hid_write does.
struct plat_hid_run_failure {
    int result = 0;      // 0: not tried (the run ended or was stopped before it)
    int elapsed_ms = 0;  // from when it reached the device to its outcome
};
int plat_hid_write_run(plat_hid* dev, const uint8_t* reports, size_t length, int count, int timeout_ms, bool (*go_on)(),
                       plat_hid_run_failure* failed);

// Output reports for a loop that serves other things while the device takes
// them.  Every report started is written as its own, once: a report never
// counts as done because an equal one went through before it (the merge of
// plat_hid_write does not apply here), and a report that plat_hid_write left
// pending is never taken for one started here.
//
// Starts writing one report and returns at once: PLAT_OK, PLAT_BUSY while an
// earlier report (of either call) is still in the device's hands (nothing is
// queued behind it; start again once the wait handle is ready), PLAT_ERROR.
int plat_hid_write_start(plat_hid* dev, const uint8_t* report, size_t length);

// What became of the report started last: 0 while the device still holds
// it, then the number of bytes written, PLAT_GONE, PLAT_BUSY or PLAT_ERROR as
// for plat_hid_write.  PLAT_ERROR when none was started.  A caller that gave
// up waiting may leave it pending; the next start answers PLAT_BUSY until it
// has ended, and its outcome is then dropped.
int plat_hid_write_result(plat_hid* dev);

// Something a wait loop can sleep on until no report is in the device's
// hands (so that a result is there, or a start would not be refused as
// busy): a file descriptor on Linux, an event HANDLE on Windows; ready at
// once before the first start.  -1 / 0 when it cannot be had.
intptr_t plat_hid_write_wait_handle(plat_hid* dev);

// Sends one feature report (byte 0 is the report number).  PLAT_OK or an error.
int plat_hid_send_feature(plat_hid* dev, const uint8_t* report, size_t length);

// Input reports without blocking the caller's loop.  The first call starts a
// read in the background (Windows: overlapped; Linux: non-blocking fd).
// Returns the number of bytes of one complete input report copied to `buffer`
// (report number first, when the device numbers its reports; 0 otherwise),
// 0 when no report has arrived yet (a read stays pending), PLAT_GONE when the
// device vanished.
int plat_hid_read(plat_hid* dev, uint8_t* buffer, size_t capacity);

// Something a wait loop can sleep on until plat_hid_read has data:
// a file descriptor on Linux, an event HANDLE on Windows.
intptr_t plat_hid_wait_handle(plat_hid* dev);
