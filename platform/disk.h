// Disk seam: asking the system to release the USB disk of a board before the
// board restarts, so that the disk does not vanish unannounced.
//
// Linux: unmounts the board's mounted partitions through udisks2 (D-Bus) when
// it runs; otherwise there is nothing to do.  The D-Bus library is loaded only
// when the device has a disk; if it cannot be, that is a failure whose
// `refusal` names the library.  Windows: CM_Request_Device_EjectA
// on the disk's USB parent, as the reboot utility describes, with a veto
// buffer, so that a refusal is told to us instead of being shown by the
// system in a message box of its own at every attempt.
#pragma once

#include "platform/status.h"

#include <cstdint>
#include <string>

// Called before each attempt on a matching disk (the utility prints its
// "Attemping to safely remove USB Disk..." line there).
typedef void (*plat_disk_attempt_hook)(void);

// Returns 1 when a disk of the USB device vendor_id:product_id was released,
// 0 when the device has no disk to release, PLAT_ERROR when every attempt failed.
// `refusal` (when given) gets why the system refused, when it said so
// (Windows: the veto, "a program has a file open on it: <name>"); else empty.
int plat_disk_release(uint16_t vendor_id, uint16_t product_id, plat_disk_attempt_hook before_attempt,
                      std::string* refusal = nullptr);
