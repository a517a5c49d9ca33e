// Running boards: the 134-baud request, the feature report with the guard,
// and the serial emulation over HID.
#include "tests/vboard/tests/rig_helpers.h"

#include "bootloader/board_constants.h"

#include <termios.h>
#include "tests/support/test_names.h"

using namespace rigtest;

namespace {

// A line speed to set on the running board's port, and whether it must send the board into the
// bootloader.
struct BaudCase {
    const char* name;
    speed_t speed;
    bool enters;
};

void PrintTo(const BaudCase& c, std::ostream* os)
{
    *os << c.name;
}

class Baud : public Rig, public ::testing::WithParamInterface<BaudCase> {};

// Opens the port, sets a speed and restores the old settings, as a host does when it asks for the
// bootloader. Then it checks both outcomes: a mode change with the tty replaced by a hidraw node,
// or a board that runs on undisturbed.
TEST_P(Baud, OnlyA134BaudRequestEntersTheBootloader)
{
    const BaudCase& c = GetParam();
    int id = add("bravo,start=running,enter_ms=30");
    vboard::BoardState s = vboard::board_state(id);
    ASSERT_EQ(s.tty, "/dev/ttyACM0");
    int fd = open(s.tty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    // The rig notes this call as an event, which is checked at the very end.
    ASSERT_EQ(ioctl(fd, TIOCEXCL), 0);
    termios before{};
    ASSERT_EQ(tcgetattr(fd, &before), 0);
    // A new port starts at 9600 baud, as make_node() sets it up.
    EXPECT_EQ(cfgetospeed(&before), static_cast<speed_t>(B9600));
    termios changed = before;
    // These two calls only edit the struct; the board learns of the speed through tcsetattr().
    cfsetospeed(&changed, c.speed);
    cfsetispeed(&changed, c.speed);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &changed), 0);
    // Read back only for the harmless speeds. After 134 baud the port may vanish 30 ms later, so a
    // failing call there would prove nothing.
    if (!c.enters) {
        termios now{};
        ASSERT_EQ(tcgetattr(fd, &now), 0);  // the port keeps what was set
        EXPECT_EQ(cfgetospeed(&now), c.speed);
    }
    // After 134 baud the board may already be gone, as a real one resets.
    int restored = tcsetattr(fd, TCSANOW, &before);
    close(fd);

    if (c.enters) {
        ASSERT_TRUE(vboard::wait_mode(id, vboard::Mode::bootloader, 2000)) << vboard::board_line(id);
        vboard::BoardState after = vboard::board_state(id);
        EXPECT_TRUE(after.tty.empty());
        EXPECT_EQ(after.hidraw, "/dev/hidraw0");
        EXPECT_TRUE(has_event(after, "entering bootloader: 134 baud"));
    } else {
        EXPECT_EQ(restored, 0);
        // The wait of 200 ms is well above enter_ms=30, so a board that wrongly reacted would have
        // changed mode by then.
        EXPECT_FALSE(vboard::wait_mode(id, vboard::Mode::bootloader, 200));
        EXPECT_EQ(vboard::board_state(id).mode, vboard::Mode::running);
    }
    vboard::BoardState last = vboard::board_state(id);
    ASSERT_GE(last.termios_bauds.size(), 1u);
    // The first recorded rate is the changed one, before any restore. The rig records plain
    // numbers while speed_t holds B constants, which need not equal the speed, hence the mapping.
    EXPECT_EQ(last.termios_bauds[0], c.enters ? 134 : static_cast<int>(c.speed == B115200 ? 115200 : 300));
    EXPECT_TRUE(has_event(last, "serial exclusive"));
}

INSTANTIATE_TEST_SUITE_P(Speeds, Baud,
                         ::testing::Values(BaudCase{"B134", B134, true}, BaudCase{"B115200", B115200, false},
                                           BaudCase{"B300", B300, false}),
                         NamedBy<&BaudCase::name>());

// Host to board goes through write() and the rig's reader; board to host goes through
// serial_input() and poll().
TEST_F(Rig, SerialBytesGoBothWays)
{
    int id = add("lima,start=running");
    int fd = open(vboard::board_state(id).tty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The write returns before the rig has read the bytes on its own loop, so the test waits for
    // the recorded size and does not look at once.
    ASSERT_EQ(write(fd, "hello", 5), 5);
    EXPECT_TRUE(vboard::wait_for(
        id, [](const vboard::BoardState& s) { return s.serial_output.size() == 5; }, 2000));
    vboard::BoardState s = vboard::board_state(id);
    EXPECT_EQ(std::string(s.serial_output.begin(), s.serial_output.end()), "hello");
    ASSERT_TRUE(vboard::serial_input(id, {'o', 'k'}));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    // Zeroed, so the two bytes read are followed by a terminator and can be compared as a string.
    char buffer[8] = {};
    EXPECT_EQ(read(fd, buffer, sizeof buffer), 2);
    EXPECT_STREQ(buffer, "ok");
    close(fd);
}

// A feature report to send, the result the ioctl must give, and whether the board must reboot.
// Acceptance and reboot are separate: a report of the right size is taken even when its content is
// wrong.
struct FeatureCase {
    const char* name;
    std::vector<uint8_t> report;
    long result;  // ioctl result, or -errno
    bool enters;
};

void PrintTo(const FeatureCase& c, std::ostream* os)
{
    *os << c.name;
}

// Five bytes: report number 0 and the four guard bytes.
std::vector<uint8_t> guard_report()
{
    return {0, REBOOT_GUARD[0], REBOOT_GUARD[1], REBOOT_GUARD[2], REBOOT_GUARD[3]};
}

// Size 4 drops the last guard byte and size 6 appends a zero, so only the length is wrong and the
// remaining bytes are still the right ones.
std::vector<uint8_t> resized_guard(size_t size)
{
    std::vector<uint8_t> r = guard_report();
    r.resize(size, 0);
    return r;
}

// Toggles the lowest bit of one byte, which always changes it. Index 0 turns the report number
// into 1; indexes 1 and 4 spoil the first and the last guard byte.
std::vector<uint8_t> flipped(size_t at)
{
    std::vector<uint8_t> r = guard_report();
    r[at] ^= 0x01;
    return r;
}

class Feature : public Rig, public ::testing::WithParamInterface<FeatureCase> {};

// Sends one report to a board that runs as a HID device. Every five-byte report is accepted with
// result 5, but only the exact guard leads to the bootloader; other lengths fail with EPIPE.
TEST_P(Feature, OnlyTheGuardValueEntersTheBootloader)
{
    const FeatureCase& c = GetParam();
    int id = add("kilo,start=running,run=hid,run_pid=0x0485,enter_ms=30");
    int fd = open_node(vboard::board_state(id).hidraw);
    ASSERT_GE(fd, 0);
    // A copy, because the parameter is const and the ioctl takes a writable buffer.
    std::vector<uint8_t> report = c.report;
    // The length is encoded in the request number itself, so it has to be the size of this very
    // report.
    int r = ioctl(fd, HIDIOCSFEATURE(report.size()), report.data());
    EXPECT_EQ(r < 0 ? -errno : r, c.result);
    close(fd);
    if (c.enters) {
        ASSERT_TRUE(vboard::wait_mode(id, vboard::Mode::bootloader, 2000));
        // One plug as a running board and a second as a bootloader.
        EXPECT_EQ(vboard::board_state(id).enumerations, 2);
    } else {
        EXPECT_FALSE(vboard::wait_mode(id, vboard::Mode::bootloader, 200));
        EXPECT_EQ(vboard::board_state(id).mode, vboard::Mode::running);
    }
}

INSTANTIATE_TEST_SUITE_P(Reports, Feature,
                         ::testing::Values(FeatureCase{"Guard", guard_report(), 5, true},
                                           FeatureCase{"WrongFirstGuardByte", flipped(1), 5, false},
                                           FeatureCase{"WrongLastGuardByte", flipped(4), 5, false},
                                           FeatureCase{"ReportIdOne", flipped(0), 5, false},
                                           FeatureCase{"FourBytes", resized_guard(4), -EPIPE, false},
                                           FeatureCase{"SixBytes", resized_guard(6), -EPIPE, false}),
                         NamedBy<&FeatureCase::name>());

// The correct guard is used on purpose: the refusal must come from the board's mode and not from
// the content.
TEST_F(Rig, FeatureReportOnABootloaderIsRefused)
{
    int id = add("kilo");
    int fd = open_node(vboard::board_state(id).hidraw);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> report = guard_report();
    EXPECT_EQ(ioctl(fd, HIDIOCSFEATURE(report.size()), report.data()), -1);
    EXPECT_EQ(errno, EPIPE);
    close(fd);
}

// A running board has its own product id and usage page, so host software can tell it from a
// bootloader by either one.
TEST_F(Rig, RunningHidInterfaceIsOnTheVendorPage)
{
    int id = add("mike,start=running,run=hid,run_pid=0x0488");
    std::vector<UdevHid> list = udev_hidraw();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].pid, "0488");
    DescriptorFacts f = parse_descriptor(list[0].descriptor);
    EXPECT_EQ(f.usage_page, RUNNING_HID_USAGE_PAGE);
    EXPECT_EQ(f.output_bytes, 32);
    EXPECT_EQ(vboard::board_state(id).mode, vboard::Mode::running);
}

// Covers the serial emulation in both directions: output reports must have the exact size to be
// recorded, and input arrives as separate 64-byte reports that are never joined in one read.
TEST_F(Rig, HidSerialOutputIsRecordedAndInputIsOneReportPerRead)
{
    int id = add("lima,start=running,run=hid");
    int fd = open_node(vboard::board_state(id).hidraw);
    ASSERT_GE(fd, 0);

    // 33 bytes are the report number and 32 bytes of data. Indexes 1 to 6 receive the letters 'b'
    // to 'g'.
    std::vector<uint8_t> out(33, 0);
    for (int i = 1; i <= 6; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>('a' + i);
    EXPECT_EQ(write_report(fd, out), 33);
    EXPECT_EQ(write_report(fd, std::vector<uint8_t>(32, 0)), -EPIPE);  // not the gateway's format

    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);  // nothing queued yet
    uint8_t buffer[256];
    errno = 0;
    EXPECT_EQ(read(fd, buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EAGAIN);

    // Two calls queue two reports, even though their four bytes would fit into one.
    ASSERT_TRUE(vboard::hid_input(id, {'x', 'y', 'z'}));
    ASSERT_TRUE(vboard::hid_input(id, {'1'}));
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    // The buffer has room for both reports, yet the read returns one, filled up with zeros to 64
    // bytes.
    ASSERT_EQ(read(fd, buffer, sizeof buffer), 64);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), "xyz");
    EXPECT_EQ(buffer[3], 0);
    ASSERT_EQ(poll(&p, 1, 2000), 1);      // the second report is still waiting
    ASSERT_EQ(read(fd, buffer, 10), 10);  // a short read takes part of one report
    EXPECT_EQ(buffer[0], '1');
    // The 54 bytes that the short read left over are dropped with their report, so nothing is
    // readable any more.
    EXPECT_EQ(poll(&p, 1, 0), 0);
    EXPECT_EQ(read(fd, buffer, sizeof buffer), -1);
    close(fd);

    vboard::BoardState s = vboard::board_state(id);
    // Only the 33-byte write is on record; the refused one of 32 bytes left no trace.
    ASSERT_EQ(s.hid_output.size(), 1u);
    EXPECT_EQ(s.hid_output[0], out);
}

// 70 bytes are split into 64 and 6. The second report is again 64 bytes long, with 'q' at indexes
// 0 to 5 and zeros from index 6 on.
TEST_F(Rig, LongHidInputBecomesSeveralReports)
{
    int id = add("lima,start=running,run=hid");
    int fd = open_node(vboard::board_state(id).hidraw);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(vboard::hid_input(id, std::vector<uint8_t>(70, 'q')));
    uint8_t buffer[256];
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    ASSERT_EQ(read(fd, buffer, sizeof buffer), 64);
    EXPECT_EQ(buffer[63], 'q');
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    ASSERT_EQ(read(fd, buffer, sizeof buffer), 64);
    EXPECT_EQ(buffer[5], 'q');
    EXPECT_EQ(buffer[6], 0);
    close(fd);
}

}  // namespace

namespace {

// With leave_ms=1500 the port outlives the request, so the restore has to succeed and be readable.
// The pending move to the bootloader must go ahead all the same.
TEST_F(Rig, SettingsRestoredBeforeTheBoardLeavesAreKept)
{
    int id = add("bravo,start=running,leave_ms=1500,enter_ms=10");
    int fd = open(vboard::board_state(id).tty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    termios before{}, changed{}, after{};
    ASSERT_EQ(tcgetattr(fd, &before), 0);
    changed = before;
    cfsetospeed(&changed, B134);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &changed), 0);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &before), 0);
    ASSERT_EQ(tcgetattr(fd, &after), 0);
    // The control flags include the speed bits on Linux, so equality here also covers the restored
    // rate.
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B9600));
    close(fd);
    ASSERT_TRUE(vboard::wait_mode(id, vboard::Mode::bootloader, 6000));
    // Both changes are recorded in the order they were made: the request, then the restore.
    EXPECT_EQ(vboard::board_state(id).termios_bauds, (std::vector<int>{134, 9600}));
}

// A board whose firmware looks at the rate only now and then: 134 baud
// restored at once is missed, 134 baud that stands is seen, also when the
// restore follows later.
TEST_F(Rig, A134BaudRequestMustStandForTheHoldTime)
{
    // How long 134 baud is left in place, measured against the board's hold time of 100 ms: 0 ms
    // is too short, 300 ms is enough, and -1 leaves it for good.
    struct HoldCase {
        const char* name;
        int stand_ms;  // -1: never restored
        bool enters;
    };
    for (const HoldCase& c : {HoldCase{"restored at once", 0, false}, HoldCase{"restored after 300 ms", 300, true},
                              HoldCase{"left standing", -1, true}}) {
        SCOPED_TRACE(c.name);
        int id = add("bravo,start=running,baud_hold_ms=100,enter_ms=10");
        int fd = open(vboard::board_state(id).tty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        termios before{}, changed{};
        ASSERT_EQ(tcgetattr(fd, &before), 0);
        changed = before;
        cfsetospeed(&changed, B134);
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &changed), 0);
        if (c.stand_ms >= 0) {
            // usleep() counts microseconds, so 300 ms become 300000.
            usleep(static_cast<useconds_t>(c.stand_ms) * 1000);
            tcsetattr(fd, TCSANOW, &before);  // may find the board gone
        }
        close(fd);
        if (c.enters) {
            EXPECT_TRUE(vboard::wait_mode(id, vboard::Mode::bootloader, 6000)) << vboard::board_line(id);
            EXPECT_TRUE(has_event(vboard::board_state(id), "entering bootloader: 134 baud"));
        } else {
            // 500 ms exceed the hold time and the 10 ms entry delay together, so staying out of
            // the bootloader is a real result.
            EXPECT_FALSE(vboard::wait_mode(id, vboard::Mode::bootloader, 500));
            // A missed request leaves an event of its own that begins with these words, so the log
            // tells a short request from none at all.
            EXPECT_TRUE(has_event(vboard::board_state(id), "134 baud for "));
        }
        // Each round starts without the board of the round before.
        vboard::board_remove(id);
    }
}

}  // namespace

namespace {

// Software can link a board's disk to its HID interface only through the USB device they share, so
// the disk's USB parent must have the same syspath as the board.
TEST_F(Rig, HidBoardWithADiskShowsABlockDeviceOnTheSameUsbDevice)
{
    int id = add("lima,start=running,run=hid,run_pid=0x0484,disk=1,enter_ms=20");
    udev* u = udev_new();
    udev_device* disk = udev_device_new_from_subsystem_sysname(u, "block", "sda");
    ASSERT_NE(disk, nullptr);
    EXPECT_STREQ(udev_device_get_devtype(disk), "disk");
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(disk, "usb", "usb_device");
    ASSERT_NE(usb, nullptr);
    EXPECT_STREQ(udev_device_get_sysattr_value(usb, "idProduct"), "0484");
    EXPECT_EQ(std::string(udev_device_get_syspath(usb)), vboard::board_state(id).syspath);
    udev_device_unref(disk);
    // The disk goes with the board when it enters the bootloader.
    int fd = open_node(vboard::board_state(id).hidraw);
    ASSERT_GE(fd, 0);
    uint8_t report[5] = {0, REBOOT_GUARD[0], REBOOT_GUARD[1], REBOOT_GUARD[2], REBOOT_GUARD[3]};
    EXPECT_EQ(ioctl(fd, HIDIOCSFEATURE(5), report), 5);
    close(fd);
    // The rig takes the board's eight devices out of its tree and puts the
    // bootloader's in: files on the disk, and umockdev's removal alone took
    // up to half a second a device on a loaded disk.
    ASSERT_TRUE(vboard::wait_mode(id, vboard::Mode::bootloader, 20000));
    // A null result is the expected one: the disk must have left sysfs together with the running
    // board.
    EXPECT_EQ(udev_device_new_from_subsystem_sysname(u, "block", "sda"), nullptr);
    udev_unref(u);
}

// Two rounds show that an unplug clears up everything the next plug needs, above all the letter:
// the disk must be sda again each time, not sdb.
TEST_F(Rig, AHidBoardsDiskComesBackWithTheBoard)
{
    int id = add("lima,start=running,run=hid,run_pid=0x0484,disk=1");
    for (int round = 0; round < 2; round++) {
        ASSERT_TRUE(vboard::board_unplug(id));
        ASSERT_TRUE(vboard::board_plug(id));
        ASSERT_TRUE(vboard::wait_mode(id, vboard::Mode::running, 3000));
        udev* u = udev_new();
        udev_device* disk = udev_device_new_from_subsystem_sysname(u, "block", "sda");
        // Not fatal, so the round still releases its libudev objects; hence the null check before
        // the unref.
        EXPECT_NE(disk, nullptr) << "round " << round;
        if (disk) udev_device_unref(disk);
        udev_unref(u);
    }
}

}  // namespace
