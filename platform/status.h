// Result codes shared by every platform seam.  Backends map errno or
// GetLastError onto these and nothing else crosses a seam.
#pragma once

enum {
    PLAT_OK = 0,
    PLAT_ERROR = -1,         // any failure not listed below
    PLAT_NO_ACCESS = -2,     // the node exists but this user may not open it
    PLAT_GONE = -3,          // the device was unplugged (or reset) under the handle
    PLAT_TIMEOUT = -4,       // a bounded operation ran out of time
    PLAT_BUSY = -5,          // the device refused the request for now
    PLAT_ENDED = -6,         // the peer has finished sending (the connection may still take data)
    PLAT_NO_RESOURCES = -7,  // the process or the system is out of descriptors or memory
};
