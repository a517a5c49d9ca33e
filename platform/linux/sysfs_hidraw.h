// The hidraw devices as sysfs shows them, read directly: the class
// directory's links, each device's uevent for its node, and the attributes
// of the usb_device it hangs below.  What a udev enumeration with parent
// lookups tells, for a small part of its cost: libudev resolves every folder
// of every device's path, and of each parent's, one system call at a time.
#pragma once

#include "platform/hid.h"

#include <vector>

// Every hidraw device with a node, in the class directory's order.  PLAT_OK
// (an empty list when the system has no hidraw class at all), PLAT_ERROR
// when the class directory cannot be read.
int sysfs_hidraw_devices(std::vector<plat_hid_entry>* out);
