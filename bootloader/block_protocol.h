// The bootloader's one message: an output report carrying an address and one
// block of data.  Block writes, the reboot command and the update trigger
// differ only in the address.
#pragma once

#include <cstdint>

#include "bootloader/board_constants.h"
#include "bootloader/bootloader_device.h"

constexpr int BLOCK_REPORT_MAX = 1024 + 65;

struct BlockReport {
    uint8_t bytes[BLOCK_REPORT_MAX];
    int length;           // B + 3 (short header) or B + 65 (long header); 0 without a model
    int retry_budget_ms;  // 0: one attempt; 2500 for long-header models
};

// Builds the report for the device's model from the address and the first B
// bytes of data.  A device without a model gives length 0.
void build_block_report(const BootloaderDevice* device, uint32_t address, const uint8_t* data, BlockReport* report);

// A bootloader updater for one of the two updatable models.
struct UpdaterImage {
    int32_t code_size;      // 0x20000 (Kilo) or 0xF800 (Mike)
    const uint8_t* part_a;  // written from address 0
    int32_t size_a;         // 1040
    const uint8_t* part_b;  // written from UPDATER_PART_B_ADDRESS
    int32_t size_b;         // 16896 (Kilo) or 31232 (Mike)
    int target_version;     // 102
};

constexpr uint32_t UPDATER_PART_B_ADDRESS = 0x1C00;

// The updater of the model with that code size, or nullptr.
const UpdaterImage* updater_for_code_size(int32_t code_size);

// The pass over an updater's blocks for a board of that block size, with the
// caller's cursor as in image_next_block: every block of part A, then every
// block from UPDATER_PART_B_ADDRESS on that part B covers, then -1.  Without
// an updater or with a block size that is not positive the pass is empty.
int update_next_block(const UpdaterImage* image, int32_t block_size, int* cursor);

// Fills destination with the updater's bytes of [address, address + length),
// 0xFF where neither part lies; nothing for a length that is not positive.
void update_read_block(const UpdaterImage* image, uint32_t address, int32_t length, uint8_t* destination);
