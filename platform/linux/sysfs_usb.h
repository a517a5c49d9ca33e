// The devices of one sysfs class (hidraw, tty) with their nodes and the USB
// device each hangs below, read from sysfs itself: the one reader of the
// HID list and of the serial list.
//
// libudev builds a device object for every device it enumerates and for
// each parent it is asked about, checking every component of each path on
// the way: several hundred system calls for a single USB serial port.  The
// class directory already links each device to its sysfs path, the path
// itself shows whether a USB device is above it, and the USB device is the
// nearest directory above with an idVendor attribute; so a device costs a
// link, its uevent file and the few attributes wanted, each read once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SysfsClassDevice {
    std::string node;  // "/dev/" and the kernel's DEVNAME
    std::string name;  // the kernel name ("ttyACM0")
    bool usb = false;  // a USB device was found above it; then:
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    uint16_t release = 0;       // bcdDevice
    std::string location;       // the USB device's kernel name ("1-1.4")
    std::string serial_number;  // "" when it has none
};

// The class's devices that have a node.  With usb_only, a device whose
// sysfs path lies below no USB host controller is passed over without
// reading anything of it.  False when the class directory cannot be read
// (a class without devices may have no directory: that is an empty list).
bool sysfs_class_devices(const char* class_name, bool usb_only, std::vector<SysfsClassDevice>* out);

// The whole of a small sysfs file (an attribute, a uevent, a report
// descriptor), as it is; false when it cannot be read.  Read with a single
// call where one gives it all.
bool sysfs_read_file(const std::string& path, std::string* out);

// The class directory's entries and their link targets, sorted, one line
// each.  A device plugged again gets another sysfs path, so the text changes
// exactly when the class's devices do.  False when the directory or a link
// cannot be read.
bool sysfs_class_links(const char* class_name, std::string* out);

// The target of the class directory's link for the device of that kernel
// name ("hidraw3"), as text; "" when there is none.
std::string sysfs_class_link(const char* class_name, const std::string& name);

// "/sys/class/tty" and "../../devices/pci0000:00/.../tty/ttyACM0" give
// "/sys/devices/pci0000:00/.../tty/ttyACM0": the link resolved as text
// (the files are not looked at).  "" when the target climbs above "/".
std::string sysfs_join(const std::string& directory, const std::string& target);

// The directories above `device_path` in which a USB device may be, nearest
// first: only the part below the first "usbN" root hub directory counts.
// Empty when the path has no such directory.
std::vector<std::string> sysfs_usb_ancestors(const std::string& device_path);
