// The nine board models of the family and which one is attached.
#pragma once

#include <cstdint>

#include "bootloader/bootloader_device.h"

struct BoardModel {
    uint16_t usage;      // bootloader collection usage (page 0xFF9C)
    int32_t code_size;   // programmable flash bytes from address 0: the model's identity
    int32_t block_size;  // bytes per write block
};

constexpr int BOARD_MODEL_COUNT = 9;
constexpr uint16_t BOARD_FIRST_USAGE = 0x19;
constexpr uint16_t BOARD_LAST_USAGE = 0x21;
constexpr int32_t DEFAULT_CODE_SIZE = 64512;  // the Zintra Max Alpha, for a first run

extern const BoardModel board_model_table[BOARD_MODEL_COUNT];  // indexed by usage - 0x19

// The connected board in bootloader mode, or nullptr.  Held by the presence
// poll; the operation controller closes and reopens it during an operation.
extern BootloaderDevice* connected_device;

const char* board_name(int32_t code_size);
int32_t device_code_size(const BootloaderDevice* device);
int32_t device_block_size(const BootloaderDevice* device);
int device_version(const BootloaderDevice* device);
int32_t current_block_size();
int32_t current_code_size();  // never <= 0; may write "code_size"

// Forgets the remembered code size, as at process start (for a fresh store).
void forget_remembered_code_size();
