#include "tools/reboot/reboot_request.h"

#include "bootloader/board_constants.h"
#include "platform/disk.h"
#include "platform/hid.h"
#include "platform/process.h"
#include "platform/serial.h"
#include "platform/text.h"
#include "platform/verbose_log.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

namespace {

// Serial products of the family, as hardware-ID prefixes.
const char* const SERIAL_ID_PREFIXES[] = {"USB\\Vid_16c0&Pid_0483", "USB\\Vid_16c0&Pid_0487"};
static_assert(sizeof SERIAL_ID_PREFIXES / sizeof SERIAL_ID_PREFIXES[0] ==
                  sizeof RUNNING_SERIAL_PRODUCT_IDS / sizeof RUNNING_SERIAL_PRODUCT_IDS[0],
              "one hardware-ID prefix per serial product");
constexpr size_t SERIAL_PATH_LONGEST = 2039;
constexpr int REBOOT_BAUD = 134;
// How long the rate stands before the port is set back: a board's firmware
// looks at the line settings now and then, not the instant they change.
constexpr int REBOOT_BAUD_HOLD_MS = 50;

struct HidCandidate {
    plat_hid* handle;
    uint16_t vendor_id;
    uint16_t product_id;
};

std::deque<std::string> serial_candidates;
std::deque<HidCandidate> hid_candidates;
unsigned turn = 1;  // odd turns serve a serial candidate, even turns a HID one

void put_line(const char* line)
{
    std::puts(line);
}

reboot_request_output say = put_line;

void announce_disk_attempt()
{
    say("Attemping to safely remove USB Disk...");
    std::fflush(stdout);
}

// Asks the system to release the board's USB disk before the board
// restarts and the disk vanishes with it.
void eject_usb_disk(const HidCandidate& candidate)
{
    std::string refusal;
    if (plat_disk_release(candidate.vendor_id, candidate.product_id, announce_disk_attempt, &refusal) == PLAT_ERROR) {
        // Once, with the system's reason when it gave one: the user who
        // reads it can close what holds the disk.
        const std::string line = "Unable to safely remove USB Disk" + (refusal.empty() ? "" : " (" + refusal + ")");
        say(line.c_str());
    }
}

// Sends the request and closes the candidate; PLAT_OK when it was taken.
int send_feature(const HidCandidate& candidate)
{
    verbose_log("hid_send_feature\n");
    if (candidate.vendor_id == ZINTRA_VENDOR_ID && candidate.product_id == RUNNING_DISK_PRODUCT_ID)
        eject_usb_disk(candidate);
    const uint8_t report[5] = {0, REBOOT_GUARD[0], REBOOT_GUARD[1], REBOOT_GUARD[2], REBOOT_GUARD[3]};
    int status = plat_hid_send_feature(candidate.handle, report, sizeof report);
    plat_hid_close(candidate.handle);
    return status;
}

void hid_send_feature(const HidCandidate& candidate)
{
    if (send_feature(candidate) != PLAT_OK) say("error sending reboot command");
}

// The interface opened as a HID candidate; false (and nothing left open)
// when it is not one.
bool open_hid_candidate(const std::string& path, const plat_hid_entry* listed, HidCandidate* out)
{
    // Other devices are not even opened when the list already tells.
    if (listed && listed->ids_known && !is_hid_candidate_product(listed->vendor_id, listed->product_id)) return false;
    plat_hid* handle = plat_hid_open(path, nullptr);
    if (!handle) return false;
    uint16_t vendor = 0, product = 0, release = 0;
    plat_hid_caps caps;
    // Identities the list already read are not asked for again.
    const bool ids_read = listed && listed->ids_known;
    if (ids_read) {
        vendor = listed->vendor_id;
        product = listed->product_id;
    }
    if ((!ids_read && plat_hid_attributes(handle, &vendor, &product, &release) != PLAT_OK) ||
        !is_hid_candidate_product(vendor, product) || plat_hid_capabilities(handle, &caps) != PLAT_OK ||
        caps.usage_page != RUNNING_HID_USAGE_PAGE) {
        plat_hid_close(handle);
        return false;
    }
    *out = {handle, vendor, product};
    return true;
}

// The serial product a hardware ID names, or 0 for none of the family's.
uint16_t serial_candidate_product(const std::string& hardware_id)
{
    for (size_t i = 0; i < sizeof SERIAL_ID_PREFIXES / sizeof SERIAL_ID_PREFIXES[0]; i++) {
        if (starts_with_nocase(hardware_id, SERIAL_ID_PREFIXES[i])) return RUNNING_SERIAL_PRODUCT_IDS[i];
    }
    return 0;
}

}  // namespace

std::string serial_port_held_line(const std::string& path)
{
    // "\\.\COM7" as the user knows it: COM7.
    const std::string name = path.compare(0, 4, "\\\\.\\") == 0 ? path.substr(4) : path;
    return name + " is held by another program: close the serial monitor (or whatever has the port open) and try again";
}

void reboot_request_set_output(reboot_request_output output)
{
    say = output ? output : put_line;
}

bool is_serial_candidate_id(const std::string& hardware_id)
{
    return serial_candidate_product(hardware_id) != 0;
}

std::vector<RunningBoard> list_running_boards()
{
    std::vector<RunningBoard> boards;
    std::vector<plat_serial_port> ports;
    if (plat_serial_list(&ports) == PLAT_OK) {
        for (const plat_serial_port& port : ports) {
            for (const std::string& id : port.hardware_ids) {
                uint16_t product = serial_candidate_product(id);
                if (product == 0) continue;
                boards.push_back({port.path, port.location, RunningKind::serial_port, product, port.serial_number});
                break;
            }
        }
    }
    std::vector<plat_hid_entry> entries;
    if (plat_hid_list(&entries) == PLAT_OK) {
        for (const plat_hid_entry& entry : entries) {
            HidCandidate candidate;
            if (!open_hid_candidate(entry.path, &entry, &candidate)) continue;
            boards.push_back(
                {entry.path, entry.location, RunningKind::hid_interface, candidate.product_id, entry.serial_number});
            plat_hid_close(candidate.handle);
        }
    }
    return boards;
}

std::vector<RunningBoard> running_boards_in_turn(const std::vector<RunningBoard>& boards)
{
    std::vector<const RunningBoard*> serial, hid;
    for (const RunningBoard& board : boards) (board.kind == RunningKind::serial_port ? serial : hid).push_back(&board);
    std::vector<RunningBoard> ordered;
    for (size_t i = 0; i < serial.size() || i < hid.size(); i++) {
        if (i < serial.size()) ordered.push_back(*serial[i]);
        if (i < hid.size()) ordered.push_back(*hid[i]);
    }
    return ordered;
}

bool is_hid_candidate_product(uint16_t vendor_id, uint16_t product_id)
{
    return is_running_hid_product(vendor_id, product_id);
}

void add_serial_name(const char* path)
{
    if (!path) return;
    verbose_log("add_serial_name, %s\n", path);
    serial_candidates.emplace_back(path, strnlen(path, SERIAL_PATH_LONGEST));
}

void find_serial_ports()
{
    std::vector<plat_serial_port> ports;
    if (plat_serial_list(&ports) != PLAT_OK) {
        verbose_log("Unable to get GUID for Ports class\n");
        return;
    }
    for (size_t index = 0; index < ports.size(); index++) {
        const plat_serial_port& port = ports[index];
        verbose_log("Device Instance: %ld\n", static_cast<long>(index));
        verbose_log("  DeviceRegistryProperty: acquired\n");
        verbose_log("  Key type: REG_MULTI_SZ\n");
        bool candidate = false;
        for (const std::string& id : port.hardware_ids) {
            verbose_log("    property: %s\n", id.c_str());
            if (is_serial_candidate_id(id)) candidate = true;
        }
        if (!candidate) continue;
        verbose_log("  Registry Key: acquired\n");
        verbose_log("  PortName: \"%s\"\n", port.name.c_str());
        verbose_log("  pathname: %s\n", port.path.c_str());
        add_serial_name(port.path.c_str());
    }
}

void find_hid_devices()
{
    // Asked once: the system's list as it is now, without the watch that
    // keeps the Loader's list up to date between its calls.
    std::vector<plat_hid_entry> entries;
    if (plat_hid_enumerate(&entries) != PLAT_OK) return;
    for (const plat_hid_entry& entry : entries) {
        HidCandidate candidate;
        if (open_hid_candidate(entry.path, &entry, &candidate)) hid_candidates.push_back(candidate);
    }
}

int hid_reboot(const std::string& path)
{
    HidCandidate candidate;
    if (!open_hid_candidate(path, nullptr, &candidate)) return PLAT_ERROR;
    return send_feature(candidate) == PLAT_OK ? PLAT_OK : PLAT_ERROR;
}

bool candidates_remain()
{
    return !serial_candidates.empty() || !hid_candidates.empty();
}

void do_reset()
{
    while (candidates_remain()) {
        bool serial_turn = turn % 2 == 1;
        turn++;
        if (serial_turn && !serial_candidates.empty()) {
            const std::string path = serial_candidates.front();
            serial_candidates.pop_front();
            verbose_log("do_reset (serial) %s\n", path.c_str());
            serial_reboot(path);
            return;
        }
        if (!serial_turn && !hid_candidates.empty()) {
            const HidCandidate candidate = hid_candidates.front();
            hid_candidates.pop_front();
            verbose_log("do_reset (hid)\n");
            hid_send_feature(candidate);
            return;
        }
    }
}

void forget_candidates()
{
    for (const HidCandidate& candidate : hid_candidates) plat_hid_close(candidate.handle);
    hid_candidates.clear();
    serial_candidates.clear();
    turn = 1;
}

void serial_reboot(const std::string& path)
{
    int status = PLAT_ERROR;
    plat_serial* port = plat_serial_open(path, &status);
    if (!port) {
        // A serial monitor that has the port open makes the request
        // impossible; without this line the user would only wait for the
        // board and then be asked to press its button.
        if (status == PLAT_BUSY) say(serial_port_held_line(path).c_str());
        return;
    }
    plat_serial_config* config = plat_serial_get_config(port);
    if (config) {
        // The board restarts on seeing the rate; the port is left as it was
        // (when the board has gone meanwhile, the restore fails harmlessly).
        if (plat_serial_apply_baud(port, config, REBOOT_BAUD) == PLAT_OK) {
            plat_sleep_ms(REBOOT_BAUD_HOLD_MS);
            plat_serial_restore(port, config);
        }
        plat_serial_config_free(config);
    }
    plat_serial_close(port);
}
