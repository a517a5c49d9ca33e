// Disk seam: asking the system to release the USB disk of a board before the
// board restarts, so that the disk does not vanish unannounced.
//
// Linux: unmounts the board's mounted partitions through udisks2 (D-Bus) when
// it runs; otherwise there is nothing to do.  Windows: CM_Request_Device_EjectA
// on the disk's USB parent, as the reboot utility describes.
#pragma once

#include "platform/status.h"

#include <cstdint>

// Called before each attempt on a matching disk (the utility prints its
// "Attemping to safely remove USB Disk..." line there).
typedef void (*plat_disk_attempt_hook)(void);

// Returns 1 when a disk of the USB device vendor_id:product_id was released,
// 0 when the device has no disk to release, PLAT_ERROR when every attempt failed.
int plat_disk_release(uint16_t vendor_id, uint16_t product_id, plat_disk_attempt_hook before_attempt);
