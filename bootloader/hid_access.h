// Finding, opening, writing to and losing a board in bootloader mode.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bootloader/bootloader_device.h"

// While 1, repeated poll diagnostics are not logged.  Each thread that looks
// for boards has its own: a poll that keeps finding the same logs it once.
// The calls below set it as a side effect, so that a change of outcome is
// logged once: a search that opens no board, a write that succeeds and an
// online check that finds the board set it to 1; a search that opens a board,
// a failed write and a board found gone set it to 0.
//
// Defined here, inline and constant-initialised, not extern: for an extern
// thread_local the compiler cannot see that no dynamic initialisation exists,
// so every use calls through its TLS wrapper, and GCC's -fsanitize=null then
// checks the wrapper's address with the flags of an `add x@gottpoff(%rip)`
// that the linker rewrites into a `lea` (which sets none) wherever the
// variable lives in the same executable: a false "reference binding to null
// pointer" in the sanitized build.  Seen here, the variable is reached
// directly.
inline thread_local int hid_quiet = 0;

// How a board is opened: shared with other programs (the Loader's way), or
// for this program alone, so that two programs never write to one board.
enum class BoardAccess { shared, exclusive };

// The first board in bootloader mode, opened shared; nullptr when none.
BootloaderDevice* hid_open_bootloader();

// The same, but only a board plugged in at `location` (a BootloaderDevice's
// location, or the node of one whose location the system does not tell):
// the one that left for a reboot of its own, while other boards in
// bootloader mode wait.  An empty location, which the system could not
// tell, accepts any board.
BootloaderDevice* hid_open_bootloader_at(const std::string& location);
// The same, opened as asked; when no board is opened, `status` (may be
// nullptr) tells PLAT_BUSY when a board there is open in another program,
// PLAT_NO_ACCESS when this user may not open it, else PLAT_ERROR.
BootloaderDevice* hid_open_bootloader_at(const std::string& location, BoardAccess access, int* status);

// One board in bootloader mode as a listing sees it.
struct BootloaderListing {
    std::string path;
    std::string location;
    std::string serial_number;  // the USB serial number; "" when unknown
    uint16_t usage = 0;         // 0 when it could not be opened to be asked
    int version = -1;           // x 100; -1 when unknown
    bool in_use = false;        // open in another program
    bool no_access = false;     // this user may not open it (no udev rule?)
};

// Every board in bootloader mode, each opened for a moment and closed again.
// PLAT_OK, or PLAT_ERROR when the system's list cannot be had.
int hid_list_bootloaders(std::vector<BootloaderListing>* out);

// Where the calls above get the system's list of HID interfaces.  By
// default from the platform's kept list (plat_hid_list), which starts a
// watch of the system with the first look and is cheap to ask again and
// again: the way of a program that polls.  A program that looks once or
// twice and writes (zintra_cli with nothing to wait for) asks the system
// each time instead (plat_hid_enumerate), and then starts no watch at all;
// it turns to the kept list once it is going to poll.  Process-wide.
void hid_use_kept_list(bool kept);

// Closes the board's handle and frees the record; nullptr is ignored.  The
// caller must not use the record afterwards, nor close it twice.
void hid_close(BootloaderDevice* device);

// Writes one block report: the block of the board's block size at `data`
// (nullptr: zeros) for flash `address`, in the layout of the board's model.
// Returns 0 once the whole report was taken, -1 on a failure: no board, a
// model the table does not know, or no attempt taken within the budget
// (one attempt of at most a second for the short-header models; attempts
// every 15 ms for 2.5 s for the long-header ones, each bounded).  Blocks the
// calling thread for that long at most; logs "waiting for device" per retry
// and the failure once.
int hid_write_block(BootloaderDevice* device, uint32_t address, const uint8_t* data);

// Blocks written back to back (hid_write_blocks): the most a run takes, and
// one block of it.
constexpr int HID_RUN_BLOCKS = 8;
struct HidBlock {
    uint32_t address;
    const uint8_t* data;  // the block of the board's block size
};

// The first attempt at the block that a run did not get taken, for
// hid_write_block_after to finish with the rest of that block's budget.
struct HidFirstAttempt {
    bool tried = false;               // false: the block was not sent at all
    unsigned long long deadline = 0;  // of its retry budget, on the write clock
    long written = 0;                 // bytes the attempt got through
};

// Writes up to HID_RUN_BLOCKS blocks in order, as hid_write_block would one
// after the other, but hands them to the system in one go: the board takes
// them back to back and the caller waits once.  Stops at the first block
// that is not taken at its first attempt (retries are hid_write_block_after's)
// and before the next block once `go_on` (nullptr: never; called from another
// thread) answers false.  Returns the number of blocks taken; `next` tells
// what became of the block after those.  Logs nothing: a block that the run
// did not get taken is logged where it is finished.
int hid_write_blocks(BootloaderDevice* device, const HidBlock* blocks, int count, bool (*go_on)(),
                     HidFirstAttempt* next);

// hid_write_block for a block whose first attempt was `first` (a run's);
// one that was never sent gets all of hid_write_block.
int hid_write_block_after(BootloaderDevice* device, uint32_t address, const uint8_t* data,
                          const HidFirstAttempt& first);

// 0 while the board is still there, -1 once it has gone (or for nullptr).
// Does not wait behind a write in flight on the same board.
int hid_device_online(BootloaderDevice* device);

// The clock of the write retry loop; tests replace it so that they need not
// sleep for real.  nullptr restores the platform clock.
struct HidClock {
    unsigned long long (*now_100ns)();
    void (*sleep_ms)(int milliseconds);
};
void hid_set_clock(const HidClock* clock);
