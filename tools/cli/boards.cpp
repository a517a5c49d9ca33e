/*
 * Turns the listing of bootloaders and the search for running boards into BoardFacts records. Both
 * finders empty the caller's vector before filling it, so repeated calls do not pile up boards,
 * and board_is compares one such record with a name.
 */
#include "tools/cli/boards.h"

#include <cstdio>

#include "bootloader/board_constants.h"
#include "bootloader/hid_access.h"
#include "firmware/board_models.h"
#include "tools/reboot/reboot_request.h"

namespace {

std::string product_text(RunningKind kind, uint16_t product)
{
    char text[32];
    std::snprintf(text, sizeof text, "%s %04x:%04x", kind == RunningKind::serial_port ? "serial" : "hid",
                  ZINTRA_VENDOR_ID, product);
    return text;
}

}  // namespace

bool find_bootloader_boards(std::vector<BoardFacts>* out)
{
    // Emptied before the listing is tried, so a false return leaves no boards of an earlier call
    // behind.
    out->clear();
    std::vector<BootloaderListing> listings;
    if (hid_list_bootloaders(&listings) != 0) return false;
    for (const BootloaderListing& listing : listings) {
        BoardFacts board;
        board.location = listing.location;
        board.serial_number = listing.serial_number;
        board.node = listing.path;
        board.mode = BoardMode::bootloader;
        board.in_use = listing.in_use;
        board.no_access = listing.no_access;
        board.version = listing.version;
        // With a usage of 0, model and code_size keep their defaults. Otherwise a local device
        // carrying just the usage is what the code size, and from it the name, is derived from.
        if (listing.usage != 0) {
            BootloaderDevice model;
            model.usage = listing.usage;
            board.code_size = device_code_size(&model);
            board.model = board_name(board.code_size);
        }
        out->push_back(board);
    }
    return true;
}

void find_running_boards(std::vector<BoardFacts>* out)
{
    out->clear();
    for (const RunningBoard& running : list_running_boards()) {
        BoardFacts board;
        board.location = running.location;
        board.serial_number = running.serial_number;
        board.node = running.path;
        board.mode = BoardMode::running;
        board.product = product_text(running.kind, running.product_id);
        out->push_back(board);
    }
}

bool board_is(const BoardFacts& board, const std::string& name)
{
    // An unknown location must not count: two empty strings would compare equal.
    return (!board.location.empty() && board.location == name) || board.node == name;
}
