// Serial seam: USB serial ports of running boards and the 134-baud request.
//
// Implemented in platform/linux/serial.cpp (udev + termios on /dev/ttyACM*)
// and platform/windows/serial.cpp (SetupAPI "Ports" class, GetCommConfig /
// SetCommConfig).
#pragma once

#include "platform/status.h"

#include <string>
#include <vector>

struct plat_serial_port {
    std::string path;  // what plat_serial_open takes ("/dev/ttyACM0", "\\\\.\\COM7")
    std::string name;  // the system's short name ("ttyACM0", "COM7")
    // The USB hardware IDs of the port's device in the Windows form,
    // e.g. "USB\\VID_16C0&PID_0483&REV_0100" then "USB\\VID_16C0&PID_0483".
    // The Linux backend builds the same strings from the udev attributes, so
    // that the matching above the seam is the same on both systems.
    std::vector<std::string> hardware_ids;
    // Where the device is plugged in, and its USB serial number, as in
    // plat_hid_entry.
    std::string location;
    std::string serial_number;
};

// Fills `out` (cleared first) with the present serial ports that belong to a
// USB device.  PLAT_OK, or PLAT_ERROR when the ports cannot be listed.
int plat_serial_list(std::vector<plat_serial_port>* out);

typedef struct plat_serial plat_serial;

// Opens the port exclusively (nobody else may have it open meanwhile).
// nullptr on any failure; `status` (when given) then gets PLAT_BUSY when
// another program holds the port (Windows: any open handle of it, a serial
// monitor's say; Linux: one that opened it exclusively), PLAT_NO_ACCESS
// when this user may not open it, else PLAT_ERROR.
plat_serial* plat_serial_open(const std::string& path, int* status = nullptr);
void plat_serial_close(plat_serial* port);

// The port's whole configuration, opaque above the seam.
struct plat_serial_config;

// Reads the configuration; nullptr on failure.  Free with plat_serial_config_free.
plat_serial_config* plat_serial_get_config(plat_serial* port);
void plat_serial_config_free(plat_serial_config* config);

// Applies `config` with its baud rate replaced by `baud`.  PLAT_OK or PLAT_ERROR.
int plat_serial_apply_baud(plat_serial* port, const plat_serial_config* config, int baud);

// Applies `config` exactly as it was read.  PLAT_OK or PLAT_ERROR.
int plat_serial_restore(plat_serial* port, const plat_serial_config* config);
