/*
 * Answers lookups in a fixed table of board models and builds the HID report descriptors that the
 * simulated devices show to the host. Lookups hand out pointers into the table, which is never
 * changed and so keeps them valid while the program runs; static initialisers elsewhere must not
 * use it, as it may not be built yet. The descriptors are put together item by item from small
 * helpers that choose the short or long encoding by value. Their byte counts have to agree with
 * the lengths the report handlers accept.
 */
#include "tests/vboard/models.h"

#include <cctype>

namespace vboard {

namespace {

// The two simavr cores this Debian build lacks are replaced by the chips with
// the same flash, RAM start and EEPROM size and the same EEPROM registers.
const std::vector<ModelRow> kModels = {
    {"alpha", 0x19, 0x3E00, 128, false, false, "at90usb162", "at90usb162", 512, 0},
    {"maxalpha", 0x1A, 0xFC00, 256, false, false, "atmega644", "at90usb646", 2048, 0},
    {"bravo", 0x1B, 0x7E00, 128, false, false, "atmega32u4", "atmega32u4", 1024, 0},
    {"maxbravo", 0x1C, 0x1FC00, 256, false, false, "atmega1284p", "at90usb1286", 4096, 0},
    {"kilo", 0x1D, 0x20000, 1024, true, true, nullptr, "mk20dx128", 0, 16896},
    {"lima", 0x1E, 0x40000, 1024, true, false, nullptr, "mk20dx256", 0, 0},
    {"model1f", 0x1F, 0x80000, 1024, true, false, nullptr, "unknown", 0, 0},
    {"mike", 0x20, 0xF800, 512, true, true, nullptr, "mkl26z64", 0, 31232},
    {"lima21", 0x21, 0x40000, 1024, true, false, nullptr, "mk20dx256", 0, 0},
};

// The low two bits of an item's first byte give its data size, so 0x05 carries one byte and 0x06
// two, low byte first. Page 0xFFC9 becomes 06 C9 FF.
void put_usage_page(std::vector<uint8_t>& d, int page)
{
    if (page <= 0xFF) {
        d.insert(d.end(), {0x05, static_cast<uint8_t>(page)});
    } else {
        d.insert(d.end(), {0x06, static_cast<uint8_t>(page & 0xFF), static_cast<uint8_t>(page >> 8)});
    }
}

void put_usage(std::vector<uint8_t>& d, int usage)
{
    if (usage <= 0xFF) {
        d.insert(d.end(), {0x09, static_cast<uint8_t>(usage)});
    } else {
        d.insert(d.end(), {0x0A, static_cast<uint8_t>(usage & 0xFF), static_cast<uint8_t>(usage >> 8)});
    }
}

// A 1088-byte report, 64 header bytes and a 1024-byte block, becomes 96 40 04. The report number
// byte is not part of the count.
void put_count(std::vector<uint8_t>& d, int count)
{
    if (count <= 0xFF) {
        d.insert(d.end(), {0x95, static_cast<uint8_t>(count)});
    } else {
        d.insert(d.end(), {0x96, static_cast<uint8_t>(count & 0xFF), static_cast<uint8_t>(count >> 8)});
    }
}

void put_byte_values(std::vector<uint8_t>& d)
{
    // Values run from 0 to 255 in 8-bit fields. The maximum needs the two-byte form, because
    // logical limits are signed and a single 0xFF would mean -1.
    d.insert(d.end(), {0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08});
}

}  // namespace

const std::vector<ModelRow>& model_table()
{
    return kModels;
}

const ModelRow* model_by_usage(int usage)
{
    for (const ModelRow& row : kModels) {
        if (row.usage == usage) return &row;
    }
    return nullptr;
}

// Only the argument is lowered, so names in the table must be lower case to be found. No match
// gives nullptr.
const ModelRow* model_by_name(const std::string& name)
{
    std::string lower;
    // The cast to unsigned char is needed because tolower() is undefined for negative char values.
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const ModelRow& row : kModels) {
        if (lower == row.name) return &row;
    }
    return nullptr;
}

// Puts one decimal digit in each nibble: 101 gives 0x0101 and 1234 gives 0x1234. Versions from
// 10000 up lose their leading digits.
int version_to_bcd(int version)
{
    int major = (version / 100) % 100;
    int minor = version % 100;
    return ((major / 10) << 12) | ((major % 10) << 8) | ((minor / 10) << 4) | (minor % 10);
}

std::vector<uint8_t> bootloader_descriptor(int usage_page, int collection_usage, int value_usage, int value_caps,
                                           int report_bytes)
{
    std::vector<uint8_t> d;
    put_usage_page(d, usage_page);
    put_usage(d, collection_usage);
    d.insert(d.end(), {0xA1, 0x01});
    put_byte_values(d);
    // Splits the report into one byte and the rest under two neighbouring usages, so the total
    // length stays the same. A one-byte report cannot be split and gets a single item; a
    // value_caps of 0 leaves the collection without any output item.
    if (value_caps >= 2 && report_bytes > 1) {
        put_usage(d, value_usage);
        put_count(d, 1);
        d.insert(d.end(), {0x91, 0x02});
        put_usage(d, value_usage + 1);
        put_count(d, report_bytes - 1);
        d.insert(d.end(), {0x91, 0x02});
    } else if (value_caps >= 1) {
        put_usage(d, value_usage);
        put_count(d, report_bytes);
        d.insert(d.end(), {0x91, 0x02});
    }
    d.push_back(0xC0);
    return d;
}

// Declares input, output and feature reports in that order, told apart by the item bytes 0x81,
// 0x91 and 0xB1. The sizes come from the same constants that running_output() and feature_report()
// check against.
std::vector<uint8_t> running_descriptor(int usage_page)
{
    std::vector<uint8_t> d;
    put_usage_page(d, usage_page);
    put_usage(d, 0x04);
    d.insert(d.end(), {0xA1, 0x01});
    put_byte_values(d);
    put_usage(d, 0x75);
    put_count(d, RUNNING_INPUT_BYTES);
    d.insert(d.end(), {0x81, 0x02});
    put_usage(d, 0x76);
    put_count(d, RUNNING_OUTPUT_BYTES);
    d.insert(d.end(), {0x91, 0x02});
    put_usage(d, 0x77);
    put_count(d, RUNNING_FEATURE_BYTES);
    d.insert(d.end(), {0xB1, 0x02});
    d.push_back(0xC0);
    return d;
}

std::vector<uint8_t> keyboard_descriptor()
{
    return {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01,
            0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
            0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
            0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0};
}

std::vector<uint8_t> generic_descriptor(int usage_page, int usage)
{
    std::vector<uint8_t> d;
    put_usage_page(d, usage_page);
    put_usage(d, usage);
    d.insert(d.end(), {0xA1, 0x01});
    put_byte_values(d);
    // The device has a single input report of eight bytes and nothing the host could write.
    put_usage(d, 0x01);
    put_count(d, 8);
    d.insert(d.end(), {0x81, 0x02, 0xC0});
    return d;
}

}  // namespace vboard
