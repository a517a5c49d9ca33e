/*
 * Plays the HID layer and the sleep call for the core's tests, with in-memory boards that record
 * what is written to them and can vanish and come back. Opening a board hands out a device stamped
 * with the board's current generation; leaving raises that number, so older devices stay dead even
 * after the board returns. A reboot request lets the board answer online once more before it goes,
 * and later opens count down the misses scripted for it. One mutex guards the boards, and the
 * helpers in the unnamed namespace expect their caller to hold it where they touch a board.
 */
#include "scripted_boards.h"

#include <deque>
#include <mutex>

#include "bootloader/board_constants.h"
#include "bootloader/hid_access.h"
#include "firmware/board_models.h"
#include "platform/process.h"

namespace {

std::mutex boards_mutex;
std::deque<ScriptedBoard> boards;  // stable addresses

// What a device's opaque handle really points to; hid_close deletes it together with the device.
struct Handle {
    ScriptedBoard* board;
    int generation;
};

Handle* handle_of(BootloaderDevice* device)
{
    return reinterpret_cast<Handle*>(device->handle);
}

// Null counts as gone. The generation check matters once a board has been reopened: attached is
// true again, but a device from before the reboot must still fail.
bool current(BootloaderDevice* device)
{
    if (device == nullptr) return false;
    Handle* h = handle_of(device);
    return h->board->attached && h->board->generation == h->generation;
}

void leave(ScriptedBoard* board)
{
    board->attached = false;
    board->generation++;
    board->leaving = -1;
    board->missed = 0;
}

// An empty location matches any board, so the first one able to open is taken. A detached board
// passed over on the way uses up one of its misses.
BootloaderDevice* open_locked(const std::string& location, BoardAccess access)
{
    for (ScriptedBoard& board : boards) {
        if (!location.empty() && board.location != location) continue;
        if (!board.attached) {
            if (board.missed < board.failed_opens_before_return) {
                board.missed++;
                continue;
            }
            board.attached = true;
        }
        board.opens++;
        if (access == BoardAccess::exclusive) board.exclusive_opens++;
        BootloaderDevice* device = new BootloaderDevice;
        device->handle = reinterpret_cast<plat_hid*>(new Handle{&board, board.generation});
        device->usage = board.usage;
        device->version = board.version;
        device->location = board.location;
        return device;
    }
    return nullptr;
}

}  // namespace

ScriptedBoard* add_scripted_board(const std::string& location, uint16_t usage)
{
    std::lock_guard<std::mutex> lock(boards_mutex);
    boards.emplace_back();
    boards.back().location = location;
    boards.back().usage = usage;
    return &boards.back();
}

void reset_boards()
{
    std::lock_guard<std::mutex> lock(boards_mutex);
    boards.clear();
}

BootloaderDevice* open_scripted(const std::string& location)
{
    std::lock_guard<std::mutex> lock(boards_mutex);
    return open_locked(location, BoardAccess::shared);
}

// --- the HID layer, as the core uses it -----------------------------------

BootloaderDevice* hid_open_bootloader_at(const std::string& location, BoardAccess access, int* status)
{
    std::lock_guard<std::mutex> lock(boards_mutex);
    BootloaderDevice* device = open_locked(location, access);
    if (status != nullptr) *status = device != nullptr ? 0 : -1;
    return device;
}

void hid_close(BootloaderDevice* device)
{
    if (device == nullptr) return;
    delete handle_of(device);
    delete device;
}

int hid_device_online(BootloaderDevice* device)
{
    std::lock_guard<std::mutex> lock(boards_mutex);
    if (!current(device)) return -1;
    ScriptedBoard* board = handle_of(device)->board;
    // After a reboot request leaving is 1: the next call lowers it to 0 and answers online, the
    // one after detaches the board.
    if (board->leaving == 0) {
        leave(board);
        return -1;
    }
    if (board->leaving > 0) board->leaving--;
    return 0;
}

int hid_write_block(BootloaderDevice* device, uint32_t address, const uint8_t* data)
{
    std::lock_guard<std::mutex> lock(boards_mutex);
    if (!current(device)) return -1;
    ScriptedBoard* board = handle_of(device)->board;
    int32_t bs = device_block_size(device);
    board->addresses.push_back(address);
    board->writes.emplace_back(data, data + bs);
    // The failing write is already recorded at this point, so fail_write = 2 leaves three entries.
    // The default -1 matches no index.
    if (static_cast<int>(board->writes.size()) - 1 == board->fail_write) {
        leave(board);
        // So many misses that the board does not come back within a test.
        board->failed_opens_before_return = 1 << 30;
        return -1;
    }
    if (address == REBOOT_ADDRESS || address == UPDATE_TRIGGER_ADDRESS) board->leaving = 1;
    return 0;
}

// Returns at once, so loops that wait for a board run without delay.
void plat_sleep_ms(int) {}
