// The rig's own table of board models and the report descriptors it hands out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vboard {

struct ModelRow {
    const char* name;  // config name
    int usage;
    int code_size;
    int block_size;
    bool long_header;
    bool updatable;
    const char* avr_core;  // simavr core, nullptr for ARM models
    const char* chip;      // the chip the board carries
    int eeprom_size;       // AVR models
    int part_b_size;       // updatable models: size of part B of the container
};

const ModelRow* model_by_usage(int usage);
const ModelRow* model_by_name(const std::string& name);
const std::vector<ModelRow>& model_table();

// BCD release number <-> version x 100.
int version_to_bcd(int version);

// Report descriptor of a bootloader board: one (or `value_caps`) output value
// item(s) of `report_bytes` bytes in total, no report IDs.
std::vector<uint8_t> bootloader_descriptor(int usage_page, int collection_usage, int value_usage, int value_caps,
                                           int report_bytes);
// A running board's interface on usage page 0xFFC9: 64-byte input, 32-byte
// output, 4-byte feature report, no report IDs.
std::vector<uint8_t> running_descriptor(int usage_page);
// A boot keyboard.
std::vector<uint8_t> keyboard_descriptor();
// Any other HID device: one 8-byte input report on the given page/usage.
std::vector<uint8_t> generic_descriptor(int usage_page, int usage);

constexpr int RUNNING_INPUT_BYTES = 64;
constexpr int RUNNING_OUTPUT_BYTES = 32;
constexpr int RUNNING_FEATURE_BYTES = 4;

}  // namespace vboard
