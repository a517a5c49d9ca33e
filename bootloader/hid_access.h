// Finding, opening, writing to and losing a board in bootloader mode.
#pragma once

#include <cstdint>
#include <string>

#include "bootloader/bootloader_device.h"

// While 1, repeated poll diagnostics are not logged.
extern int hid_quiet;

BootloaderDevice* hid_open_bootloader();
// The same, but only a board plugged in at `location` (a BootloaderDevice's
// location): the one that left for a reboot of its own, while other boards
// in bootloader mode wait.  An empty location, which the system could not
// tell, accepts any board.
BootloaderDevice* hid_open_bootloader_at(const std::string& location);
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
