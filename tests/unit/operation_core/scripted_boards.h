// Boards in bootloader mode as the HID layer's callers see them, several at
// once, each at a USB location of its own; safe to use from several threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ScriptedBoard {
    std::string location;
    uint16_t usage = 0x1B;
    int version = 102;
    bool attached = true;
    int fail_write = -1;                 // index into `writes` of the write that fails (and unplugs the board)
    int failed_opens_before_return = 0;  // after leaving for a reboot: scans that miss it first

    // Observations.
    std::vector<uint32_t> addresses;  // every write, in order
    std::vector<std::vector<uint8_t>> writes;
    int opens = 0;
    int exclusive_opens = 0;

    // Internal.
    int generation = 1;
    int leaving = -1;  // online answers left after a reboot request
    int missed = 0;
};

// The boards the stand-ins answer for; cleared by reset_boards.
ScriptedBoard* add_scripted_board(const std::string& location, uint16_t usage);
void reset_boards();
// Opens the board at that location (as hid_open_bootloader_at would).
struct BootloaderDevice;
BootloaderDevice* open_scripted(const std::string& location);
