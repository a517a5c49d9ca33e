// Boards that run a user program, and the requests that send them into
// their bootloader: a USB serial port is set to 134 baud, a HID interface
// gets a feature report with the reboot guard.
//
// The candidates are collected once (serial ports, then HID interfaces) and
// asked one at a time, alternating between the two kinds: serial 1, HID 1,
// serial 2, ...; when one kind runs out the other goes on in its order.
// A HID candidate stays open from its discovery until its request is sent.
//
// Process-wide and single-threaded.  Diagnostics go through verbose_log;
// the few lines users must see are written to standard output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Collects the USB serial ports of running boards.
void find_serial_ports();

// Appends one serial candidate (a path longer than the longest that is
// kept is cut); a null path is ignored.
void add_serial_name(const char* path);

// Collects, and opens, the HID interfaces of running boards.
void find_hid_devices();

// Sends the request to the next candidate and drops it; does nothing when
// no candidate is left.
void do_reset();

// True while either list still holds a candidate.
bool candidates_remain();

// Drops every candidate (closing the HID ones) and starts the turns again.
void forget_candidates();

// The two requests on their own.  serial_reboot leaves the port's
// configuration as it found it; a port that cannot be opened or configured
// gets no request and no message.
void serial_reboot(const std::string& path);

// The line serial_reboot puts when the port is held by another program:
// it names the port ("COM7", "/dev/ttyACM0") and asks to close the serial
// monitor.
std::string serial_port_held_line(const std::string& path);

// Where the lines users must see go: standard output (each line put with a
// line end) unless another program shows them its own way.  nullptr
// restores standard output.
typedef void (*reboot_request_output)(const char* line);
void reboot_request_set_output(reboot_request_output output);

// The HID request on its own, to the running board's interface at that
// path (as plat_hid_list gives it), its USB disk released first where it
// has one.  PLAT_OK, or PLAT_ERROR when the interface is not a running
// board's or the board refused the report.
int hid_reboot(const std::string& path);

// How a running board is reached, and so which request it gets.
enum class RunningKind {
    serial_port,    // set to 134 baud (serial_reboot)
    hid_interface,  // the feature report (hid_reboot)
};

// A running board as the two lists show it, for a listing: nothing is
// kept open.
struct RunningBoard {
    std::string path;      // the serial port or the HID interface
    std::string location;  // where it is plugged in (as plat_hid_entry::location)
    RunningKind kind;
    uint16_t product_id;
    std::string serial_number;  // the USB serial number; "" when unknown
};

// The running boards in the candidates' order of discovery: serial ports,
// then HID interfaces.
std::vector<RunningBoard> list_running_boards();

// The same boards in the order do_reset asks them: serial 1, HID 1,
// serial 2, ..., the rest of the longer list last.
std::vector<RunningBoard> running_boards_in_turn(const std::vector<RunningBoard>& boards);

// Identity of a serial port as the system reports it (hardware IDs in the
// Windows form): true for the board family's serial products.
bool is_serial_candidate_id(const std::string& hardware_id);

// True for the family's running HID products (any usage page).
bool is_hid_candidate_product(uint16_t vendor_id, uint16_t product_id);
