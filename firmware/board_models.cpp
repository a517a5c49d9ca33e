#include "firmware/board_models.h"

#include <climits>

#include "platform/settings_store.h"

const BoardModel board_model_table[BOARD_MODEL_COUNT] = {
    {0x19, 0x3E00, 128},   {0x1A, 0xFC00, 256},   {0x1B, 0x7E00, 128},
    {0x1C, 0x1FC00, 256},  {0x1D, 0x20000, 1024}, {0x1E, 0x40000, 1024},
    {0x1F, 0x80000, 1024}, {0x20, 0xF800, 512},   {0x21, 0x40000, 1024},
};

BootloaderDevice* connected_device = nullptr;

static const char CODE_SIZE_KEY[] = "code_size";

// -1 until a board has been seen or the setting has been read.
static int32_t remembered_code_size = -1;

static const BoardModel* model_of(const BootloaderDevice* device)
{
    if (!device) return nullptr;
    if (device->usage < BOARD_FIRST_USAGE || device->usage > BOARD_LAST_USAGE) return nullptr;
    return &board_model_table[device->usage - BOARD_FIRST_USAGE];
}

const char* board_name(int32_t code_size)
{
    // Keyed on the code size, so usage 0x21 gets the Lima's name with 0x1E.
    switch (code_size) {
    case 0x3E00: return "Zintra Alpha (AT90USB162)";
    case 0xFC00: return "Zintra Max Alpha (AT90USB646)";
    case 0x7E00: return "Zintra Bravo (ATMEGA32U4)";
    case 0x1FC00: return "Zintra Max Bravo (AT90USB1286)";
    case 0x20000: return "Zintra Kilo (MK20DX128)";
    case 0x40000: return "Zintra Lima (MK20DX256)";
    case 0xF800: return "Zintra Mike (MKL26Z64)";
    default: return "Unknown board";
    }
}

int32_t device_code_size(const BootloaderDevice* device)
{
    const BoardModel* model = model_of(device);
    return model ? model->code_size : -1;
}

int32_t device_block_size(const BootloaderDevice* device)
{
    const BoardModel* model = model_of(device);
    return model ? model->block_size : -1;
}

int device_version(const BootloaderDevice* device)
{
    return device ? device->version : -1;
}

int32_t current_block_size()
{
    return device_block_size(connected_device);
}

static void remember_and_store(int32_t code_size)
{
    remembered_code_size = code_size;
    settings_write_int(CODE_SIZE_KEY, code_size);
    settings_flush();
}

int32_t current_code_size()
{
    int32_t attached = device_code_size(connected_device);
    if (attached > 0) {
        if (attached != remembered_code_size) remember_and_store(attached);
        return attached;
    }
    if (remembered_code_size > 0) return remembered_code_size;

    long stored = settings_read_int(CODE_SIZE_KEY, -1);
    // A value that does not fit the code size's type counts as invalid rather
    // than being truncated into some arbitrary size.
    remembered_code_size = (stored > 0 && stored <= INT32_MAX) ? static_cast<int32_t>(stored) : -1;
    if (remembered_code_size > 0) return remembered_code_size;

    remember_and_store(DEFAULT_CODE_SIZE);
    return DEFAULT_CODE_SIZE;
}

void forget_remembered_code_size()
{
    remembered_code_size = -1;
}
