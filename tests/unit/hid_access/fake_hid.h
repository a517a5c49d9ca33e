// A scripted stand-in for the HID seam (platform/hid.h) and for the clock of
// the process seam, so that the bootloader's HID logic runs without devices
// and without sleeping.
#pragma once

#include "platform/hid.h"

#include <cstdint>
#include <string>
#include <vector>

struct FakeHidDevice {
    plat_hid_entry entry;
    int open_status = PLAT_OK;  // what plat_hid_open reports for this node
    int attributes_status = PLAT_OK;
    int caps_status = PLAT_OK;
    plat_hid_caps caps;
    bool online = true;
    // Writes: after the first `takes_first`, which are taken, the next
    // `refusals` attempts fail with `refusal`, later ones
    // take the whole report (or one byte less with `short_writes`).  -1
    // refusals: never accepted.
    int refusals = 0;
    int refusal = PLAT_BUSY;
    int takes_first = 0;  // attempts taken before the refusals begin
    bool short_writes = false;
    int attempt_ms = 0;  // fake time one attempt takes (bounded by its timeout)

    // Observed.
    int opens = 0;
    std::vector<std::vector<uint8_t>> writes;
    std::vector<int> timeouts;
    std::vector<unsigned long long> attempt_times;  // fake time at each attempt, 100-ns units
};

namespace fake_hid {

void reset();
// Adds a device at the end of the enumeration; the reference stays valid until reset().
FakeHidDevice& add(const std::string& path, uint16_t vendor, uint16_t product, uint16_t release);
FakeHidDevice& bootloader(const std::string& path, uint16_t usage, uint16_t release = 0x0101);
void remove(const std::string& path);

extern int list_status;  // PLAT_OK, or the failure plat_hid_list reports
// The platform's kept list as a watch that has heard of nothing since:
// while frozen, plat_hid_list hands out the devices as they were when it was
// frozen; plat_hid_enumerate always tells the devices as they are.
void freeze_kept_list();
int open_handles();

// The fake clock handed to hid_set_clock, and what the platform clock saw.
unsigned long long now_100ns();
void sleep_ms(int milliseconds);
extern unsigned long long time_100ns;
extern int platform_sleeps;

}  // namespace fake_hid
