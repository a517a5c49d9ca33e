#include "tests/vboard/avr_sim.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

extern "C" {
#include <simavr/avr_eeprom.h>
#include <simavr/sim_avr.h>
}

namespace vboard {

namespace {

void quiet_logger(avr_t*, const int, const char*, va_list) {}

// simavr sleeps in real time to keep simulated and wall-clock time together;
// the rig wants the result as fast as it can be had.
void no_sleep(avr_t*, avr_cycle_count_t) {}

// One core of each kind for the whole process, reset before every run:
// simavr's avr_terminate() does not give back what avr_init() took.
avr_t* core_for(const char* name)
{
    static auto* cores = new std::map<std::string, avr_t*>;  // kept until exit, never torn down
    auto it = cores->find(name);
    if (it != cores->end()) return it->second;
    avr_t* avr = avr_make_mcu_by_name(name);
    if (avr && avr_init(avr) != 0) {
        free(avr);
        avr = nullptr;
    }
    if (avr) {
        avr->log = LOG_NONE;
        avr->frequency = 16000000;
        avr->sleep = no_sleep;
    }
    (*cores)[name] = avr;
    return avr;
}

}  // namespace

AvrRun avr_run_flash(const char* core, const std::vector<uint8_t>& flash, uint32_t boot_address,
                     std::vector<uint8_t>* eeprom, unsigned long long max_cycles)
{
    AvrRun run;
    avr_global_logger_set(quiet_logger);
    avr_t* avr = core_for(core);
    if (!avr) return run;
    run.started = true;
    // These boards have the BOOTRST fuse programmed: every reset (a watchdog
    // reset too) starts the bootloader. The reboot command starts the program.
    avr->reset_pc = boot_address;
    avr_reset(avr);
    avr->cycle = 0;
    std::memset(avr->flash, 0xFF, avr->flashend + 1u);
    size_t size = flash.size();
    if (size > avr->flashend + 1u) size = avr->flashend + 1u;
    std::memcpy(avr->flash, flash.data(), size);
    avr->pc = 0;

    if (eeprom && !eeprom->empty()) {
        avr_eeprom_desc_t desc;
        desc.ee = eeprom->data();
        desc.offset = 0;
        desc.size = static_cast<uint32_t>(eeprom->size());
        avr_ioctl(avr, AVR_IOCTL_EEPROM_SET, &desc);
    }

    run.end = "cycle bound";
    while (avr->cycle < max_cycles) {
        if (avr->pc == boot_address) {
            run.reached_bootloader = true;
            run.end = "bootloader";
            break;
        }
        int state = avr_run(avr);
        if (state == cpu_Done) {
            run.end = "done";
            break;
        }
        if (state == cpu_Crashed) {
            run.end = "crashed";
            break;
        }
    }
    run.cycles = avr->cycle;

    if (eeprom && !eeprom->empty()) {
        avr_eeprom_desc_t desc;
        desc.ee = eeprom->data();
        desc.offset = 0;
        desc.size = static_cast<uint32_t>(eeprom->size());
        avr_ioctl(avr, AVR_IOCTL_EEPROM_GET, &desc);
    }
    return run;
}

}  // namespace vboard
