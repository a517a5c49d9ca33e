// A board in bootloader mode, opened by hid_open_bootloader.
#pragma once

#include <cstdint>
#include <string>

#include "platform/hid.h"

struct BootloaderDevice {
    plat_hid* handle = nullptr;  // open for reading and writing, shared
    uint16_t usage = 0;          // top-level collection usage, 0x19 to 0x21
    int version = 0;             // bootloader version x 100 (101 = 1.01)
    std::string location;        // where it is plugged in (plat_hid_entry::location)
};
