// Sysfs paths as the Linux backend reads them without udev: a class link
// resolved as text, and the directories above a device where its USB device
// may be.
#include "platform/linux/sysfs_usb.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct JoinCase {
    const char* directory;
    const char* target;
    const char* joined;
};

TEST(SysfsPaths, ClassLinksResolveAsText)
{
    const JoinCase cases[] = {
        {"/sys/class/tty", "../../devices/pci0000:00/0000:00:14.0/usb1/1-7/1-7:1.0/tty/ttyACM0",
         "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-7/1-7:1.0/tty/ttyACM0"},
        {"/sys/class/hidraw", "../../devices/virtual/misc/uhid/0003:046D:C52B.0001/hidraw/hidraw0",
         "/sys/devices/virtual/misc/uhid/0003:046D:C52B.0001/hidraw/hidraw0"},
        {"/sys/class/tty", "/sys/devices/platform/serial8250/tty/ttyS0", "/sys/devices/platform/serial8250/tty/ttyS0"},
        {"/sys/class/tty/", "./../.././devices//virtual/tty/tty0", "/sys/devices/virtual/tty/tty0"},
        {"/sys/class/tty", "../../../..", ""},
        {"/sys", "..", "/"},
    };
    for (const JoinCase& c : cases) {
        EXPECT_EQ(sysfs_join(c.directory, c.target), c.joined) << c.directory << " + " << c.target;
    }
}

struct AncestorCase {
    const char* path;
    std::vector<std::string> ancestors;
};

TEST(SysfsPaths, TheUsbDeviceIsLookedForOnlyBelowARootHub)
{
    const std::string hub = "/sys/devices/pci0000:00/0000:00:14.0/usb1";
    const AncestorCase cases[] = {
        // A serial port: its interface and class directories are no USB
        // devices, so the board's device comes first, then the root hub.
        {"/sys/devices/pci0000:00/0000:00:14.0/usb1/1-7/1-7:1.0/tty/ttyACM0", {hub + "/1-7", hub}},
        // Behind hubs: the nearest device first.
        {"/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1.4/1-1.4.2/1-1.4.2:1.0/0003:16C0:0478.0009/hidraw/hidraw3",
         {hub + "/1-1/1-1.4/1-1.4.2", hub + "/1-1/1-1.4", hub + "/1-1", hub}},
        // Names that only look alike are not USB devices.
        {"/sys/devices/pci0000:00/0000:00:14.0/usb12/12-3/12-3:1.1/x-1/tty/ttyUSB0",
         {"/sys/devices/pci0000:00/0000:00:14.0/usb12/12-3", "/sys/devices/pci0000:00/0000:00:14.0/usb12"}},
        // No root hub on the way: nothing to look at.
        {"/sys/devices/platform/serial8250/tty/ttyS0", {}},
        {"/sys/devices/virtual/tty/tty0", {}},
        {"/sys/devices/virtual/misc/uhid/0003:046D:C52B.0001/hidraw/hidraw0", {}},
        {"/sys/devices/platform/usbip-1/tty/ttyX", {}},
    };
    for (const AncestorCase& c : cases) {
        EXPECT_EQ(sysfs_usb_ancestors(c.path), c.ancestors) << c.path;
    }
}

}  // namespace
