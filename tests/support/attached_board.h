// The board that the size queries of a test are about, for a fixture to
// derive from beside its test base: a settings store of the test's own,
// where the remembered code size lives, and nothing remembered or attached
// at the start or left so at the end.
#pragma once

#include <cstdint>

#include "bootloader/bootloader_device.h"
#include "firmware/board_models.h"
#include "platform/settings_store.h"

struct AttachedBoard {
    void attach_set_up()
    {
        previous_store = settings_store;
        settings_store = &store;
        forget_remembered_code_size();
        attached = nullptr;
    }
    void attach_tear_down()
    {
        attached = nullptr;
        forget_remembered_code_size();
        settings_store = previous_store;
    }
    void attach(uint16_t usage)
    {
        board.usage = usage;
        attached = &board;
    }

    MemorySettingsStore store;
    SettingsStore* previous_store = nullptr;
    BootloaderDevice board;
    BootloaderDevice* attached = nullptr;  // nullptr: no board
};
