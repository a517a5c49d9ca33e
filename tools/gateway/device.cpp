// The gateway's device side: one serial-emulation board at a time, read
// without blocking, written through report writes that the loop never
// waits for.
#include "tools/gateway/gateway.h"

#include "bootloader/board_constants.h"
#include "platform/hid.h"
#include "platform/named_lock.h"
#include "platform/verbose_log.h"

#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <vector>

bool device_change_pending = true;

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t REPORT_BYTES = 33;        // report number 0, then 32 payload bytes
constexpr size_t READ_BUFFER_BYTES = 256;  // one input report fits
constexpr size_t BURST_BYTES = 16 * READ_BUFFER_BYTES;

// The most input reports one pass takes from the board: as many as hidraw
// queues for a reader.  A board that sends without pause must leave the
// loop time for the clients and for new connections.
constexpr int REPORTS_PER_PASS = 64;

// How long one report may take the board before it counts as failed (and
// the rest of its chunk is dropped).  A healthy board takes a report within
// a few USB frames; the margin is for a busy machine, where a report that
// merely came late would be lost.  The loop goes on serving meanwhile.
constexpr int REPORT_WRITE_TIMEOUT_MS = 250;

using Report = std::array<uint8_t, REPORT_BYTES>;

GatewayOptions options;
plat_hid* device = nullptr;
plat_named_lock* claim = nullptr;  // tells other gateways that this board is served
std::string device_place;          // its location (or node), for the log

// The reports of the chunk being written, the one in the board's hands
// first (`writing`), and the time by which the next end must come.
std::deque<Report> outgoing;
bool writing = false;
Clock::time_point write_deadline;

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

// The lock's name: the board's place, spelt with what every system allows
// in such a name.
std::string claim_name(const std::string& place)
{
    std::string name = "gateway-";
    for (char c : place) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        name += plain ? c : '_';
    }
    return name;
}

void drop_output()
{
    outgoing.clear();
    writing = false;
}

void device_close()
{
    plat_hid_close(device);
    device = nullptr;
    plat_named_lock_release(claim);
    claim = nullptr;
    drop_output();
    verbose_log("the board at %s has gone", device_place.c_str());
}

// Reads the reports that have arrived, up to the bound, and hands them on
// together: one send per client for a burst of reports instead of one per
// report.
void read_loop()
{
    uint8_t burst[BURST_BYTES];
    size_t held = 0;
    for (int reports = 0; reports < REPORTS_PER_PASS; ++reports) {
        int n = plat_hid_read(device, burst + held, READ_BUFFER_BYTES);
        if (n <= 0) {
            if (held > 0) broadcast_to_clients(burst, held);
            if (n == PLAT_GONE) {
                // Its handle would stay ready for ever: close it now and
                // look for another board.
                device_close();
                device_change_pending = true;
            }
            return;
        }
        held += static_cast<size_t>(n);
        if (held + READ_BUFFER_BYTES > sizeof burst) {
            broadcast_to_clients(burst, held);
            held = 0;
        }
    }
    // More may be waiting: the handle stays ready for the next pass.
    if (held > 0) broadcast_to_clients(burst, held);
}

void give_up_chunk(const char* why)
{
    verbose_log("%s: the rest of the chunk (%d reports) is dropped", why, static_cast<int>(outgoing.size()));
    drop_output();
}

}  // namespace

void device_configure(const GatewayOptions& given)
{
    options = given;
}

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
        if (!options.board.empty() && entry.location != options.board && entry.path != options.board) continue;
        plat_hid* candidate = open_if_serial(entry);
        if (!candidate) continue;
        std::string place = entry.location.empty() ? entry.path : entry.location;
        int status = PLAT_ERROR;
        plat_named_lock* lock = plat_named_lock_take(claim_name(place), &status);
        if (!lock) {
            verbose_log("the board at %s (%s) is %s: not taken", place.c_str(), entry.path.c_str(),
                        status == PLAT_BUSY ? "served by another gateway" : "not to be marked as served here");
            plat_hid_close(candidate);
            continue;
        }
        device = candidate;
        claim = lock;
        device_place = place;
        verbose_log("serving the board at %s (%s)", place.c_str(), entry.path.c_str());
        read_loop();
        return;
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

bool device_takes_data()
{
    return !device || (!writing && outgoing.empty());
}

intptr_t device_write_wait_handle()
{
    if (!device || (!writing && outgoing.empty())) return plat_hid_write_wait_handle(nullptr);
    return plat_hid_write_wait_handle(device);
}

int device_write_due_ms()
{
    if (!device || (!writing && outgoing.empty())) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(write_deadline - Clock::now()).count();
    // Rounded up, so that the wait does not wake just before the deadline.
    return left < 0 ? 0 : static_cast<int>(left) + 1;
}

void device_write_progress()
{
    while (device && (writing || !outgoing.empty())) {
        if (writing) {
            int result = plat_hid_write_result(device);
            if (result == 0) {
                // The board still holds it; it may take it later, but what
                // follows is not made to wait that long.
                if (Clock::now() >= write_deadline) give_up_chunk("the board did not take a report in time");
                return;
            }
            writing = false;
            if (result != static_cast<int>(REPORT_BYTES)) {
                give_up_chunk("the board refused a report");
                return;
            }
            write_deadline = Clock::now() + std::chrono::milliseconds(REPORT_WRITE_TIMEOUT_MS);
            if (outgoing.empty()) return;
        }
        int started = plat_hid_write_start(device, outgoing.front().data(), REPORT_BYTES);
        if (started == PLAT_BUSY) {
            // A report given up on earlier is still in the board's hands;
            // this one follows it when it ends, if it ends in time.
            if (Clock::now() >= write_deadline) give_up_chunk("the board is still busy with an earlier report");
            return;
        }
        if (started != PLAT_OK) {
            give_up_chunk("a report could not be started");
            return;
        }
        outgoing.pop_front();
        writing = true;
    }
}

void device_send(const uint8_t* bytes, size_t length)
{
    if (!device || !bytes) return;
    Report report{};
    size_t position = 1;
    for (size_t i = 0; i < length; ++i) {
        if (bytes[i] == 0) continue;
        report[position++] = bytes[i];
        if (position == REPORT_BYTES) {
            outgoing.push_back(report);
            report.fill(0);
            position = 1;
        }
    }
    if (position > 1) outgoing.push_back(report);  // the rest is still zero
    if (outgoing.empty()) return;
    write_deadline = Clock::now() + std::chrono::milliseconds(REPORT_WRITE_TIMEOUT_MS);
    device_write_progress();
}
