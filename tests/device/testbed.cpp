/*
 * Builds fake device trees as umockdev description text and loads them into one testbed, so that
 * code under test finds sysfs entries and /dev nodes without hardware. Each adding method composes
 * paths from port and minor numbers, passes the blocks to add(), and for hidraw and ACM nodes
 * attaches a MockNode to answer for the device. Returned paths carry the /sys or /dev prefix that
 * the descriptions leave out. Nodes stay owned by the testbed until it is destroyed, even after
 * their device is removed.
 */
#include "testbed.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace {

// Both cases are needed: the USB id attributes are written in lower case, the HID device names and
// HID_ID in upper case. The value is padded to four digits, so 0x2A gives "002a" or "002A".
std::string hex4(uint16_t value, bool upper)
{
    char text[8];
    std::snprintf(text, sizeof text, upper ? "%04X" : "%04x", value);
    return text;
}

std::string hex_string(const std::vector<uint8_t>& bytes)
{
    std::string out;
    char pair[3];
    for (uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02X", b);
        out += pair;
    }
    return out;
}

// The blank line at the end closes this device's block, so that the next "P:" line starts another
// device. The ids are bare hex as in sysfs: release 0x0100 becomes "0100".
std::string usb_device_block(const std::string& path, uint16_t vendor, uint16_t product, uint16_t release)
{
    return "P: " + path + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nA: idVendor=" + hex4(vendor, false) +
           "\nA: idProduct=" + hex4(product, false) + "\nA: bcdDevice=" + hex4(release, false) + "\n\n";
}

std::string interface_block(const std::string& path, const char* interface_class)
{
    return "P: " + path + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nA: bInterfaceClass=" + interface_class +
           "\n\n";
}

}  // namespace

// Splits at white space and reads each piece as one hex byte, with or without "0x": "05 01 a1"
// gives 5, 1, 161. Empty text gives an empty vector.
std::vector<uint8_t> hex_bytes(const std::string& text)
{
    std::vector<uint8_t> out;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte) out.push_back(static_cast<uint8_t>(std::strtoul(byte.c_str(), nullptr, 16)));
    return out;
}

Testbed::Testbed()
{
    bed = umockdev_testbed_new();
    gchar* root = umockdev_testbed_get_root_dir(bed);
    root_ = root;
    // The getter hands over a newly allocated string, so it is freed once root_ has its copy.
    g_free(root);
}

Testbed::~Testbed()
{
    // This runs before the members are destroyed, so the MockNodes in nodes_ still exist while the
    // testbed is being released.
    g_object_unref(bed);
}

std::string Testbed::add(const std::string& description)
{
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(bed, description.c_str(), &error)) {
        // The message is copied before g_clear_error frees the error that holds it.
        std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("testbed: " + message);
    }
    return description;
}

Testbed::HidBoard Testbed::add_usb_hid(int port, int minor, uint16_t vendor, uint16_t product, uint16_t release,
                                       const std::vector<uint8_t>& descriptor)
{
    std::string usb = "/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(port);
    std::string interface = usb + "/1-" + std::to_string(port) + ":1.0";
    // The name is bus, vendor, product and a counter starting at 1: minor 0 with ids 0x1234 and
    // 0xABCD gives "0003:1234:ABCD.0001".
    std::string hid = interface + "/0003:" + hex4(vendor, true) + ":" + hex4(product, true) + "." +
                      hex4(static_cast<uint16_t>(minor + 1), true);
    std::string text = usb_device_block(usb, vendor, product, release) + interface_block(interface, "03");
    text += "P: " + hid + "\nE: SUBSYSTEM=hid\nE: HID_ID=0003:0000" + hex4(vendor, true) + ":0000" +
            hex4(product, true) + "\n";
    if (!descriptor.empty()) text += "H: report_descriptor=" + hex_string(descriptor) + "\n";
    text += "\n";
    HidBoard board = add_hidraw(text, hid, minor, vendor, product);
    // add_hidraw knows nothing of a USB parent and leaves this path empty, so it is filled in
    // here.
    board.usb_syspath = "/sys" + usb;
    return board;
}

Testbed::HidBoard Testbed::add_i2c_hid(int minor, uint16_t vendor, uint16_t product,
                                       const std::vector<uint8_t>& descriptor)
{
    // The bus number 0018 marks I2C, where USB devices have 0003. The counter starts at 10, so
    // minor 0 ends in ".0010".
    std::string hid = "/devices/platform/i2c-1/0018:" + hex4(vendor, true) + ":" + hex4(product, true) + ".00" +
                      std::to_string(10 + minor);
    std::string text = "P: " + hid + "\nE: SUBSYSTEM=hid\nH: report_descriptor=" + hex_string(descriptor) + "\n\n";
    return add_hidraw(text, hid, minor, vendor, product);
}

Testbed::HidBoard Testbed::add_hidraw(std::string text, const std::string& hid, int minor, uint16_t vendor,
                                      uint16_t product)
{
    std::string hidraw = hid + "/hidraw/hidraw" + std::to_string(minor);
    std::string name = "hidraw" + std::to_string(minor);
    // What follows the = is the node's contents in hex, here a single zero byte.
    text += "P: " + hidraw + "\nN: " + name + "=00\nE: SUBSYSTEM=hidraw\nE: DEVNAME=/dev/" + name +
            "\nA: dev=247:" + std::to_string(minor) + "\n\n";
    // If the description is refused, this throws before nodes_ or hidraw_ has been changed.
    add(text);
    nodes_.push_back(std::make_unique<MockNode>());
    // The vector holds pointers, so this address stays valid when later devices make nodes_ grow.
    MockNode* mock = nodes_.back().get();
    mock->vendor = vendor;
    mock->product = product;
    attach_mock_node(bed, "/dev/" + name, mock);
    hidraw_.emplace_back("/sys" + hidraw, "/dev/" + name);
    return {"/sys" + hidraw, "/dev/" + name, mock};
}

// Fills the same struct as the HID methods, with the tty's path in hidraw_syspath. The ids are
// given only through the usb_device's attributes; the MockNode's own are not set.
Testbed::HidBoard Testbed::add_usb_tty(int port, int minor, uint16_t vendor, uint16_t product, uint16_t release)
{
    std::string usb = "/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(port);
    std::string interface = usb + "/1-" + std::to_string(port) + ":1.0";
    std::string name = "ttyACM" + std::to_string(minor);
    std::string tty = interface + "/tty/" + name;
    std::string text = usb_device_block(usb, vendor, product, release) + interface_block(interface, "02");
    text += "P: " + tty + "\nN: " + name + "\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/" + name +
            "\nA: dev=166:" + std::to_string(minor) + "\n\n";
    add(text);
    nodes_.push_back(std::make_unique<MockNode>());
    MockNode* mock = nodes_.back().get();
    attach_mock_node(bed, "/dev/" + name, mock);
    return {"/sys" + tty, "/dev/" + name, mock, "/sys" + usb};
}

void Testbed::add_platform_tty(int minor)
{
    std::string name = "ttyS" + std::to_string(minor);
    // The minor numbers of ttyS ports start at 64, so ttyS0 is 4:64 and ttyS1 is 4:65.
    add("P: /devices/platform/serial8250/tty/" + name + "\nN: " + name + "\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/" + name +
        "\nA: dev=4:" + std::to_string(64 + minor) + "\n\n");
}

void Testbed::add_usb_disk(int port, uint16_t vendor, uint16_t product, const std::string& disk, int partitions)
{
    std::string usb = "/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(port);
    std::string interface = usb + "/1-" + std::to_string(port) + ":1.1";
    std::string block = interface + "/host6/target6:0:0/6:0:0:0/block/" + disk;
    std::string text = usb_device_block(usb, vendor, product, 0x0100) + interface_block(interface, "08");
    text += "P: " + block + "\nE: SUBSYSTEM=block\nE: DEVTYPE=disk\nE: DEVNAME=/dev/" + disk + "\n\n";
    // Partitions count from 1 and lie below the disk's own path: "sda" with two gives sda/sda1 and
    // sda/sda2. With zero, only the disk is added.
    for (int i = 1; i <= partitions; ++i) {
        std::string part = disk + std::to_string(i);
        text +=
            "P: " + block + "/" + part + "\nE: SUBSYSTEM=block\nE: DEVTYPE=partition\nE: DEVNAME=/dev/" + part + "\n\n";
    }
    add(text);
}

void Testbed::remove(const std::string& syspath)
{
    // The event goes out first, while the device is still in the testbed's sysfs to be described
    // by it.
    umockdev_testbed_uevent(bed, syspath.c_str(), "remove");
    // The node's handler goes with it, so that the number can come back.
    for (auto it = hidraw_.begin(); it != hidraw_.end(); ++it) {
        if (it->first != syspath) continue;
        umockdev_testbed_detach_ioctl(bed, it->second.c_str(), nullptr);
        // Erasing makes the iterator invalid, so the loop has to end here. A path that is not in
        // hidraw_, such as a tty's, skips the detaching and is just removed.
        hidraw_.erase(it);
        break;
    }
    umockdev_testbed_remove_device(bed, syspath.c_str());
}

void Testbed::uevent(const std::string& syspath, const char* action)
{
    umockdev_testbed_uevent(bed, syspath.c_str(), action);
}

std::string Testbed::real_path(const std::string& path) const
{
    return root_ + path;
}
