// Finding a board in bootloader mode among the system's HID interfaces,
// sending it reports with its model's retry rule, and noticing when it is
// gone.  The "HID/win32: " prefix of the log lines is the Loader's own text on
// every system.
#include "bootloader/hid_access.h"

#include "bootloader/block_protocol.h"
#include "bootloader/board_constants.h"
#include "firmware/board_models.h"
#include "platform/hid.h"
#include "platform/process.h"
#include "platform/verbose_log.h"

#include <algorithm>
#include <climits>
#include <iterator>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr uint16_t USAGE_NEEDING_VALUE_CHECK = 0x1B;
constexpr uint16_t VALUE_USAGE_OF_0x1B = 0x2D;
constexpr int RETRY_PAUSE_MS = 15;

// One write attempt may block in the system until the board takes or refuses
// the report; these bounds keep a board that does neither from holding the
// Loader's window.  Long-header models retry for 2.5 s, so an attempt gets at
// most a fifth of that and never more than what is left of the budget.  A
// short-header model gets exactly one attempt: its bootloader takes a report
// within a page write (milliseconds), so a second is a generous bound that
// still leaves the window responsive.
constexpr int LONG_ATTEMPT_MS = 500;
constexpr int SINGLE_ATTEMPT_MS = 1000;
constexpr int SHORTEST_ATTEMPT_MS = 50;

const HidClock platform_clock = {plat_time_100ns, plat_sleep_ms};
HidClock active_clock = platform_clock;

// Nodes whose permission problem was already reported: a poll every 250 ms
// must not repeat the hint.  A node leaves the set once it could be opened.
// The hint needs the identities before the open, so it is given only where
// the list carries them (Linux, where a udev rule grants the access).
std::set<std::string> hinted_nodes;

void log_unless_quiet(const char* line)
{
    if (!hid_quiet) verbose_log("%s", line);
}

void hint_permission(const plat_hid_entry& entry)
{
    if (!hinted_nodes.insert(entry.path).second) return;
    verbose_log(
        "HID/win32: no permission to open %s (vid:%04X pid:%04X), install the udev rule 70-zintra.rules "
        "as /etc/udev/rules.d/70-zintra.rules (or in /usr/lib/udev/rules.d/) and replug the board",
        entry.path.c_str(), entry.vendor_id, entry.product_id);
}

// Running boards' nodes already tried once while present: a board that runs
// its program is not the Loader's, so it is opened only to see whether the
// reboot utility and the gateway will be able to, and only once.
std::set<std::string> probed_nodes;

void check_running_board_access(const plat_hid_entry& entry)
{
    if (!probed_nodes.insert(entry.path).second) return;
    int status = PLAT_ERROR;
    plat_hid* handle = plat_hid_open(entry.path, &status);
    if (handle)
        plat_hid_close(handle);
    else if (status == PLAT_NO_ACCESS)
        hint_permission(entry);
}

// A node that left the list may come back as another board.
void forget_absent_nodes(const std::vector<plat_hid_entry>& entries)
{
    for (auto it = probed_nodes.begin(); it != probed_nodes.end();) {
        bool present =
            std::any_of(entries.begin(), entries.end(), [&](const plat_hid_entry& e) { return e.path == *it; });
        it = present ? std::next(it) : probed_nodes.erase(it);
    }
}

int bcd_byte(unsigned value)
{
    unsigned high = value >> 4, low = value & 0x0F;
    if (high > 9 || low > 9) return 0;
    return static_cast<int>(high * 10 + low);
}

int version_from_release(uint16_t release)
{
    return bcd_byte(release >> 8) * 100 + bcd_byte(release & 0xFF);
}

}  // namespace

void hid_set_clock(const HidClock* clock)
{
    active_clock = clock ? *clock : platform_clock;
}

namespace {

// The scan's state (the platform's list, the hinted and probed nodes) is
// shared by every thread that looks for boards.
std::mutex scan_mutex;
bool kept_list = true;

// The system's HID interfaces, from the list asked for.  Called with the
// scan's mutex held.
int list_entries(std::vector<plat_hid_entry>* entries)
{
    return kept_list ? plat_hid_list(entries) : plat_hid_enumerate(entries);
}

plat_hid* open_node(const std::string& path, BoardAccess access, int* status)
{
    return access == BoardAccess::exclusive ? plat_hid_open_exclusive(path, status) : plat_hid_open(path, status);
}

// The interface opened as a board in bootloader mode, or nullptr (with the
// reason in `status` when the board could not be opened: PLAT_BUSY while
// another program has it, PLAT_NO_ACCESS without permission; PLAT_ERROR for
// anything that is not a board).
BootloaderDevice* open_if_bootloader(const plat_hid_entry& entry, BoardAccess access, int* status)
{
    *status = PLAT_ERROR;
    uint16_t vendor = entry.vendor_id, product = entry.product_id, release = entry.release;
    plat_hid* handle = nullptr;
    if (entry.ids_known) {
        // The identities come with the list: only the board is opened.
        if (!hid_quiet) verbose_log("HID/win32:  vid:%04X pid:%04X ver:%04X", vendor, product, release);
        if (vendor != ZINTRA_VENDOR_ID || !is_family_product(product)) return nullptr;
        if (product != BOOTLOADER_PRODUCT_ID) {
            check_running_board_access(entry);
            return nullptr;
        }
        int open_status = PLAT_ERROR;
        handle = open_node(entry.path, access, &open_status);
        if (!handle) {
            if (open_status == PLAT_NO_ACCESS) hint_permission(entry);
            *status = open_status;
            return nullptr;
        }
    } else {
        int open_status = PLAT_ERROR;
        handle = open_node(entry.path, access, &open_status);
        if (!handle) {
            // Without identities a busy interface may be any device; only
            // a caller that asked for a place learns that it was busy.
            if (open_status == PLAT_BUSY) *status = PLAT_BUSY;
            return nullptr;
        }
        if (plat_hid_attributes(handle, &vendor, &product, &release) != PLAT_OK) {
            plat_hid_close(handle);
            return nullptr;
        }
        if (!hid_quiet) verbose_log("HID/win32:  vid:%04X pid:%04X ver:%04X", vendor, product, release);
        if (vendor != ZINTRA_VENDOR_ID || product != BOOTLOADER_PRODUCT_ID) {
            plat_hid_close(handle);
            return nullptr;
        }
    }
    hinted_nodes.erase(entry.path);

    plat_hid_caps caps;
    int caps_status = plat_hid_capabilities(handle, &caps);
    if (caps_status != PLAT_OK) {
        // A descriptor that cannot be read is what a failed preparse is on
        // Windows; one that reads but cannot be parsed is the caps failure.
        log_unless_quiet(caps_status == PLAT_ERROR ? "HID/win32: HidP_GetCaps failed"
                                                   : "HID/win32: HidD_GetPreparsedData failed");
        plat_hid_close(handle);
        return nullptr;
    }
    if (caps.output_value_caps != 1 ||
        (caps.usage == USAGE_NEEDING_VALUE_CHECK && caps.first_output_value_usage != VALUE_USAGE_OF_0x1B)) {
        plat_hid_close(handle);
        return nullptr;
    }
    if (!hid_quiet) verbose_log("HID/win32:  usage_page:%04X, usage:%04X", caps.usage_page, caps.usage);
    if (caps.usage_page != BOOTLOADER_USAGE_PAGE || caps.usage < BOARD_FIRST_USAGE || caps.usage > BOARD_LAST_USAGE) {
        plat_hid_close(handle);
        return nullptr;
    }
    BootloaderDevice* device = new (std::nothrow) BootloaderDevice;
    if (!device) {
        plat_hid_close(handle);
        if (!hid_quiet)
            verbose_log("HID/win32: Unable to allocate memory, %d bytes", static_cast<int>(sizeof(BootloaderDevice)));
        return nullptr;
    }
    device->handle = handle;
    device->usage = caps.usage;
    device->version = version_from_release(release);
    device->location = entry.location;
    *status = PLAT_OK;
    return device;
}

// The first board in bootloader mode at that place ("" for anywhere).
BootloaderDevice* open_first(const std::string& location, BoardAccess access, int* status)
{
    std::lock_guard<std::mutex> lock(scan_mutex);
    int result = PLAT_ERROR;
    std::vector<plat_hid_entry> entries;
    if (list_entries(&entries) != PLAT_OK) {
        log_unless_quiet("HID/win32: SetupDiGetClassDevs failed");
        hid_quiet = 1;
        if (status) *status = result;
        return nullptr;
    }
    forget_absent_nodes(entries);
    for (const plat_hid_entry& entry : entries) {
        // Boards elsewhere are not looked at, nor logged, while one waits.
        if (!location.empty() && entry.location != location && entry.path != location) continue;
        int entry_status = PLAT_ERROR;
        BootloaderDevice* device = open_if_bootloader(entry, access, &entry_status);
        if (device) {
            hid_quiet = 0;
            if (status) *status = PLAT_OK;
            return device;
        }
        if (entry_status == PLAT_BUSY || (entry_status == PLAT_NO_ACCESS && result != PLAT_BUSY)) result = entry_status;
    }
    hid_quiet = 1;
    if (status) *status = result;
    return nullptr;
}

}  // namespace

void hid_use_kept_list(bool kept)
{
    std::lock_guard<std::mutex> lock(scan_mutex);
    kept_list = kept;
}

BootloaderDevice* hid_open_bootloader()
{
    return open_first("", BoardAccess::shared, nullptr);
}

BootloaderDevice* hid_open_bootloader_at(const std::string& location)
{
    return open_first(location, BoardAccess::shared, nullptr);
}

BootloaderDevice* hid_open_bootloader_at(const std::string& location, BoardAccess access, int* status)
{
    return open_first(location, access, status);
}

int hid_list_bootloaders(std::vector<BootloaderListing>* out)
{
    out->clear();
    std::lock_guard<std::mutex> lock(scan_mutex);
    std::vector<plat_hid_entry> entries;
    if (list_entries(&entries) != PLAT_OK) return PLAT_ERROR;
    forget_absent_nodes(entries);
    for (const plat_hid_entry& entry : entries) {
        BootloaderListing listing;
        listing.path = entry.path;
        listing.location = entry.location;
        listing.serial_number = entry.serial_number;
        // Opened for a moment on its own: a board another program holds
        // shows as in use, and is then looked at through a shared open.
        int status = PLAT_ERROR;
        BootloaderDevice* device = open_if_bootloader(entry, BoardAccess::exclusive, &status);
        if (!device && status == PLAT_BUSY) {
            listing.in_use = true;
            device = open_if_bootloader(entry, BoardAccess::shared, &status);
        }
        // Refused only when the list named it a board in bootloader mode:
        // the user must learn that it is there.
        if (!device && status == PLAT_NO_ACCESS) {
            listing.no_access = true;
            listing.version = version_from_release(entry.release);
        }
        if (device) {
            listing.usage = device->usage;
            listing.version = device->version;
            hid_close(device);
        } else if (!listing.in_use && !listing.no_access) {
            continue;  // not a board in bootloader mode
        } else if (!entry.ids_known || entry.vendor_id != ZINTRA_VENDOR_ID ||
                   entry.product_id != BOOTLOADER_PRODUCT_ID) {
            continue;  // busy, but nothing says it is one of ours
        }
        out->push_back(listing);
    }
    return PLAT_OK;
}

void hid_close(BootloaderDevice* device)
{
    if (!device) return;
    plat_hid_close(device->handle);
    delete device;
}

namespace {

unsigned long long budget_ticks_of(const BlockReport& report)
{
    return static_cast<unsigned long long>(report.retry_budget_ms) * 10000ULL;
}

// The time an attempt may take when it begins with `left_ms` of the budget.
int attempt_timeout(const BlockReport& report, long long left_ms)
{
    if (report.retry_budget_ms == 0) return SINGLE_ATTEMPT_MS;
    return static_cast<int>(std::max<long long>(SHORTEST_ATTEMPT_MS, std::min<long long>(LONG_ATTEMPT_MS, left_ms)));
}

// The attempts at one report until one is taken or the budget, which ends
// at `deadline`, is spent; `first` is an attempt already made.
int write_report(BootloaderDevice* device, const BlockReport& report, unsigned long long deadline,
                 const HidFirstAttempt& first)
{
    const unsigned long long budget_ticks = budget_ticks_of(report);
    long written = first.written;
    // An attempt already made began before the deadline: only a budget of
    // none ends with it.
    bool attempt = !first.tried || budget_ticks > 0;
    if (first.tried && attempt) {
        active_clock.sleep_ms(RETRY_PAUSE_MS);
        verbose_log("HID/win32: waiting for device");
    }
    while (attempt) {
        unsigned long long now = active_clock.now_100ns();
        int timeout = attempt_timeout(report, now < deadline ? static_cast<long long>((deadline - now) / 10000ULL) : 0);
        int result = report.length > 0
                         ? plat_hid_write(device->handle, report.bytes, static_cast<size_t>(report.length), timeout)
                         : PLAT_ERROR;
        written = result > 0 ? result : 0;
        if (report.length > 0 && result == report.length) {
            hid_quiet = 1;
            return 0;
        }
        if (budget_ticks == 0 || now >= deadline) break;
        active_clock.sleep_ms(RETRY_PAUSE_MS);
        verbose_log("HID/win32: waiting for device");
    }
    if (!hid_quiet) verbose_log("HID/win32:   write failure, num = %ld", written);
    hid_quiet = 0;
    return -1;
}

// 1 KiB and more: kept off the stack of the idle handler, one per thread
// that writes to a board.
thread_local BlockReport single_report;

}  // namespace

int hid_write_block(BootloaderDevice* device, uint32_t address, const uint8_t* data)
{
    return hid_write_block_after(device, address, data, HidFirstAttempt());
}

int hid_write_block_after(BootloaderDevice* device, uint32_t address, const uint8_t* data, const HidFirstAttempt& first)
{
    if (!device) return -1;
    build_block_report(device, address, data, &single_report);
    // The retry budget is one deadline on the write clock: an attempt gets
    // what is left of it (within the bounds above), and the attempt that
    // begins at or past it is the last.
    const unsigned long long deadline =
        first.tried ? first.deadline : active_clock.now_100ns() + budget_ticks_of(single_report);
    return write_report(device, single_report, deadline, first);
}

int hid_write_blocks(BootloaderDevice* device, const HidBlock* blocks, int count, bool (*go_on)(),
                     HidFirstAttempt* next)
{
    *next = HidFirstAttempt();
    if (!device || count <= 0) return 0;
    if (count > HID_RUN_BLOCKS) count = HID_RUN_BLOCKS;
    // The reports side by side, as the system takes a run.
    static thread_local uint8_t run[HID_RUN_BLOCKS * BLOCK_REPORT_MAX];
    static thread_local BlockReport report;
    int length = 0;
    for (int i = 0; i < count; i++) {
        build_block_report(device, blocks[i].address, blocks[i].data, &report);
        if (report.length <= 0) return 0;  // no model: hid_write_block_after says so
        length = report.length;
        std::copy(report.bytes, report.bytes + length, run + i * length);
    }
    // Its first attempt gets what the first attempt of hid_write_block gets.
    const int timeout = attempt_timeout(report, report.retry_budget_ms);
    plat_hid_run_failure failure;
    int taken = plat_hid_write_run(device->handle, run, static_cast<size_t>(length), count, timeout, go_on, &failure);
    if (taken < 0) taken = 0;
    if (taken > 0) hid_quiet = 1;
    if (taken < count && failure.result != 0) {
        // The budget runs from when that attempt began.
        unsigned long long began =
            active_clock.now_100ns() - static_cast<unsigned long long>(failure.elapsed_ms) * 10000ULL;
        next->tried = true;
        next->deadline = began + budget_ticks_of(report);
        next->written = failure.result > 0 ? failure.result : 0;
    }
    return taken;
}

int hid_device_online(BootloaderDevice* device)
{
    if (!device) return -1;
    if (plat_hid_online(device->handle) == PLAT_OK) {
        log_unless_quiet("HID/win32: HidD_GetPreparsedData ok, device still online :-)");
        hid_quiet = 1;
        return 0;
    }
    log_unless_quiet("HID/win32: HidD_GetPreparsedData failed, device assumed disconnected");
    hid_quiet = 0;
    return -1;
}
