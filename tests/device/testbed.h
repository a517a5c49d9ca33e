// Builds sysfs trees in a umockdev testbed the way the kernel lays them out
// for USB HID interfaces and USB serial ports.
#pragma once

#include "mock_node.h"

#include <umockdev.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// One testbed per test, and one test per process (ctest runs them so): the
// HID backend keeps its list between calls, watched by a udev monitor that
// umockdev ties to the testbed of the process's first list, so a later
// testbed's changes would not reach it.
class Testbed {
public:
    Testbed();
    ~Testbed();
    Testbed(const Testbed&) = delete;
    Testbed& operator=(const Testbed&) = delete;

    struct HidBoard {
        std::string hidraw_syspath;
        std::string node;  // "/dev/hidrawN"
        MockNode* mock;
        std::string usb_syspath = "";  // the usb_device above it; empty without one
    };

    // usb_device (ids) -> usb_interface -> hid (report_descriptor) -> hidrawN.
    // An empty descriptor leaves the sysfs attribute out.
    HidBoard add_usb_hid(int port, int minor, uint16_t vendor, uint16_t product, uint16_t release,
                         const std::vector<uint8_t>& descriptor);
    // A HID device on an I2C bus: no USB parent, ids only through the node.
    HidBoard add_i2c_hid(int minor, uint16_t vendor, uint16_t product, const std::vector<uint8_t>& descriptor);
    // usb_device -> usb_interface -> tty/ttyACMN.
    HidBoard add_usb_tty(int port, int minor, uint16_t vendor, uint16_t product, uint16_t release);
    // A serial port with no USB parent.
    void add_platform_tty(int minor);
    // usb_device -> ... -> block/sdX and its partitions.
    void add_usb_disk(int port, uint16_t vendor, uint16_t product, const std::string& disk, int partitions);

    // Sends the device's "remove" uevent and takes it out of the testbed.
    void remove(const std::string& syspath);
    void uevent(const std::string& syspath, const char* action);
    // The real path of a testbed file ("/dev/hidraw0" -> "<root>/dev/hidraw0").
    std::string real_path(const std::string& path) const;

    UMockdevTestbed* bed = nullptr;

private:
    std::string add(const std::string& description);
    // Adds `text` (the devices above it) with the hidrawN node below the hid
    // device at `hid`, answered by a MockNode with those ids.
    HidBoard add_hidraw(std::string text, const std::string& hid, int minor, uint16_t vendor, uint16_t product);
    std::vector<std::unique_ptr<MockNode>> nodes_;
    std::vector<std::pair<std::string, std::string>> hidraw_;  // present: syspath, node with a MockNode
    std::string root_;
};

std::vector<uint8_t> hex_bytes(const std::string& text);
