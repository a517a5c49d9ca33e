// Helpers shared by the Windows backend files; not part of any seam.
#pragma once

#include <windows.h>
#include <setupapi.h>

#include <string>

// Errors with which Windows reports a device that was unplugged or reset
// under an open handle.
bool win_error_is_gone(DWORD error);

// The device path of one interface of `set` (ask for the size, then fetch)
// and, when `device` is given, the device node the interface belongs to.
// False when the detail cannot be had.
bool win_interface_path(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* interface_data, std::string* path,
                        SP_DEVINFO_DATA* device = nullptr);

// Case-insensitive test that `text` begins with `prefix` (ASCII).
