// Runs of blocks for the scripted boards of the operation tests, which
// stand in for hid_write_block: a run is the same writes one after the
// other, up to the first that fails, and a scripted board decides a
// block's whole outcome at its first attempt.
#include "bootloader/hid_access.h"

int hid_write_blocks(BootloaderDevice* device, const HidBlock* blocks, int count, bool (*go_on)(),
                     HidFirstAttempt* next)
{
    *next = HidFirstAttempt();
    for (int i = 0; i < count; i++) {
        if (i > 0 && go_on != nullptr && !go_on()) return i;
        if (hid_write_block(device, blocks[i].address, blocks[i].data) != 0) {
            next->tried = true;
            return i;
        }
    }
    return count;
}

int hid_write_block_after(BootloaderDevice* device, uint32_t address, const uint8_t* data, const HidFirstAttempt& first)
{
    if (first.tried) return -1;
    return hid_write_block(device, address, data);
}
