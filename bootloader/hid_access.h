// Finding, opening, writing to and losing a board in bootloader mode.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bootloader/bootloader_device.h"

// While 1, repeated poll diagnostics are not logged.  Each thread that looks
// for boards has its own: a poll that keeps finding the same logs it once.
extern thread_local int hid_quiet;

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
    uint16_t usage = 0;    // 0 when it could not be opened to be asked
    int version = -1;      // x 100; -1 when unknown
    bool in_use = false;   // open in another program
    bool no_access = false;  // this user may not open it (no udev rule?)
};

// Every board in bootloader mode, each opened for a moment and closed again.
// PLAT_OK, or PLAT_ERROR when the system's list cannot be had.
int hid_list_bootloaders(std::vector<BootloaderListing>* out);

void hid_close(BootloaderDevice* device);
int hid_write_block(BootloaderDevice* device, uint32_t address, const uint8_t* data);
int hid_device_online(BootloaderDevice* device);

// The clock of the write retry loop; tests replace it so that they need not
// sleep for real.  nullptr restores the platform clock.
struct HidClock {
    unsigned long long (*now_100ns)();
    void (*sleep_ms)(int milliseconds);
};
void hid_set_clock(const HidClock* clock);
