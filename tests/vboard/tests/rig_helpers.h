// Small helpers for the rig's own tests: plain system calls and libudev.
#pragma once

#include "tests/vboard/vboard.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libudev.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace rigtest {

// Starts a fresh rig for each test and stops it afterwards, so node numbers and device numbers
// begin anew. When SetUp() fails fatally GoogleTest skips the test body but still runs TearDown(),
// so rig_stop() is also called after a failed start.
class Rig : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(vboard::rig_start(&error)) << error;
    }
    void TearDown() override { vboard::rig_stop(); }

    // Adds a board and returns its id, which is above zero on success. The check is not fatal:
    // after a failure the test goes on with the bad id, and the config and the rig's error text
    // are in the log.
    int add(const std::string& config)
    {
        std::string error;
        int id = vboard::board_add(config, &error);
        EXPECT_GT(id, 0) << config << ": " << error;
        return id;
    }
};

// Returns the descriptor, or -1 with errno set; the caller closes it. Because of O_NONBLOCK a read
// with nothing queued fails with EAGAIN instead of hanging the test.
inline int open_node(const std::string& path)
{
    return open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
}

// Result of write(): the byte count, or -errno.
inline long write_report(int fd, const std::vector<uint8_t>& report)
{
    // The report goes out in a single write(), since hidraw takes each write as one whole report.
    ssize_t n = write(fd, report.data(), report.size());
    return n < 0 ? -errno : static_cast<long>(n);
}

// Builds report number 0, a 16-bit field with the low byte first, then block_size bytes of fill.
// With field 0x0102 and block size 128 the result is 131 bytes that start 00 02 01.
inline std::vector<uint8_t> short_report(uint16_t field, int block_size, uint8_t fill)
{
    std::vector<uint8_t> r(static_cast<size_t>(block_size) + 3, fill);
    r[0] = 0;
    r[1] = static_cast<uint8_t>(field);
    r[2] = static_cast<uint8_t>(field >> 8);
    return r;
}

// Builds report number 0, a 32-bit address with the low byte first, zeros up to index 64, then the
// data. With block size 1024 the result is 1089 bytes, and address 0x00012345 is stored as 45 23
// 01 00.
inline std::vector<uint8_t> long_report(uint32_t address, int block_size, uint8_t fill)
{
    std::vector<uint8_t> r(static_cast<size_t>(block_size) + 65, 0);
    r[1] = static_cast<uint8_t>(address);
    r[2] = static_cast<uint8_t>(address >> 8);
    r[3] = static_cast<uint8_t>(address >> 16);
    r[4] = static_cast<uint8_t>(address >> 24);
    for (size_t i = 65; i < r.size(); ++i) r[i] = fill;
    return r;
}

// Reads the report descriptor through hidraw, or returns an empty vector when either ioctl fails.
inline std::vector<uint8_t> descriptor_of(int fd)
{
    int size = 0;
    if (ioctl(fd, HIDIOCGRDESCSIZE, &size) < 0) return {};
    hidraw_report_descriptor d{};
    // HIDIOCGRDESC copies as many bytes as this field asks for, so it has to be filled in first.
    d.size = static_cast<__u32>(size);
    if (ioctl(fd, HIDIOCGRDESC, &d) < 0) return {};
    return std::vector<uint8_t>(d.value, d.value + size);
}

// What a report descriptor declares, read item by item (short items only).
struct DescriptorFacts {
    // In the numeric facts -1 stands for "not declared", which no real usage or page equals.
    int usage_page = -1;
    int collection_usage = -1;
    int output_items = 0;
    int first_output_usage = -1;
    int output_bytes = 0;  // sum of size*count/8 over the output items
};

// Keeps the page, size and count until they are changed, as HID global items work, and forgets the
// usage after each main item, as local items work. The page and usage reported are those in force
// at the first collection; nested collections do not alter them.
inline DescriptorFacts parse_descriptor(const std::vector<uint8_t>& d)
{
    DescriptorFacts f;
    int page = 0, size = 0, count = 0, last_usage = -1;
    bool in_collection = false;
    for (size_t i = 0; i < d.size();) {
        uint8_t prefix = d[i];
        // The low two bits of the prefix give the data length, where 3 means four bytes. For 06 9C
        // FF the length is 2, the masked tag is 0x04 and the value, low byte first, is 0xFF9C.
        int len = prefix & 3;
        if (len == 3) len = 4;
        uint32_t value = 0;
        // The second condition stops at the end of the data, so a cut-off last item gives a
        // partial value and no read past the vector.
        for (int k = 0; k < len && i + 1 + k < d.size(); ++k) value |= static_cast<uint32_t>(d[i + 1 + k]) << (8 * k);
        switch (prefix & 0xFC) {
        case 0x04: page = static_cast<int>(value); break;
        case 0x08: last_usage = static_cast<int>(value); break;
        case 0x74: size = static_cast<int>(value); break;
        case 0x94: count = static_cast<int>(value); break;
        case 0xA0:
            if (!in_collection) {
                f.usage_page = page;
                f.collection_usage = last_usage;
                in_collection = true;
            }
            last_usage = -1;
            break;
        case 0x90:
            if (f.output_items++ == 0) f.first_output_usage = last_usage;
            // Size is in bits: 8 bits times 130 fields adds 130 bytes.
            f.output_bytes += size * count / 8;
            last_usage = -1;
            break;
        // Input and feature items use up the usage too; otherwise it would be credited to a
        // following output item.
        case 0x80:
        case 0xB0: last_usage = -1; break;
        default: break;
        }
        // Moves on by at least the prefix byte, so the loop ends for any input.
        i += 1 + static_cast<size_t>(len);
    }
    return f;
}

// The hidraw devices libudev lists, with the identities of their USB device.
struct UdevHid {
    // Strings stay empty when libudev has no value for them, and the descriptor stays empty when
    // its file cannot be read.
    std::string devnode;
    std::string vid, pid, bcd;
    std::vector<uint8_t> descriptor;  // sysfs report_descriptor of the hid parent
};

// Lists the hidraw nodes as host software would: scan the subsystem, then climb from each node to
// its USB device for the ids and to its hid device for the descriptor.
inline std::vector<UdevHid> udev_hidraw()
{
    std::vector<UdevHid> out;
    udev* u = udev_new();
    udev_enumerate* e = udev_enumerate_new(u);
    udev_enumerate_add_match_subsystem(e, "hidraw");
    udev_enumerate_scan_devices(e);
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e))
    {
        udev_device* dev = udev_device_new_from_syspath(u, udev_list_entry_get_name(entry));
        // A device can disappear between the scan and this lookup; it is then left out of the
        // list.
        if (!dev) continue;
        UdevHid h;
        const char* node = udev_device_get_devnode(dev);
        h.devnode = node ? node : "";
        udev_device* usb = udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device");
        if (usb) {
            const char* v = udev_device_get_sysattr_value(usb, "idVendor");
            const char* p = udev_device_get_sysattr_value(usb, "idProduct");
            const char* b = udev_device_get_sysattr_value(usb, "bcdDevice");
            h.vid = v ? v : "";
            h.pid = p ? p : "";
            h.bcd = b ? b : "";
        }
        udev_device* hid = udev_device_get_parent_with_subsystem_devtype(dev, "hid", nullptr);
        if (hid) {
            std::string path = std::string(udev_device_get_syspath(hid)) + "/report_descriptor";
            // Read as a file because the descriptor is binary: a zero byte in it would cut short
            // the C string that libudev returns for an attribute.
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                uint8_t buffer[4096];
                ssize_t n = read(fd, buffer, sizeof buffer);
                if (n > 0) h.descriptor.assign(buffer, buffer + n);
                close(fd);
            }
        }
        out.push_back(h);
        // Also ends the life of usb and hid, which are borrowed from dev; their values have been
        // copied into h by now.
        udev_device_unref(dev);
    }
    udev_enumerate_unref(e);
    udev_unref(u);
    return out;
}

// Matches only at the start of an event, so a test can leave out a tail that varies, such as the
// measured time after "134 baud for ".
inline bool has_event(const vboard::BoardState& s, const std::string& prefix)
{
    for (const std::string& e : s.events) {
        if (e.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

}  // namespace rigtest
