// The nine board models of the family and which one is attached.
#pragma once

#include <cstdint>

struct BootloaderDevice;

// How a model's bootloader wants the address of a block report.
enum class ReportHeader : uint8_t {
    short_bytes,   // 2 address bytes, a byte address (64 KiB of flash at most)
    short_pages,   // 2 address bytes counting 256-byte pages
    long_address,  // 4 address bytes, then 60 zero bytes before the data
};

// What the symbols of a program built for the model say: an AVR build by the
// interrupt vectors it defines and its __stack, an ARM build by its _estack.
enum class ElfArch : uint8_t { avr, arm };
struct ElfSignature {
    ElfArch arch;
    uint64_t avr_vectors;  // bit k set: __vector_k defined (AVR only)
    uint32_t stack;        // __stack (AVR) or _estack (ARM)
};

// Everything the programs know of one model: a new model is one row.
struct BoardModel {
    uint16_t usage;             // bootloader collection usage (page 0xFF9C)
    int32_t code_size;          // programmable flash bytes from address 0: the model's identity
    int32_t block_size;         // bytes per write block
    ReportHeader header;        // address layout of its block reports
    uint16_t eeprom_boot_word;  // word address the EEPROM writer jumps to its bootloader at; 0: no writer
    ElfSignature elf;
    const char* name;  // nullptr: not shown by name
};

constexpr int BOARD_MODEL_COUNT = 9;
constexpr uint16_t BOARD_FIRST_USAGE = 0x19;
constexpr uint16_t BOARD_LAST_USAGE = 0x21;
constexpr int32_t DEFAULT_CODE_SIZE = 64512;  // the Zintra Max Alpha, for a first run

extern const BoardModel board_model_table[BOARD_MODEL_COUNT];  // indexed by usage - 0x19

// The first row with that code size (the identity), or nullptr.
const BoardModel* board_model_of_code_size(int32_t code_size);
const BoardModel* device_model(const BootloaderDevice* device);  // nullptr: no board, or not of the family

const char* board_name(int32_t code_size);  // "Unknown board" for a size no named row has
int32_t device_code_size(const BootloaderDevice* device);
int32_t device_block_size(const BootloaderDevice* device);
int device_version(const BootloaderDevice* device);
// The attached board's (nullptr: none), else the remembered one's, else the
// default's; never <= 0; may write "code_size".
int32_t current_code_size(const BootloaderDevice* attached);
int32_t current_block_size(const BootloaderDevice* attached);  // -1 without a board

// Forgets the remembered code size, as at process start (for a fresh store).
void forget_remembered_code_size();
