// A board in bootloader mode as the HID layer's callers see it, driven by a
// script, and stand-ins for the window's routines that record their calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct BlockWrite {
    uint32_t address;
    std::vector<uint8_t> data;  // the device's block size, as sent
};

struct ScriptedBoard {
    uint16_t usage = 0x1B;  // Zintra Bravo
    int version = 100;
    bool attached = false;                  // in bootloader mode now
    bool ignores_reboot = false;            // stays after the reboot request or the update trigger
    int online_answers_before_leaving = 2;  // "still online" answers after a reboot request
    int failed_opens_before_return = -1;    // after leaving: -1 never back, else opens that fail first
    int version_after_update = 102;
    int fail_write = -1;  // index into `writes` of the write that fails
    bool unplug_on_fail = false;
    std::string location = "1-1";
    // A second board in bootloader mode at another port, found by a scan
    // for any board whenever this one is not there.
    bool other_waiting = false;

    // Observations.
    std::vector<BlockWrite> writes;
    int opens = 0, open_attempts = 0, closes = 0, online_queries = 0;
    std::vector<int> sleeps;
    int other_opens = 0, other_writes = 0;

    // Internal.
    int generation = 1;  // bumps whenever the board leaves, so old handles go stale
    int leaving = -1;    // online answers left before it goes; -1 not leaving
    bool updating = false;
    int failed_opens = 0;
};

struct WindowStandIns {
    int readable = 1;                    // what load_current_file finds
    int64_t mtime = 1;                   // what file_modification_time finds
    bool settling = false;               // what load_current_file finds: the file is still being written
    int elf_size = 0;                    // what elf_cross_check answers
    int eeprom_length = 0;               // writer image length elf_cross_check prepares (0: none)
    std::vector<std::string> elf_paths;  // the ELF files elf_cross_check was given, in turn
    int loads = 0, mtime_queries = 0, refreshes = 0;
    std::vector<int> pictures;
    std::vector<std::pair<int, int>> ends;  // end_operation (picture, ms)
};

extern ScriptedBoard board;
extern WindowStandIns window;
void reset_stand_ins();
int total_sleep_ms();
