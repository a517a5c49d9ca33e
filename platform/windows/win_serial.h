// What the Windows serial backend can tell about a configuration it read
// (backend-internal; above the seam the record stays opaque).
#pragma once

#include "platform/serial.h"

#include <string>

// The baud rate held by the record.
unsigned long win_serial_config_baud(const plat_serial_config* config);

// True when both records hold the same bytes.
bool win_serial_config_same(const plat_serial_config* a, const plat_serial_config* b);

// The device path of a port named "COM<n>" with n from 1 to 999
// ("\\\\.\\COM7" for "COM7"); false for any other name, which is then
// no port a board can be asked through.
bool win_com_port_path(const std::string& name, std::string* path);

// What a failed open of a COM port means, from its GetLastError: PLAT_BUSY
// when another program has the port open (Windows opens a COM port for one
// program at a time and refuses the next with ERROR_ACCESS_DENIED), else
// PLAT_ERROR.
int win_serial_open_failure(unsigned long error);
