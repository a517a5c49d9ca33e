// Helpers the Linux backends share for reading udev's view of USB devices.
#pragma once

#include <libudev.h>

#include <cstdint>
#include <string>

// The USB identities of the usb_device that `device` hangs below.  Returns
// false when it has no USB parent or its attributes are unreadable.
bool udev_usb_ids(udev_device* device, uint16_t* vendor_id, uint16_t* product_id, uint16_t* release);

// Orders device nodes so that "hidraw2" comes before "hidraw10": the
// enumeration order then follows the kernel's numbering, not the alphabet.
bool node_order_less(const std::string& a, const std::string& b);

// The udev device of a character device node ("/dev/hidraw3"), looked up by
// its sysname within `subsystem`.  nullptr when udev does not know it.
udev_device* udev_device_for_node(udev* context, const char* subsystem, const std::string& node);

// Whether udevd runs: without it a udev monitor hears nothing.
bool udevd_running();
