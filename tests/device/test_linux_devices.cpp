// The Linux backend against kernel-shaped sysfs trees and device nodes in a
// umockdev testbed.  Runs under umockdev-wrapper (LD_PRELOAD).
#include "fake_udisks.h"
#include "testbed.h"

#include "bootloader/hid_access.h"
#include "platform/device_change.h"
#include "platform/disk.h"
#include "platform/hid.h"
#include "platform/hid_descriptor.h"
#include "platform/serial.h"
#include "platform/verbose_log.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <cstdio>
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const std::vector<uint8_t> BOOTLOADER_1B =
    hex_bytes("06 9C FF 09 1B A1 01 75 08 15 00 26 FF 00 96 83 00 09 2D 91 02 C0");
const std::vector<uint8_t> BOOTLOADER_1D =
    hex_bytes("06 9C FF 09 1D A1 01 75 08 15 00 26 FF 00 96 41 04 09 01 91 02 C0");
const std::vector<uint8_t> KEYBOARD = hex_bytes(
    "05 01 09 06 A1 01 05 07 19 E0 29 E7 15 00 25 01 75 01 95 08 81 02 95 05 05 08 19 01 29 05 91 02 "
    "95 01 75 03 91 01 C0");
const std::vector<uint8_t> SEREMU_NUMBERED =
    hex_bytes("06 C9 FF 09 04 A1 5C 85 01 75 08 95 40 09 75 81 02 95 20 09 76 91 02 C0");

std::vector<std::string> log_lines;
void capture(const char* line)
{
    log_lines.push_back(line);
}

class LinuxDevices : public testing::Test {
protected:
    void SetUp() override
    {
        if (!getenv("LD_PRELOAD") || !strstr(getenv("LD_PRELOAD"), "umockdev")) {
            GTEST_SKIP() << "needs umockdev-wrapper";
        }
        bed = std::make_unique<Testbed>();
        log_lines.clear();
        verbose_log_set_sink(capture);
    }
    void TearDown() override
    {
        verbose_log_set_sink(nullptr);
        bed.reset();
    }
    std::unique_ptr<Testbed> bed;
};

plat_hid_entry find_entry(const std::string& path)
{
    std::vector<plat_hid_entry> entries;
    EXPECT_EQ(plat_hid_list(&entries), PLAT_OK);
    for (const plat_hid_entry& e : entries)
        if (e.path == path) return e;
    return plat_hid_entry();
}

TEST_F(LinuxDevices, ListsHidrawNodesInKernelOrderWithUsbIdentities)
{
    bed->add_usb_hid(3, 10, 0x046D, 0xC52B, 0x1201, KEYBOARD);
    bed->add_usb_hid(4, 2, 0x16C0, 0x0478, 0x0101, BOOTLOADER_1B);
    bed->add_i2c_hid(5, 0x04F3, 0x3056, KEYBOARD);

    std::vector<plat_hid_entry> entries;
    ASSERT_EQ(plat_hid_list(&entries), PLAT_OK);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].path, "/dev/hidraw2");
    EXPECT_EQ(entries[1].path, "/dev/hidraw5");
    EXPECT_EQ(entries[2].path, "/dev/hidraw10");

    EXPECT_TRUE(entries[0].ids_known);
    EXPECT_EQ(entries[0].vendor_id, 0x16C0);
    EXPECT_EQ(entries[0].product_id, 0x0478);
    EXPECT_EQ(entries[0].release, 0x0101);
    EXPECT_FALSE(entries[1].ids_known);  // not below a USB device
    EXPECT_TRUE(entries[2].ids_known);
    EXPECT_EQ(entries[2].vendor_id, 0x046D);
    // Where each is plugged in: the USB device's name; none off USB.
    EXPECT_EQ(entries[0].location, "1-4");
    EXPECT_EQ(entries[1].location, "");
    EXPECT_EQ(entries[2].location, "1-3");
    for (const plat_hid_entry& e : entries) EXPECT_EQ(e.serial_number, "") << e.path;  // none has one
}

// The list between calls: the backend hands out what it enumerated last
// until udev reports a hidraw event, so every change must show at the very
// next call, in the order and with the identities a first call would give.
std::string describe(const std::vector<plat_hid_entry>& entries)
{
    std::string text;
    char line[96];
    for (const plat_hid_entry& e : entries) {
        if (e.ids_known)
            std::snprintf(line, sizeof line, "%s %04X:%04X %04X\n", e.path.c_str(), e.vendor_id, e.product_id,
                          e.release);
        else
            std::snprintf(line, sizeof line, "%s ?\n", e.path.c_str());
        text += line;
    }
    return text;
}

std::string listed()
{
    std::vector<plat_hid_entry> entries(1);  // a stale entry the call must clear
    EXPECT_EQ(plat_hid_list(&entries), PLAT_OK);
    return describe(entries);
}

TEST_F(LinuxDevices, ListShowsArrivalsAndRemovalsAtTheNextCall)
{
    Testbed::HidBoard keyboard = bed->add_usb_hid(3, 4, 0x046D, 0xC31C, 0x0110, KEYBOARD);
    EXPECT_EQ(listed(), "/dev/hidraw4 046D:C31C 0110\n");

    // Arrivals on both sides of the known node, one of them not below USB.
    Testbed::HidBoard board = bed->add_usb_hid(1, 1, 0x16C0, 0x0478, 0x0101, BOOTLOADER_1B);
    Testbed::HidBoard touchpad = bed->add_i2c_hid(12, 0x04F3, 0x3056, KEYBOARD);
    EXPECT_EQ(listed(), "/dev/hidraw1 16C0:0478 0101\n/dev/hidraw4 046D:C31C 0110\n/dev/hidraw12 ?\n");

    bed->remove(keyboard.hidraw_syspath);
    EXPECT_EQ(listed(), "/dev/hidraw1 16C0:0478 0101\n/dev/hidraw12 ?\n");

    // The same node number back as another device.
    bed->remove(board.hidraw_syspath);
    Testbed::HidBoard running = bed->add_usb_hid(2, 1, 0x16C0, 0x0482, 0x0100, SEREMU_NUMBERED);
    EXPECT_EQ(listed(), "/dev/hidraw1 16C0:0482 0100\n/dev/hidraw12 ?\n");

    bed->remove(touchpad.hidraw_syspath);
    bed->remove(running.hidraw_syspath);
    EXPECT_EQ(listed(), "");
}

TEST_F(LinuxDevices, ListStaysTheSameWithoutHidrawChanges)
{
    bed->add_usb_hid(1, 2, 0x16C0, 0x0478, 0x0101, BOOTLOADER_1B);
    bed->add_usb_hid(2, 0, 0x046D, 0xC31C, 0x0110, KEYBOARD);
    const std::string first = listed();
    ASSERT_EQ(first, "/dev/hidraw0 046D:C31C 0110\n/dev/hidraw2 16C0:0478 0101\n");
    EXPECT_EQ(listed(), first);
    // Devices of other subsystems come and go without touching the list.
    Testbed::HidBoard port = bed->add_usb_tty(3, 0, 0x16C0, 0x0483, 0x0100);
    bed->add_usb_disk(4, 0x16C0, 0x0484, "sdb", 1);
    EXPECT_EQ(listed(), first);
    bed->remove(port.hidraw_syspath);
    EXPECT_EQ(listed(), first);
}

TEST_F(LinuxDevices, ListTakesNewIdentitiesOnAChangeEvent)
{
    Testbed::HidBoard board = bed->add_usb_hid(1, 0, 0x16C0, 0x0478, 0x0101, BOOTLOADER_1B);
    EXPECT_EQ(listed(), "/dev/hidraw0 16C0:0478 0101\n");
    umockdev_testbed_set_attribute(bed->bed, board.usb_syspath.c_str(), "bcdDevice", "0102");
    bed->uevent(board.hidraw_syspath, "change");
    EXPECT_EQ(listed(), "/dev/hidraw0 16C0:0478 0102\n");
}

// A netlink socket that overflows loses events.  umockdev delivers uevents to
// the sockets named event* in the testbed's root; with the backend's moved
// away for one arrival, that arrival's event reaches nobody.  The list must
// still show it, within the backend's periodic check (10 s, 1 s where udevd
// does not run).
TEST_F(LinuxDevices, AnArrivalWhoseEventWasLostStillShows)
{
    bed->add_usb_hid(1, 0, 0x046D, 0xC31C, 0x0110, KEYBOARD);
    ASSERT_EQ(listed(), "/dev/hidraw0 046D:C31C 0110\n");
    std::string root = bed->real_path("");
    std::vector<std::string> sockets;
    if (DIR* dir = opendir(root.c_str())) {
        while (dirent* entry = readdir(dir))
            if (std::string(entry->d_name).compare(0, 5, "event") == 0) sockets.push_back(entry->d_name);
        closedir(dir);
    }
    ASSERT_EQ(sockets.size(), 1u);  // the backend's monitor
    std::string socket = root + "/" + sockets[0], aside = root + "/aside";
    ASSERT_EQ(rename(socket.c_str(), aside.c_str()), 0);
    bed->add_usb_hid(2, 1, 0x16C0, 0x0478, 0x0101, BOOTLOADER_1B);
    ASSERT_EQ(rename(aside.c_str(), socket.c_str()), 0);

    const std::string both = "/dev/hidraw0 046D:C31C 0110\n/dev/hidraw1 16C0:0478 0101\n";
    std::string seen;
    for (int i = 0; i < 120 && seen != both; ++i) {  // a check that is due, not a race: generous bound
        seen = listed();
        if (seen != both) usleep(100000);
    }
    EXPECT_EQ(seen, both);
}

// What the Loader's poll does: nothing to find, then the board is plugged in
// between two polls.
TEST_F(LinuxDevices, ABoardPluggedBetweenPollsIsFoundAtTheNext)
{
    bed->add_usb_hid(1, 0, 0x046D, 0xC31C, 0x0110, KEYBOARD);
    hid_quiet = 0;
    EXPECT_EQ(hid_open_bootloader(), nullptr);
    EXPECT_EQ(hid_open_bootloader(), nullptr);
    Testbed::HidBoard board = bed->add_usb_hid(2, 1, 0x16C0, 0x0478, 0x0101, BOOTLOADER_1B);
    BootloaderDevice* device = hid_open_bootloader();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->usage, 0x1B);
    hid_close(device);
    bed->remove(board.hidraw_syspath);
    EXPECT_EQ(hid_open_bootloader(), nullptr);
}

TEST_F(LinuxDevices, AttributesWithoutAUsbParentComeFromTheNode)
{
    Testbed::HidBoard board = bed->add_i2c_hid(1, 0x04F3, 0x3056, KEYBOARD);
    plat_hid* dev = plat_hid_open(board.node, nullptr);
    ASSERT_NE(dev, nullptr);
    uint16_t v = 0, p = 0, r = 0xFFFF;
    EXPECT_EQ(plat_hid_attributes(dev, &v, &p, &r), PLAT_OK);
    EXPECT_EQ(v, 0x04F3);
    EXPECT_EQ(p, 0x3056);
    EXPECT_EQ(r, 0);
    plat_hid_close(dev);
}

TEST_F(LinuxDevices, CapabilitiesFromTheSysfsDescriptorOrTheIoctl)
{
    Testbed::HidBoard sysfs = bed->add_usb_hid(1, 0, 0x16C0, 0x0478, 0x0101, BOOTLOADER_1B);
    Testbed::HidBoard ioctl_only = bed->add_usb_hid(2, 1, 0x16C0, 0x0478, 0x0101, {});
    ioctl_only.mock->ioctl_descriptor = BOOTLOADER_1D;
    Testbed::HidBoard keyboard = bed->add_usb_hid(3, 2, 0x046D, 0xC31C, 0x0110, KEYBOARD);
    Testbed::HidBoard none = bed->add_usb_hid(4, 3, 0x16C0, 0x0478, 0x0101, {});

    struct {
        const Testbed::HidBoard* board;
        int status;
        uint16_t page, usage;
        int caps;
        uint16_t first;
    } cases[] = {
        {&sysfs, PLAT_OK, 0xFF9C, 0x1B, 1, 0x2D},
        {&ioctl_only, PLAT_OK, 0xFF9C, 0x1D, 1, 0x01},
        {&keyboard, PLAT_OK, 0x0001, 0x0006, 0, 0},
        {&none, PLAT_ERROR, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        plat_hid* dev = plat_hid_open(c.board->node, nullptr);
        ASSERT_NE(dev, nullptr) << c.board->node;
        plat_hid_caps caps;
        EXPECT_EQ(plat_hid_capabilities(dev, &caps), c.status) << c.board->node;
        if (c.status == PLAT_OK) {
            EXPECT_EQ(caps.usage_page, c.page) << c.board->node;
            EXPECT_EQ(caps.usage, c.usage) << c.board->node;
            EXPECT_EQ(caps.output_value_caps, c.caps) << c.board->node;
            EXPECT_EQ(caps.first_output_value_usage, c.first) << c.board->node;
        }
        plat_hid_close(dev);
    }
}

TEST_F(LinuxDevices, WriteSendsTheWholeReportAndMapsRefusals)
{
    Testbed::HidBoard board = bed->add_usb_hid(1, 0, 0x16C0, 0x0478, 0x0101, BOOTLOADER_1B);
    plat_hid* dev = plat_hid_open(board.node, nullptr);
    ASSERT_NE(dev, nullptr);

    std::vector<uint8_t> report(131);
    for (size_t i = 0; i < report.size(); ++i) report[i] = static_cast<uint8_t>(i * 7);
    report[0] = 0;
    EXPECT_EQ(plat_hid_write(dev, report.data(), report.size(), 500), 131);
    std::vector<std::vector<uint8_t>> writes = board.mock->take_writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], report);

    const struct {
        int error;
        int status;
    } refusals[] = {
        {EPIPE, PLAT_BUSY}, {ENODEV, PLAT_GONE}, {ESHUTDOWN, PLAT_GONE}, {ETIMEDOUT, PLAT_TIMEOUT}, {EIO, PLAT_ERROR}};
    for (const auto& r : refusals) {
        board.mock->write_errno = r.error;
        EXPECT_EQ(plat_hid_write(dev, report.data(), report.size(), 500), r.status) << r.error;
    }
    plat_hid_close(dev);
}

TEST_F(LinuxDevices, AWriteTheBoardNeverTakesIsBoundedAndNotRepeated)
{
    Testbed::HidBoard board = bed->add_usb_hid(1, 0, 0x16C0, 0x0478, 0x0101, BOOTLOADER_1D);
    plat_hid* dev = plat_hid_open(board.node, nullptr);
    ASSERT_NE(dev, nullptr);
    std::vector<uint8_t> a(1089, 0xAA), b(1089, 0xBB);
    a[0] = b[0] = 0;

    board.mock->set_hold_writes(true);
    EXPECT_EQ(plat_hid_write(dev, a.data(), a.size(), 50), PLAT_TIMEOUT);
    ASSERT_TRUE(board.mock->wait_writes_started(1, 10000)) << "the write never reached the board";
    // The retry waits for the attempt still in the kernel instead of queuing
    // a second report behind it.
    EXPECT_EQ(plat_hid_write(dev, a.data(), a.size(), 50), PLAT_TIMEOUT);
    EXPECT_EQ(board.mock->writes_started, 1);

    // It goes through after all: the retry of the same report is that success.
    board.mock->release_writes();
    EXPECT_EQ(plat_hid_write(dev, a.data(), a.size(), 5000), 1089);
    EXPECT_EQ(board.mock->writes_started, 1);
    EXPECT_EQ(plat_hid_write(dev, b.data(), b.size(), 5000), 1089);
    std::vector<std::vector<uint8_t>> writes = board.mock->take_writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0], a);
    EXPECT_EQ(writes[1], b);
    plat_hid_close(dev);
}

TEST_F(LinuxDevices, AnOtherReportAfterAStuckOneIsWrittenAfresh)
{
    Testbed::HidBoard board = bed->add_usb_hid(1, 0, 0x16C0, 0x0478, 0x0101, BOOTLOADER_1B);
    plat_hid* dev = plat_hid_open(board.node, nullptr);
    ASSERT_NE(dev, nullptr);
    std::vector<uint8_t> a(131, 0x11), b(131, 0x22);
    board.mock->hold_writes = true;
    EXPECT_EQ(plat_hid_write(dev, a.data(), a.size(), 20), PLAT_TIMEOUT);
    board.mock->release_writes();
    EXPECT_EQ(plat_hid_write(dev, b.data(), b.size(), 5000), 131);
    EXPECT_EQ(board.mock->writes_started, 2);
    plat_hid_close(dev);
}

std::atomic<int> go_on_questions{0};
bool go_on_once()
{
    return ++go_on_questions < 2;
}

// A run goes to the node report by report, in order, and ends where the
// board stops taking them: nothing after a refusal, a vanished board or a
// report the board holds, which stays pending as one of plat_hid_write does.
TEST_F(LinuxDevices, ARunIsWrittenInOrderAndEndsWhereTheBoardStops)
{
    const struct {
        const char* name;
        int write_errno;
        bool hold;
        bool (*go_on)();
        int taken, result, seen;
    } cases[] = {
        {"all taken", 0, false, nullptr, 5, 0, 5},
        {"refused", EPIPE, false, nullptr, 2, PLAT_BUSY, 3},
        {"unplugged", ENODEV, false, nullptr, 2, PLAT_GONE, 3},
        {"held", 0, true, nullptr, 2, PLAT_TIMEOUT, 3},
        {"stopped", 0, false, go_on_once, 2, 0, 2},
    };
    int minor = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Testbed::HidBoard board = bed->add_usb_hid(1 + minor, minor, 0x16C0, 0x0478, 0x0101, BOOTLOADER_1D);
        minor++;
        plat_hid* dev = plat_hid_open(board.node, nullptr);
        ASSERT_NE(dev, nullptr);
        std::vector<uint8_t> run(5 * 1089);
        for (size_t i = 0; i < run.size(); ++i) run[i] = static_cast<uint8_t>(i / 1089 * 16 + i % 7);
        board.mock->trouble_after = 2;
        board.mock->write_errno = c.write_errno;
        board.mock->hold_writes = c.hold;
        go_on_questions = 0;
        plat_hid_run_failure failed;
        EXPECT_EQ(plat_hid_write_run(dev, run.data(), 1089, 5, 100, c.go_on, &failed), c.taken);
        EXPECT_EQ(failed.result, c.result);
        if (c.hold) {
            EXPECT_EQ(failed.elapsed_ms, 100);
        }
        EXPECT_EQ(board.mock->writes_seen, c.seen);
        std::vector<std::vector<uint8_t>> writes = board.mock->take_writes();
        ASSERT_EQ(writes.size(), static_cast<size_t>(c.taken));
        for (int i = 0; i < c.taken; ++i)
            EXPECT_EQ(writes[i], std::vector<uint8_t>(run.begin() + i * 1089, run.begin() + (i + 1) * 1089)) << i;
        if (c.hold) {
            // Taken after all: the retry of that report is its success, and
            // nothing of the run follows it.
            board.mock->release_writes();
            EXPECT_EQ(plat_hid_write(dev, run.data() + 2 * 1089, 1089, 5000), 1089);
            EXPECT_EQ(board.mock->writes_seen, 3);
        }
        plat_hid_close(dev);
    }
}

bool readable_within(intptr_t fd, int wait_ms)
{
    pollfd p = {static_cast<int>(fd), POLLIN, 0};
    return poll(&p, 1, wait_ms) == 1 && (p.revents & POLLIN);
}

// Reports started without waiting are each written once, as their own:
// never taken for done because an equal report went through before them,
// and never taken for a plat_hid_write that follows.
TEST_F(LinuxDevices, StartedReportsAreEachWrittenAndNeverMerged)
{
    Testbed::HidBoard board = bed->add_usb_hid(1, 0, 0x16C0, 0x0486, 0x0100, SEREMU_NUMBERED);
    plat_hid* dev = plat_hid_open(board.node, nullptr);
    ASSERT_NE(dev, nullptr);
    std::vector<uint8_t> a(33, 'a');
    a[0] = 0;
    intptr_t done = plat_hid_write_wait_handle(dev);
    ASSERT_GE(done, 0);
    EXPECT_TRUE(readable_within(done, 0)) << "ready before the first start";
    EXPECT_EQ(plat_hid_write_result(dev), PLAT_ERROR) << "none started";

    // A report that timed out in plat_hid_write is still in the kernel: a
    // start is refused as busy, and nothing is queued behind it.
    board.mock->hold_writes = true;
    EXPECT_EQ(plat_hid_write(dev, a.data(), a.size(), 20), PLAT_TIMEOUT);
    EXPECT_FALSE(readable_within(done, 50));
    EXPECT_EQ(plat_hid_write_start(dev, a.data(), a.size()), PLAT_BUSY);
    board.mock->release_writes();
    EXPECT_TRUE(readable_within(done, 5000));
    // The same bytes again: written again, not taken from the one before.
    ASSERT_EQ(plat_hid_write_start(dev, a.data(), a.size()), PLAT_OK);
    ASSERT_TRUE(readable_within(done, 5000));
    EXPECT_EQ(plat_hid_write_result(dev), 33);
    EXPECT_EQ(board.mock->writes_started, 2);

    // Held while started: the result waits, then a plat_hid_write of the
    // same bytes is a write of its own too.
    board.mock->hold_writes = true;
    ASSERT_EQ(plat_hid_write_start(dev, a.data(), a.size()), PLAT_OK);
    EXPECT_FALSE(readable_within(done, 50));
    EXPECT_EQ(plat_hid_write_result(dev), 0);
    board.mock->release_writes();
    ASSERT_TRUE(readable_within(done, 5000));
    EXPECT_EQ(plat_hid_write_result(dev), 33);
    EXPECT_EQ(plat_hid_write(dev, a.data(), a.size(), 5000), 33);
    EXPECT_EQ(board.mock->writes_started, 4);
    EXPECT_EQ(board.mock->take_writes().size(), 4u);

    // A refusal is the result.
    board.mock->write_errno = EPIPE;
    ASSERT_EQ(plat_hid_write_start(dev, a.data(), a.size()), PLAT_OK);
    ASSERT_TRUE(readable_within(done, 5000));
    EXPECT_EQ(plat_hid_write_result(dev), PLAT_BUSY);
    plat_hid_close(dev);
}

// Descriptors of this process open on `real_path`.
int descriptors_on(const std::string& real_path)
{
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    while (dirent* entry = readdir(dir)) {
        char target[4096];
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = 0;
        if (real_path == target) ++count;
    }
    closedir(dir);
    return count;
}

TEST_F(LinuxDevices, ClosingWithAWriteStuckClosesOnceItReturns)
{
    Testbed::HidBoard board = bed->add_usb_hid(1, 0, 0x16C0, 0x0478, 0x0101, BOOTLOADER_1B);
    std::string real = bed->real_path(board.node);
    plat_hid* dev = plat_hid_open(board.node, nullptr);
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(descriptors_on(real), 1);
    std::vector<uint8_t> a(131, 0x33);
    board.mock->hold_writes = true;
    EXPECT_EQ(plat_hid_write(dev, a.data(), a.size(), 20), PLAT_TIMEOUT);
    plat_hid_close(dev);  // returns at once; the descriptor stays with the write
    EXPECT_EQ(descriptors_on(real), 1);
    board.mock->release_writes();
    for (int i = 0; i < 500 && descriptors_on(real) != 0; ++i) usleep(10000);  // until the writer closes it
    EXPECT_EQ(descriptors_on(real), 0);
}

// Threads of this process.
int thread_count()
{
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return -1;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    return count;
}

TEST_F(LinuxDevices, OneWriterServesEveryReportOfAnOpenNode)
{
    Testbed::HidBoard board = bed->add_usb_hid(1, 0, 0x16C0, 0x0478, 0x0101, BOOTLOADER_1B);
    plat_hid* dev = plat_hid_open(board.node, nullptr);
    ASSERT_NE(dev, nullptr);
    std::vector<uint8_t> report(131, 0x44);
    report[0] = 0;
    ASSERT_EQ(plat_hid_write(dev, report.data(), report.size(), 500), 131);
    const int threads = thread_count();
    for (int i = 0; i < 100; ++i) {
        report[1] = static_cast<uint8_t>(i);
        ASSERT_EQ(plat_hid_write(dev, report.data(), report.size(), 500), 131) << i;
        EXPECT_EQ(thread_count(), threads) << "after report " << i;
    }
    std::vector<std::vector<uint8_t>> writes = board.mock->take_writes();
    ASSERT_EQ(writes.size(), 101u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(writes[i + 1][1], i);  // in order, each once
    plat_hid_close(dev);
}

// The online test must not queue behind a report the board holds: the
// Loader asks it right after giving up on a write.  A held write here is
// held until released, so an online test stuck behind it would never return.
int online_unless_stuck(plat_hid* dev, MockNode* mock)
{
    std::future<int> answer = std::async(std::launch::async, [dev] { return plat_hid_online(dev); });
    if (answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return answer.get();
    mock->release_writes();
    answer.get();
    return -1000;
}

TEST_F(LinuxDevices, OnlineTestAnswersWhileAWriteIsHeldAndSeesTheBoardLeave)
{
    Testbed::HidBoard board = bed->add_usb_hid(1, 0, 0x16C0, 0x0478, 0x0101, BOOTLOADER_1B);
    plat_hid* dev = plat_hid_open(board.node, nullptr);
    ASSERT_NE(dev, nullptr);
    std::vector<uint8_t> a(131, 0x55), b(131, 0x66);
    a[0] = b[0] = 0;
    board.mock->set_hold_writes(true);
    EXPECT_EQ(plat_hid_write(dev, a.data(), a.size(), 20), PLAT_TIMEOUT);
    // Held in the "kernel" from here on; until the writer thread has got it
    // there, an unplug would fail the write instead of leaving it pending.
    ASSERT_TRUE(board.mock->wait_writes_started(1, 10000)) << "the write never reached the board";
    EXPECT_EQ(online_unless_stuck(dev, board.mock), PLAT_OK);

    // Unplugged with the write still pending.
    board.mock->set_gone(true);
    bed->remove(board.hidraw_syspath);
    EXPECT_EQ(online_unless_stuck(dev, board.mock), PLAT_GONE);
    // The next report still waits for the pending one instead of joining it.
    EXPECT_EQ(plat_hid_write(dev, b.data(), b.size(), 20), PLAT_TIMEOUT);
    EXPECT_EQ(board.mock->writes_started, 1);

    // The held write returns at last; another report then meets the gone node.
    board.mock->release_writes();
    EXPECT_EQ(plat_hid_write(dev, b.data(), b.size(), 5000), PLAT_GONE);
    EXPECT_EQ(plat_hid_online(dev), PLAT_GONE);
    plat_hid_close(dev);
}

TEST_F(LinuxDevices, OnlineUntilTheBoardIsUnplugged)
{
    Testbed::HidBoard board = bed->add_usb_hid(1, 0, 0x16C0, 0x0478, 0x0101, BOOTLOADER_1B);
    plat_hid* dev = plat_hid_open(board.node, nullptr);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(plat_hid_online(dev), PLAT_OK);

    board.mock->gone = true;  // what the kernel answers on an open node after the disconnect
    bed->remove(board.hidraw_syspath);
    EXPECT_EQ(plat_hid_online(dev), PLAT_GONE);
    uint8_t report[131] = {};
    EXPECT_EQ(plat_hid_write(dev, report, sizeof report, 500), PLAT_GONE);
    uint8_t buffer[64];
    EXPECT_EQ(plat_hid_read(dev, buffer, sizeof buffer), PLAT_GONE);
    EXPECT_EQ(find_entry(board.node).path, "");
    plat_hid_close(dev);
}

TEST_F(LinuxDevices, FeatureReportReachesTheNode)
{
    Testbed::HidBoard board = bed->add_usb_hid(1, 0, 0x16C0, 0x0486, 0x0100, SEREMU_NUMBERED);
    plat_hid* dev = plat_hid_open(board.node, nullptr);
    ASSERT_NE(dev, nullptr);
    const uint8_t feature[5] = {0x00, 0xA9, 0x45, 0xC2, 0x6B};
    EXPECT_EQ(plat_hid_send_feature(dev, feature, sizeof feature), PLAT_OK);
    ASSERT_EQ(board.mock->features.size(), 1u);
    EXPECT_EQ(board.mock->features[0], std::vector<uint8_t>(feature, feature + 5));
    board.mock->gone = true;
    EXPECT_EQ(plat_hid_send_feature(dev, feature, sizeof feature), PLAT_GONE);
    plat_hid_close(dev);
}

TEST_F(LinuxDevices, ReadsPutTheReportNumberFirst)
{
    Testbed::HidBoard plain = bed->add_usb_hid(1, 0, 0x16C0, 0x0486, 0x0100, KEYBOARD);
    Testbed::HidBoard numbered = bed->add_usb_hid(2, 1, 0x16C0, 0x0486, 0x0100, SEREMU_NUMBERED);
    plain.mock->input.push_back({'a', 'b', 'c', 0});
    numbered.mock->input.push_back({0x01, 'x', 'y'});

    uint8_t buffer[64];
    plat_hid* dev = plat_hid_open(plain.node, nullptr);
    ASSERT_NE(dev, nullptr);
    EXPECT_GE(plat_hid_wait_handle(dev), 0);
    ASSERT_EQ(plat_hid_read(dev, buffer, sizeof buffer), 5);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 5), (std::vector<uint8_t>{0, 'a', 'b', 'c', 0}));
    EXPECT_EQ(plat_hid_read(dev, buffer, sizeof buffer), 0);  // nothing pending
    plat_hid_close(dev);

    dev = plat_hid_open(numbered.node, nullptr);
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(plat_hid_read(dev, buffer, sizeof buffer), 3);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 3), (std::vector<uint8_t>{0x01, 'x', 'y'}));
    plat_hid_close(dev);
}

// Root opens anything; take away the override on this thread only.
class NoDacOverride {
public:
    NoDacOverride()
    {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        header_.pid = 0;
        if (syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        active_ = syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~NoDacOverride()
    {
        if (active_) syscall(SYS_capset, &header_, saved_);
    }

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};

TEST_F(LinuxDevices, NoPermissionIsReportedAndHintedOnce)
{
    Testbed::HidBoard board = bed->add_usb_hid(1, 7, 0x16C0, 0x0478, 0x0101, BOOTLOADER_1B);
    Testbed::HidBoard running = bed->add_usb_hid(2, 8, 0x16C0, 0x0482, 0x0100, SEREMU_NUMBERED);
    ASSERT_EQ(chmod(bed->real_path(board.node).c_str(), 0), 0);
    ASSERT_EQ(chmod(bed->real_path(running.node).c_str(), 0), 0);
    NoDacOverride no_override;

    int status = PLAT_OK;
    EXPECT_EQ(plat_hid_open(board.node, &status), nullptr);
    EXPECT_EQ(status, PLAT_NO_ACCESS);
    status = PLAT_OK;
    EXPECT_EQ(plat_hid_open("/dev/hidraw99", &status), nullptr);  // no such node
    EXPECT_EQ(status, PLAT_ERROR);

    hid_quiet = 0;
    for (int scan = 0; scan < 3; ++scan) EXPECT_EQ(hid_open_bootloader(), nullptr);
    int hints = 0;
    for (const std::string& line : log_lines)
        if (line.find("udev rule 70-zintra.rules") != std::string::npos) ++hints;
    EXPECT_EQ(hints, 2);
}

TEST_F(LinuxDevices, BootloaderFoundWrittenAndLostOverTheRealBackend)
{
    bed->add_usb_hid(1, 0, 0x046D, 0xC31C, 0x0110, KEYBOARD);
    Testbed::HidBoard board = bed->add_usb_hid(2, 1, 0x16C0, 0x0478, 0x01A0, BOOTLOADER_1D);
    hid_quiet = 0;
    BootloaderDevice* device = hid_open_bootloader();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->usage, 0x1D);
    EXPECT_EQ(device->version, 100);
    EXPECT_NE(std::find(log_lines.begin(), log_lines.end(), "HID/win32:  vid:046D pid:C31C ver:0110"), log_lines.end());
    EXPECT_NE(std::find(log_lines.begin(), log_lines.end(), "HID/win32:  usage_page:FF9C, usage:001D"),
              log_lines.end());

    uint8_t block[1024];
    for (int i = 0; i < 1024; ++i) block[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(hid_write_block(device, 0x3FC00, block), 0);
    std::vector<std::vector<uint8_t>> writes = board.mock->take_writes();
    ASSERT_EQ(writes.size(), 1u);
    ASSERT_EQ(writes[0].size(), 1089u);
    EXPECT_EQ(std::vector<uint8_t>(writes[0].begin(), writes[0].begin() + 5),
              (std::vector<uint8_t>{0x00, 0x00, 0xFC, 0x03, 0x00}));
    EXPECT_TRUE(std::all_of(writes[0].begin() + 5, writes[0].begin() + 65, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::equal(block, block + 1024, writes[0].begin() + 65));

    EXPECT_EQ(hid_device_online(device), 0);
    board.mock->gone = true;
    bed->remove(board.hidraw_syspath);
    EXPECT_EQ(hid_device_online(device), -1);
    hid_close(device);
}

TEST_F(LinuxDevices, SerialPortsOfUsbDevicesWithWindowsStyleIds)
{
    bed->add_usb_tty(1, 3, 0x16C0, 0x0483, 0x0100);
    bed->add_usb_tty(2, 0, 0x2341, 0x0043, 0x0001);
    bed->add_platform_tty(0);

    std::vector<plat_serial_port> ports;
    ASSERT_EQ(plat_serial_list(&ports), PLAT_OK);
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].path, "/dev/ttyACM0");
    EXPECT_EQ(ports[0].name, "ttyACM0");
    EXPECT_EQ(ports[1].path, "/dev/ttyACM3");
    EXPECT_EQ(ports[1].hardware_ids,
              (std::vector<std::string>{"USB\\VID_16C0&PID_0483&REV_0100", "USB\\VID_16C0&PID_0483"}));
    EXPECT_EQ(ports[0].hardware_ids[1], "USB\\VID_2341&PID_0043");
}

TEST_F(LinuxDevices, SerialRebootRequestSetsB134ThenRestores)
{
    Testbed::HidBoard port = bed->add_usb_tty(1, 0, 0x16C0, 0x0483, 0x0100);
    kernel_termios original = {};
    original.c_iflag = IGNPAR;
    original.c_cflag = B115200 | CS8 | CREAD | CLOCAL;
    original.c_lflag = 0;
    original.c_cc[VMIN] = 1;
    port.mock->termios = original;

    plat_serial* serial = plat_serial_open(port.node);
    ASSERT_NE(serial, nullptr);
    plat_serial_config* config = plat_serial_get_config(serial);
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(plat_serial_apply_baud(serial, config, 134), PLAT_OK);
    EXPECT_EQ(plat_serial_restore(serial, config), PLAT_OK);
    EXPECT_EQ(plat_serial_apply_baud(serial, config, 12345), PLAT_ERROR);  // no such rate
    plat_serial_config_free(config);
    plat_serial_close(serial);

    ASSERT_EQ(port.mock->termios_sets.size(), 2u);
    const kernel_termios& request = port.mock->termios_sets[0];
    EXPECT_EQ(request.c_cflag & CBAUD, static_cast<uint32_t>(B134));
    EXPECT_EQ(request.c_cflag & ~CBAUD, original.c_cflag & ~CBAUD);
    EXPECT_EQ(request.c_iflag, original.c_iflag);
    const kernel_termios& restored = port.mock->termios_sets[1];
    EXPECT_EQ(restored.c_cflag, original.c_cflag);
    EXPECT_EQ(restored.c_iflag, original.c_iflag);
    EXPECT_EQ(restored.c_cc[VMIN], original.c_cc[VMIN]);

    // Exclusive while open, released on close.
    const std::vector<unsigned long>& r = port.mock->requests;
    auto excl = std::find(r.begin(), r.end(), static_cast<unsigned long>(TIOCEXCL));
    auto nxcl = std::find(r.begin(), r.end(), static_cast<unsigned long>(TIOCNXCL));
    ASSERT_NE(excl, r.end());
    ASSERT_NE(nxcl, r.end());
    EXPECT_LT(excl - r.begin(), nxcl - r.begin());
}

bool wait_readable(intptr_t fd)
{
    pollfd p = {static_cast<int>(fd), POLLIN, 0};
    return poll(&p, 1, 5000) == 1;  // an event that is due, not a race: generous bound
}

TEST_F(LinuxDevices, DeviceWatchWakesOnHidArrivalAndRemoval)
{
    plat_devwatch* watch = plat_devwatch_open();
    ASSERT_NE(watch, nullptr);
    EXPECT_EQ(plat_devwatch_take(watch), 0);

    Testbed::HidBoard board = bed->add_usb_hid(1, 0, 0x16C0, 0x0478, 0x0101, BOOTLOADER_1B);
    ASSERT_TRUE(wait_readable(plat_devwatch_handle(watch)));
    EXPECT_EQ(plat_devwatch_take(watch), 1);
    EXPECT_EQ(plat_devwatch_take(watch), 0);  // drained

    // A serial port and a mere change are no arrival: the change is sent last
    // so that once it is readable everything before it has been seen too.
    bed->add_usb_tty(2, 0, 0x16C0, 0x0483, 0x0100);
    bed->uevent(board.hidraw_syspath, "change");
    ASSERT_TRUE(wait_readable(plat_devwatch_handle(watch)));
    EXPECT_EQ(plat_devwatch_take(watch), 0);

    bed->remove(board.hidraw_syspath);
    ASSERT_TRUE(wait_readable(plat_devwatch_handle(watch)));
    EXPECT_EQ(plat_devwatch_take(watch), 1);
    plat_devwatch_close(watch);
}

int disk_attempts = 0;
void count_attempt()
{
    ++disk_attempts;
}

// Points the system bus of this process somewhere else for one test.
class SystemBus {
public:
    explicit SystemBus(const std::string& address)
    {
        const char* previous = getenv("DBUS_SYSTEM_BUS_ADDRESS");
        had_ = previous != nullptr;
        if (had_) saved_ = previous;
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    }
    ~SystemBus()
    {
        if (had_)
            setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_.c_str(), 1);
        else
            unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

private:
    bool had_ = false;
    std::string saved_;
};

TEST_F(LinuxDevices, DiskReleaseWithoutASystemBusDoesNothing)
{
    bed->add_usb_disk(1, 0x16C0, 0x0484, "sdb", 1);
    SystemBus bus("unix:path=" + bed->real_path("/no-bus"));
    disk_attempts = 0;
    EXPECT_EQ(plat_disk_release(0x16C0, 0x0484, count_attempt), 0);
    EXPECT_EQ(plat_disk_release(0x16C0, 0x0486, count_attempt), 0);  // no disk at all
    EXPECT_EQ(disk_attempts, 0);
}

TEST_F(LinuxDevices, DiskReleaseWithABusButNoUdisksDoesNothing)
{
    bed->add_usb_disk(1, 0x16C0, 0x0484, "sdb", 1);
    FakeUdisks udisks;  // the bus only: nobody owns the udisks2 name
    ASSERT_TRUE(udisks.ok());
    SystemBus bus(udisks.address());
    disk_attempts = 0;
    EXPECT_EQ(plat_disk_release(0x16C0, 0x0484, count_attempt), 0);
    EXPECT_EQ(disk_attempts, 0);
}

TEST_F(LinuxDevices, DiskReleaseUnmountsOnlyTheBoardsMountedFilesystems)
{
    bed->add_usb_disk(1, 0x16C0, 0x0484, "sdb", 2);
    bed->add_usb_disk(2, 0x0781, 0x5567, "sdc", 1);  // somebody's USB stick
    FakeUdisks udisks;
    ASSERT_TRUE(udisks.ok());
    udisks.add_block("sdb", false, false);  // the whole disk has no filesystem
    udisks.add_block("sdb1", true, true);
    udisks.add_block("sdb2", true, false);
    udisks.add_block("sdc1", true, true);
    ASSERT_TRUE(udisks.serve());
    SystemBus bus(udisks.address());

    disk_attempts = 0;
    EXPECT_EQ(plat_disk_release(0x16C0, 0x0484, count_attempt), 1);
    EXPECT_EQ(disk_attempts, 1);
    EXPECT_EQ(udisks.unmount_calls(), std::vector<std::string>{"sdb1"});
    EXPECT_FALSE(udisks.mounted("sdb1"));
    EXPECT_TRUE(udisks.mounted("sdc1"));

    EXPECT_EQ(plat_disk_release(0x16C0, 0x0484, count_attempt), 0);  // nothing left mounted
    EXPECT_EQ(disk_attempts, 1);
}

TEST_F(LinuxDevices, DiskReleaseRetriesABusyFilesystemFourTimes)
{
    const struct {
        int refusals;
        int result;
        size_t calls;
    } cases[] = {{3, 1, 4}, {4, PLAT_ERROR, 4}};
    bed->add_usb_disk(1, 0x16C0, 0x0484, "sdb", 1);
    for (const auto& c : cases) {
        FakeUdisks udisks;
        ASSERT_TRUE(udisks.ok());
        udisks.add_block("sdb1", true, true);
        udisks.refuse_unmounts(c.refusals);
        ASSERT_TRUE(udisks.serve());
        SystemBus bus(udisks.address());
        disk_attempts = 0;
        EXPECT_EQ(plat_disk_release(0x16C0, 0x0484, count_attempt), c.result) << c.refusals;
        EXPECT_EQ(udisks.unmount_calls().size(), c.calls) << c.refusals;
        EXPECT_EQ(disk_attempts, 1);
    }
}

}  // namespace
