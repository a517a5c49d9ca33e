// The gateway's device side: one serial-emulation board at a time, read
// without blocking, written through bounded report writes.
#include "tools/gateway/gateway.h"

#include "bootloader/board_constants.h"
#include "platform/hid.h"

#include <cstring>
#include <vector>

bool device_change_pending = true;

namespace {

constexpr size_t REPORT_BYTES = 33;  // report number 0, then 32 payload bytes
constexpr size_t READ_BUFFER_BYTES = 256;   // one input report fits
constexpr size_t BURST_BYTES = 16 * READ_BUFFER_BYTES;

// A board that stops taking reports costs the loop this long per chunk:
// the rest of the chunk is dropped, and every other client waits meanwhile.
// A healthy board takes a report within a few USB frames; the margin is for
// a busy machine, where a report that merely came late would be lost.
constexpr int REPORT_WRITE_TIMEOUT_MS = 250;

plat_hid* device = nullptr;

// Opens the interface when it is a board's serial emulation.
plat_hid* open_if_serial(const plat_hid_entry& entry)
{
    // The list may know the ids already: no need to open other devices.
    if (entry.ids_known && !is_running_hid_product(entry.vendor_id, entry.product_id)) return nullptr;
    plat_hid* candidate = plat_hid_open(entry.path, nullptr);
    if (!candidate) return nullptr;
    uint16_t vendor_id = 0, product_id = 0, release = 0;
    plat_hid_caps caps;
    if (plat_hid_attributes(candidate, &vendor_id, &product_id, &release) == PLAT_OK &&
        is_running_hid_product(vendor_id, product_id) && plat_hid_capabilities(candidate, &caps) == PLAT_OK &&
        caps.usage_page == RUNNING_HID_USAGE_PAGE)
        return candidate;
    plat_hid_close(candidate);
    return nullptr;
}

void device_close()
{
    plat_hid_close(device);
    device = nullptr;
}

// Reads every report that has arrived, until the next one is still to
// come, and hands them on together: one send per client for a burst of
// reports instead of one per report.
void read_loop()
{
    uint8_t burst[BURST_BYTES];
    size_t held = 0;
    for (;;) {
        int n = plat_hid_read(device, burst + held, READ_BUFFER_BYTES);
        if (n > 0) {
            held += static_cast<size_t>(n);
            if (held + READ_BUFFER_BYTES > sizeof burst) {
                broadcast_to_clients(burst, held);
                held = 0;
            }
            continue;
        }
        if (held > 0) broadcast_to_clients(burst, held);
        if (n == PLAT_GONE) {
            // Its handle would stay ready for ever: close it now and look
            // for another board.
            device_close();
            device_change_pending = true;
        }
        return;
    }
}

bool write_report(const uint8_t* report)
{
    return plat_hid_write(device, report, REPORT_BYTES, REPORT_WRITE_TIMEOUT_MS) == static_cast<int>(REPORT_BYTES);
}

}  // namespace

void device_scan()
{
    device_change_pending = false;
    if (device) {
        if (plat_hid_online(device) == PLAT_OK) return;
        device_close();
    }
    std::vector<plat_hid_entry> entries;
    if (plat_hid_enumerate(&entries) != PLAT_OK) return;
    for (const plat_hid_entry& entry : entries) {
        device = open_if_serial(entry);
        if (device) {
            read_loop();
            return;
        }
    }
}

bool device_is_open()
{
    return device != nullptr;
}

intptr_t device_wait_handle()
{
    return plat_hid_wait_handle(device);
}

void device_read_completed()
{
    if (device) read_loop();
}

void device_send(const uint8_t* bytes, size_t length)
{
    if (!device || !bytes) return;
    uint8_t report[REPORT_BYTES] = {0};
    size_t position = 1;
    for (size_t i = 0; i < length; ++i) {
        if (bytes[i] == 0) continue;
        report[position++] = bytes[i];
        if (position == REPORT_BYTES) {
            // A failed write loses the rest of the chunk: a board that has
            // stopped taking reports would otherwise cost the bound again
            // for every report of it.
            if (!write_report(report)) return;
            std::memset(report, 0, sizeof report);
            position = 1;
        }
    }
    if (position > 1) write_report(report);  // the rest is still zero
}
