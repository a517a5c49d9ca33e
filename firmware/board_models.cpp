/*
 * Holds the table of board models and answers questions about a board from its row, found by index
 * from the usage a device reports or by a scan for a code size. It also remembers the last code
 * size in a static variable backed by the settings store, so that a size can be given with no
 * board attached. Calls that touch that variable must not run at the same time.
 */
#include "firmware/board_models.h"

#include <climits>

#include "bootloader/bootloader_device.h"

#include "platform/settings_store.h"

namespace {
constexpr ReportHeader SHORT = ReportHeader::short_bytes, PAGES = ReportHeader::short_pages,
                       LONG_ADDRESS = ReportHeader::long_address;
// Bit k stands for __vector_k, so 0x1FFFFFFE asks for vectors 1 to 28 and leaves bit 0 clear.
constexpr ElfSignature avr(uint64_t vectors, uint32_t stack)
{
    return {ElfArch::avr, vectors, stack};
}
constexpr ElfSignature arm(uint32_t estack)
{
    return {ElfArch::arm, 0, estack};
}
}  // namespace

// Usage 0x21 is a second Lima: the same code size, so the same name and ELF
// signature, and the first of the two rows answers for that code size.
const BoardModel board_model_table[BOARD_MODEL_COUNT] = {
    {0x19, 0x3E00, 128, SHORT, 0x1F00, avr(0x000000001FFFFFFEull, 0x2FF), "Zintra Alpha (AT90USB162)"},
    {0x1A, 0xFC00, 256, SHORT, 0x7E00, avr(0x0000003FFFFFFFFEull, 0x10FF), "Zintra Max Alpha (AT90USB646)"},
    {0x1B, 0x7E00, 128, SHORT, 0x3F00, avr(0x000007FFFFFFFFFEull, 0xAFF), "Zintra Bravo (ATMEGA32U4)"},
    {0x1C, 0x1FC00, 256, PAGES, 0xFE00, avr(0x0000003FFFFFFFFEull, 0x20FF), "Zintra Max Bravo (AT90USB1286)"},
    {0x1D, 0x20000, 1024, LONG_ADDRESS, 0, arm(0x20002000), "Zintra Kilo (MK20DX128)"},
    {0x1E, 0x40000, 1024, LONG_ADDRESS, 0, arm(0x20008000), "Zintra Lima (MK20DX256)"},
    {0x1F, 0x80000, 1024, LONG_ADDRESS, 0, arm(0x20010000), nullptr},
    {0x20, 0xF800, 512, LONG_ADDRESS, 0, arm(0x20001800), "Zintra Mike (MKL26Z64)"},
    {0x21, 0x40000, 1024, LONG_ADDRESS, 0, arm(0x20008000), "Zintra Lima (MK20DX256)"},
};

static const char CODE_SIZE_KEY[] = "code_size";

// -1 until a board has been seen or the setting has been read.
static int32_t remembered_code_size = -1;

const BoardModel* board_model_of_code_size(int32_t code_size)
{
    for (const BoardModel& model : board_model_table)
        if (model.code_size == code_size) return &model;
    return nullptr;
}

const BoardModel* device_model(const BootloaderDevice* device)
{
    if (!device) return nullptr;
    if (device->usage < BOARD_FIRST_USAGE || device->usage > BOARD_LAST_USAGE) return nullptr;
    // The usage is the index, so rows must stay in usage order without gaps: 0x20 - 0x19 = 7 is
    // the Mike row. The range check above keeps the index within 0 to 8.
    return &board_model_table[device->usage - BOARD_FIRST_USAGE];
}

const char* board_name(int32_t code_size)
{
    const BoardModel* model = board_model_of_code_size(code_size);
    // A row may exist without a name, as for 0x80000; it reads as unknown too.
    return model && model->name ? model->name : "Unknown board";
}

int32_t device_code_size(const BootloaderDevice* device)
{
    const BoardModel* model = device_model(device);
    // The -1 matters to current_code_size, which takes any size that is not positive as no usable
    // board.
    return model ? model->code_size : -1;
}

int32_t device_block_size(const BootloaderDevice* device)
{
    const BoardModel* model = device_model(device);
    return model ? model->block_size : -1;
}

int device_version(const BootloaderDevice* device)
{
    return device ? device->version : -1;
}

int32_t current_block_size(const BootloaderDevice* attached)
{
    return device_block_size(attached);
}

namespace {

void remember_and_store(int32_t code_size)
{
    remembered_code_size = code_size;
    settings_write_int(CODE_SIZE_KEY, code_size);
    settings_flush();
}

}  // namespace

int32_t current_code_size(const BootloaderDevice* attached)
{
    int32_t attached_size = device_code_size(attached);
    if (attached_size > 0) {
        // Only a change reaches the store, so repeated calls with the same board write once.
        if (attached_size != remembered_code_size) remember_and_store(attached_size);
        return attached_size;
    }
    // Once a size is known, the store is not read again until forget_remembered_code_size.
    if (remembered_code_size > 0) return remembered_code_size;

    long stored = settings_read_int(CODE_SIZE_KEY, -1);
    // A value that does not fit the code size's type counts as invalid rather
    // than being truncated into some arbitrary size.
    remembered_code_size = (stored > 0 && stored <= INT32_MAX) ? static_cast<int32_t>(stored) : -1;
    if (remembered_code_size > 0) return remembered_code_size;

    // The default is stored as well, so a later start reads 64512 back like a size seen on a
    // board.
    remember_and_store(DEFAULT_CODE_SIZE);
    return DEFAULT_CODE_SIZE;
}

void forget_remembered_code_size()
{
    // The stored setting stays, so the next call without a known board reads it again.
    remembered_code_size = -1;
}
