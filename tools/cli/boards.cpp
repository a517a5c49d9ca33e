#include "tools/cli/boards.h"

#include <cctype>
#include <cstdio>

#include "bootloader/board_constants.h"
#include "bootloader/hid_access.h"
#include "firmware/board_models.h"
#include "platform/hid.h"
#include "platform/serial.h"

namespace {

// A serial port of the family: its hardware ids (in the Windows form on
// every system) begin with the vendor and one of the two serial products.
bool serial_port_of_family(const plat_serial_port& port, uint16_t* product)
{
    for (const std::string& id : port.hardware_ids) {
        for (uint16_t candidate : {uint16_t(0x0483), uint16_t(0x0487)}) {
            char prefix[32];
            std::snprintf(prefix, sizeof prefix, "usb\\vid_%04x&pid_%04x", ZINTRA_VENDOR_ID, candidate);
            std::string lower;
            for (char c : id.substr(0, std::string(prefix).size())) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (lower == prefix) {
                *product = candidate;
                return true;
            }
        }
    }
    return false;
}

bool is_running_hid_product(uint16_t product)
{
    return product == 0x0482 || product == 0x0484 || product == 0x0485 || product == 0x0486 || product == 0x0488;
}

std::string product_text(const char* kind, uint16_t product)
{
    char text[32];
    std::snprintf(text, sizeof text, "%s %04x:%04x", kind, ZINTRA_VENDOR_ID, product);
    return text;
}

// A running board's HID interface for the reboot request and the serial
// emulation: one of the family's products, on the family's usage page.
bool running_hid_interface(const plat_hid_entry& entry, uint16_t* product)
{
    uint16_t vendor = entry.vendor_id, release = entry.release;
    *product = entry.product_id;
    if (entry.ids_known && (vendor != ZINTRA_VENDOR_ID || !is_running_hid_product(*product))) return false;
    plat_hid* handle = plat_hid_open(entry.path, nullptr);
    if (!handle) return false;
    bool ours = entry.ids_known || (plat_hid_attributes(handle, &vendor, product, &release) == PLAT_OK &&
                                    vendor == ZINTRA_VENDOR_ID && is_running_hid_product(*product));
    plat_hid_caps caps;
    ours = ours && plat_hid_capabilities(handle, &caps) == PLAT_OK && caps.usage_page == RUNNING_HID_USAGE_PAGE;
    plat_hid_close(handle);
    return ours;
}

}  // namespace

bool find_bootloader_boards(std::vector<BoardFacts>* out)
{
    out->clear();
    std::vector<BootloaderListing> listings;
    if (hid_list_bootloaders(&listings) != 0) return false;
    for (const BootloaderListing& listing : listings) {
        BoardFacts board;
        board.location = listing.location;
        board.node = listing.path;
        board.mode = "bootloader";
        board.in_use = listing.in_use;
        board.version = listing.version;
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
    std::vector<plat_serial_port> ports;
    if (plat_serial_list(&ports) == PLAT_OK) {
        for (const plat_serial_port& port : ports) {
            uint16_t product = 0;
            if (!serial_port_of_family(port, &product)) continue;
            BoardFacts board;
            board.location = port.location;
            board.node = port.path;
            board.mode = "running";
            board.product = product_text("serial", product);
            out->push_back(board);
        }
    }
    std::vector<plat_hid_entry> entries;
    if (plat_hid_list(&entries) == PLAT_OK) {
        for (const plat_hid_entry& entry : entries) {
            uint16_t product = 0;
            if (!running_hid_interface(entry, &product)) continue;
            BoardFacts board;
            board.location = entry.location;
            board.node = entry.path;
            board.mode = "running";
            board.product = product_text("hid", product);
            out->push_back(board);
        }
    }
}

bool board_is(const BoardFacts& board, const std::string& name)
{
    return (!board.location.empty() && board.location == name) || board.node == name;
}
