// Runs an AVR board's flash in simavr after a reboot command.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vboard {

struct AvrRun {
    bool started = false;  // the core could be made
    bool reached_bootloader = false;
    unsigned long long cycles = 0;
    std::string end;  // "bootloader", "cycle bound", "done", "crashed"
};

// Runs `flash` (code-size bytes, placed at 0) from address 0 on `core` until
// the program counter reaches `boot_address` (a byte address), the program
// ends or crashes, or `max_cycles` have passed. `eeprom` is the chip's EEPROM
// before the run and what the program left in it afterwards.
AvrRun avr_run_flash(const char* core, const std::vector<uint8_t>& flash, uint32_t boot_address,
                     std::vector<uint8_t>* eeprom, unsigned long long max_cycles);

}  // namespace vboard
