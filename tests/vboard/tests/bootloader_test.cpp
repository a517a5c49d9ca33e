// Bootloader boards: both report layouts, refused reports, the reboot
// command and the faults.
#include "tests/vboard/tests/rig_helpers.h"

#include "bootloader/board_constants.h"

#include <chrono>
#include <cstdio>
#include <thread>
#include "tests/support/test_names.h"

using namespace rigtest;

namespace {

// The cast cuts off fractions of a millisecond, so a wait of 199.9 ms counts as 199. The steady
// clock keeps changes of the system time out of the result.
long long elapsed_ms(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

struct LayoutCase {
    const char* config;
    uint32_t address;  // byte address of the block
    bool long_header;
    uint16_t short_field;  // what the short header carries for that address
};

void PrintTo(const LayoutCase& c, std::ostream* os)
{
    *os << c.config;
}

class Layout : public Rig, public ::testing::WithParamInterface<LayoutCase> {};

// Sends one block to a known address and checks the flash, the write counters and the event log.
// The same report goes out twice, so the counter must read 2 while the flash content stays that of
// a single write.
TEST_P(Layout, BlockLandsAtItsAddress)
{
    const LayoutCase& c = GetParam();
    int id = add(c.config);
    vboard::BoardState before = vboard::board_state(id);
    int fd = open_node(before.hidraw);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> report = c.long_header ? long_report(c.address, before.block_size, 0x00)
                                                : short_report(c.short_field, before.block_size, 0x00);
    // The data follows a 65-byte header in the long layout and a 3-byte header in the short one.
    size_t data_at = c.long_header ? 65 : 3;
    // Neighbouring bytes differ (1, 8, 15, ...), so data stored one byte off would fail the
    // comparison with flash.
    for (int i = 0; i < before.block_size; ++i)
        report[data_at + static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7 + 1);
    EXPECT_EQ(write_report(fd, report), static_cast<long>(report.size()));
    EXPECT_EQ(write_report(fd, report), static_cast<long>(report.size()));
    close(fd);

    vboard::BoardState s = vboard::board_state(id);
    ASSERT_EQ(s.reports.size(), 2u);
    EXPECT_EQ(s.reports[1], report);
    // Counters are kept per block: address 0x3FC00 with 1024-byte blocks is block 255, and 3 * 128
    // with 128-byte blocks is block 3.
    size_t block = c.address / static_cast<uint32_t>(s.block_size);
    EXPECT_EQ(s.block_writes[block], 2);
    int others = 0;
    for (size_t i = 0; i < s.block_writes.size(); ++i) others += i == block ? 0 : s.block_writes[i];
    EXPECT_EQ(others, 0);
    EXPECT_TRUE(std::equal(report.begin() + static_cast<long>(data_at), report.end(), s.flash.begin() + c.address));
    // The rest of flash is untouched.
    size_t end = c.address + static_cast<size_t>(s.block_size);
    // Block 0 has no byte in front of it, and the check below likewise skips a block that ends at
    // the end of flash. Elsewhere the adjoining bytes must still be erased.
    if (c.address > 0) {
        EXPECT_EQ(s.flash[c.address - 1], 0xFF);
    }
    if (end < s.flash.size()) {
        EXPECT_EQ(s.flash[end], 0xFF);
    }
    char event[32];
    // The address is padded to five hex digits, so 0x600 is looked up as "block 0x00600".
    snprintf(event, sizeof event, "block 0x%05X", c.address);
    EXPECT_TRUE(has_event(s, event)) << event;
}

// The short header has only 16 bits for the address. 0x1F000 does not fit, so maxbravo carries it
// divided by 256, as 0x01F0; the other short models carry the byte address itself. Long-header
// cases leave short_field at 0 because it is not used.
INSTANTIATE_TEST_SUITE_P(Models, Layout,
                         ::testing::Values(LayoutCase{"bravo", 3 * 128, false, 0x0180},
                                           LayoutCase{"alpha", 0x3D80, false, 0x3D80},
                                           LayoutCase{"maxalpha", 0xF000, false, 0xF000},
                                           LayoutCase{"maxbravo", 0x1F000, false, 0x01F0},  // address / 256
                                           LayoutCase{"lima", 0x3FC00, true, 0}, LayoutCase{"mike", 0x600, true, 0},
                                           LayoutCase{"kilo", 0, true, 0}, LayoutCase{"lima21", 0x400, true, 0}),
                         NamedBy<&LayoutCase::config>());

struct RefuseCase {
    const char* name;
    const char* config;
    std::vector<uint8_t> report;
    const char* event;
};

void PrintTo(const RefuseCase& c, std::ostream* os)
{
    *os << c.name;
}

// Takes the report by value, so the caller's copy stays as it was; `at` must lie inside the
// report.
std::vector<uint8_t> with(std::vector<uint8_t> r, size_t at, uint8_t value)
{
    r[at] = value;
    return r;
}

// Cuts the report or extends it with zeros, which makes the length wrong while the header stays
// valid.
std::vector<uint8_t> resized(std::vector<uint8_t> r, size_t size)
{
    r.resize(size, 0);
    return r;
}

class Refused : public Rig, public ::testing::WithParamInterface<RefuseCase> {};

// Each report breaks one rule of the layout. A refusal must reach the writer as EPIPE, which
// write_report hands back as a negative number, and must leave the counters and the mode alone.
TEST_P(Refused, MalformedReportFailsWithEpipeAndWritesNothing)
{
    const RefuseCase& c = GetParam();
    int id = add(c.config);
    int fd = open_node(vboard::board_state(id).hidraw);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write_report(fd, c.report), -EPIPE);
    close(fd);
    vboard::BoardState s = vboard::board_state(id);
    // The event list may be empty here, and back() on an empty vector is undefined, hence the test
    // before it is printed.
    EXPECT_TRUE(has_event(s, c.event)) << (s.events.empty() ? "no events" : s.events.back());
    for (int n : s.block_writes) EXPECT_EQ(n, 0);
    EXPECT_EQ(s.mode, vboard::Mode::bootloader);
    EXPECT_EQ(s.accepted_reports, 0);
}

// Lengths are header plus block: 3 + 128 = 131 for bravo, 65 + 1024 = 1089 for lima. 0x180 is one
// and a half 256-byte blocks, hence unaligned. 0x7E00 and 0xF800 are aligned but are the first
// addresses past the code, so they test the upper limit alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refused,
    ::testing::Values(
        RefuseCase{"ShortByOne", "bravo", resized(short_report(0, 128, 1), 130), "refused length 130, expected 131"},
        RefuseCase{"LongByOne", "lima", resized(long_report(0, 1024, 1), 1090), "refused length 1090"},
        RefuseCase{"ShortLayoutOnLongModel", "mike", short_report(0, 512, 1), "refused length 515"},
        RefuseCase{"ReportNumberOne", "alpha", with(short_report(0, 128, 1), 0, 1), "refused report number 1"},
        RefuseCase{"HeaderByte5", "kilo", with(long_report(0, 1024, 1), 5, 0x80), "refused header byte 5"},
        RefuseCase{"HeaderByte64", "kilo", with(long_report(0, 1024, 1), 64, 1), "refused header byte 64"},
        RefuseCase{"Unaligned", "maxalpha", short_report(0x0180, 256, 1), "refused unaligned address 0x180"},
        RefuseCase{"BeyondCodeSize", "bravo", short_report(0x7E00, 128, 1), "refused address 0x7E00"},
        RefuseCase{"LongBeyondCodeSize", "mike", long_report(0xF800, 512, 1), "refused address 0xF800"},
        RefuseCase{"TriggerOnLima", "lima", long_report(UPDATE_TRIGGER_ADDRESS, 1024, 0), "refused update trigger"}),
    NamedBy<&RefuseCase::name>());

struct RebootCase {
    const char* name;
    const char* config;
    bool long_header;
    int block_size;
    vboard::Mode after;
    int enumerations;  // how often the board appeared in the end
    const char* node;  // "hidraw" or "tty" for the board that came back
};

void PrintTo(const RebootCase& c, std::ostream* os)
{
    *os << c.name;
}

class Reboot : public Rig, public ::testing::WithParamInterface<RebootCase> {};

// Sends the reboot command and follows the board through leaving and returning. The old handle
// stays open meanwhile, so the test can also see what happens to it.
TEST_P(Reboot, BoardLeavesAndComesBackAsConfigured)
{
    const RebootCase& c = GetParam();
    int id = add(c.config);
    int fd = open_node(vboard::board_state(id).hidraw);
    ASSERT_GE(fd, 0);
    // The reboot address has all address bits set: 0x00FFFFFF in the long header, 0xFFFF in the
    // short one.
    std::vector<uint8_t> report =
        c.long_header ? long_report(0x00FFFFFF, c.block_size, 0) : short_report(0xFFFF, c.block_size, 0);
    EXPECT_EQ(write_report(fd, report), static_cast<long>(report.size()));
    EXPECT_TRUE(vboard::wait_for(
        id, [](const vboard::BoardState& s) { return has_event(s, "reboot"); }, 2000));
    // Both parts are needed. A crash loop ends in bootloader mode but with two enumerations, and a
    // board that never returns has one enumeration but is absent. Only the board that ignores the
    // command skips this block.
    if (c.after != vboard::Mode::bootloader || c.enumerations != 1) {
        // It left: the open handle is dead.
        EXPECT_TRUE(vboard::wait_for(
            id, [](const vboard::BoardState& s) { return has_event(s, "unplug reboot"); }, 2000));
        hidraw_devinfo info{};
        EXPECT_EQ(ioctl(fd, HIDIOCGRAWINFO, &info), -1);
        // errno is checked straight after the ioctl, before another call can change it.
        EXPECT_EQ(errno, ENODEV);
    }
    close(fd);
    // Mode and count are awaited together: in the crash loop the mode is the same before and
    // after, so only the count of 2 shows that the board came back.
    ASSERT_TRUE(vboard::wait_for(
        id, [&c](const vboard::BoardState& s) { return s.mode == c.after && s.enumerations == c.enumerations; }, 3000))
        << vboard::board_line(id);
    vboard::BoardState s = vboard::board_state(id);
    // Converted to std::string because == on two char pointers would compare addresses, not text.
    // The value "none" ends up in the last branch.
    if (std::string(c.node) == "tty") {
        EXPECT_EQ(s.tty, "/dev/ttyACM0");
        EXPECT_TRUE(s.hidraw.empty());
    } else if (std::string(c.node) == "hidraw") {
        // The name is free again once the old node has gone, so a returning HID board gets number
        // 0 again.
        EXPECT_EQ(s.hidraw, "/dev/hidraw0");
    } else {
        EXPECT_TRUE(s.hidraw.empty() && s.tty.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, Reboot,
    ::testing::Values(RebootCase{"ToRunningSerial", "lima,back_ms=50", true, 1024, vboard::Mode::running, 2, "tty"},
                      RebootCase{"ToRunningHid", "mike,back_ms=50,run=hid,run_pid=0x0486", true, 512,
                                 vboard::Mode::running, 2, "hidraw"},
                      RebootCase{"CrashLoop", "kilo,back_ms=50,after_reboot=bootloader", true, 1024,
                                 vboard::Mode::bootloader, 2, "hidraw"},
                      RebootCase{"NeverBack", "model1f,after_reboot=gone", true, 1024, vboard::Mode::absent, 1, "none"},
                      RebootCase{"IgnoresReboot", "lima21,after_reboot=ignore", true, 1024, vboard::Mode::bootloader, 1,
                                 "hidraw"},
                      // Empty AVR flash (0xFFFF words) runs straight into the bootloader.
                      RebootCase{"EmptyAvrFlash", "maxbravo", false, 256, vboard::Mode::bootloader, 2, "hidraw"}),
    NamedBy<&RebootCase::name>());

// Looks the board up through libudev, as a program would, and climbs from the tty to its USB
// interface and device.
TEST_F(Rig, RunningSerialBoardCarriesItsUsbIdentity)
{
    int id = add("lima,start=running,run_pid=0x0487");
    vboard::BoardState s = vboard::board_state(id);
    ASSERT_EQ(s.tty, "/dev/ttyACM0");
    udev* u = udev_new();
    udev_device* tty = udev_device_new_from_subsystem_sysname(u, "tty", "ttyACM0");
    ASSERT_NE(tty, nullptr);
    udev_device* usb = udev_device_new_from_subsystem_sysname(u, "usb", "1-1");
    ASSERT_NE(usb, nullptr);
    // The parent belongs to the child device and carries no reference of its own. It must not be
    // unreferenced, and it is valid only as long as tty is, which is why the unref calls come last
    // and cover only usb and tty.
    udev_device* parent = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_device");
    ASSERT_NE(parent, nullptr);
    EXPECT_STREQ(udev_device_get_sysattr_value(parent, "idVendor"), "16c0");
    EXPECT_STREQ(udev_device_get_sysattr_value(parent, "idProduct"), "0487");
    // The driver is bound to the interface, while the vendor and product IDs belong to the device,
    // so two different parents are needed.
    udev_device* intf = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_interface");
    ASSERT_NE(intf, nullptr);
    EXPECT_STREQ(udev_device_get_driver(intf), "cdc_acm");
    udev_device_unref(usb);
    udev_device_unref(tty);
    udev_unref(u);
}

TEST_F(Rig, StallWindowRefusesAtOnceThenAccepts)
{
    // The plug happens somewhere between before_add and after_add, so the two times bracket the
    // start of the stall window.
    auto before_add = std::chrono::steady_clock::now();
    int id = add("kilo,stall_ms=1000");
    auto after_add = std::chrono::steady_clock::now();
    int fd = open_node(vboard::board_state(id).hidraw);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> report = long_report(0, 1024, 0x11);
    long first = write_report(fd, report);
    // Less than 1000 ms since before_add means the write surely fell inside the window. On a slow
    // machine it may have come later, and then its result says nothing and is not checked.
    if (elapsed_ms(before_add) < 1000) {
        EXPECT_EQ(first, -EPIPE);
    }
    // The window began when the board was plugged, so it is over by then.
    std::this_thread::sleep_until(after_add + std::chrono::milliseconds(1020));
    EXPECT_EQ(write_report(fd, report), static_cast<long>(report.size()));
    close(fd);
    vboard::BoardState s = vboard::board_state(id);
    EXPECT_TRUE(has_event(s, "refused stalled"));
    // Only the accepted write counts; the stalled one left no trace in the counter.
    EXPECT_EQ(s.block_writes[0], 1);
}

TEST_F(Rig, BusyBoardHoldsTheWriteUntilItIsReady)
{
    // Taken before the board is added, because the busy time runs from the plug. The measured time
    // therefore cannot be shorter than the busy time, and the bound of 199 allows for rounding.
    auto before_add = std::chrono::steady_clock::now();
    int id = add("mike,busy_ms=200");
    int fd = open_node(vboard::board_state(id).hidraw);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> report = long_report(0x200, 512, 0x22);
    EXPECT_EQ(write_report(fd, report), static_cast<long>(report.size()));
    EXPECT_GE(elapsed_ms(before_add), 199);  // held until the busy time was over, not refused
    close(fd);
    EXPECT_EQ(vboard::board_state(id).block_writes[1], 1);
}

TEST_F(Rig, BusyBeyondTheUsbTimeoutFailsWithEtimedout)
{
    // The busy time is far longer than the USB timeout, so the write has to give up after about
    // 100 ms and cannot succeed by waiting.
    int id = add("mike,busy_ms=60000,usb_timeout_ms=100");
    int fd = open_node(vboard::board_state(id).hidraw);
    ASSERT_GE(fd, 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(write_report(fd, long_report(0, 512, 1)), -ETIMEDOUT);
    EXPECT_GE(elapsed_ms(start), 90);
    close(fd);
    // A write that timed out must not reach the flash later on.
    EXPECT_EQ(vboard::board_state(id).block_writes[0], 0);
}

TEST_F(Rig, RuntimeBusyStartsWhenSet)
{
    int id = add("kilo");
    // board_set changes a board that is already plugged in. The same handle then sees the stall
    // begin and, after stall_ms=0, end, without a replug.
    ASSERT_TRUE(vboard::board_set(id, "stall_ms=5000"));
    int fd = open_node(vboard::board_state(id).hidraw);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write_report(fd, long_report(0, 1024, 1)), -EPIPE);
    ASSERT_TRUE(vboard::board_set(id, "stall_ms=0"));
    EXPECT_EQ(write_report(fd, long_report(0, 1024, 1)), 1089);
    close(fd);
}

TEST_F(Rig, SlowBoardTakesItsTimeForEveryWrite)
{
    int id = add("bravo,slow_ms=120");
    int fd = open_node(vboard::board_state(id).hidraw);
    ASSERT_GE(fd, 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(write_report(fd, short_report(0, 128, 1)), 131);
    EXPECT_EQ(write_report(fd, short_report(128, 128, 1)), 131);
    // Two writes of 120 ms take 240 ms; the bound leaves 20 ms of slack. A delay applied only once
    // would stay well below it.
    EXPECT_GE(elapsed_ms(start), 220);
    close(fd);
}

TEST_F(Rig, VanishesAfterKReportsInTheMiddleOfAnImage)
{
    int id = add("lima,vanish_after=2");
    int fd = open_node(vboard::board_state(id).hidraw);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write_report(fd, long_report(0, 1024, 1)), 1089);
    EXPECT_EQ(write_report(fd, long_report(1024, 1024, 1)), 1089);
    // The first two reports use up vanish_after=2, so the third fails and block 2 stays unwritten.
    EXPECT_EQ(write_report(fd, long_report(2048, 1024, 1)), -ENODEV);
    ASSERT_TRUE(vboard::wait_mode(id, vboard::Mode::absent, 2000));
    // The board is gone from the bus by now, and the old handle must give the same error as during
    // the failure.
    EXPECT_EQ(write_report(fd, long_report(2048, 1024, 1)), -ENODEV);
    close(fd);
    vboard::BoardState s = vboard::board_state(id);
    EXPECT_EQ(s.block_writes[1], 1);
    EXPECT_EQ(s.block_writes[2], 0);
    // With a timeout of 0 this only looks at the current mode: the board must not have come back
    // by itself.
    EXPECT_TRUE(vboard::wait_mode(id, vboard::Mode::absent, 0));
    // Stays away until plugged again; then it takes reports (the fault fired once).
    ASSERT_TRUE(vboard::board_plug(id));
    // The old handle belonged to the device that left, so the node has to be opened again.
    fd = open_node(vboard::board_state(id).hidraw);
    ASSERT_GE(fd, 0);
    // Four reports are more than the two that set off the fault, so a fault that fired again would
    // show at the third.
    for (uint32_t a = 0; a < 4 * 1024; a += 1024) EXPECT_EQ(write_report(fd, long_report(a, 1024, 2)), 1089);
    close(fd);
}

// Until the system notices that the board has gone, every write fails: a
// retry does not find it still taking reports.
TEST_F(Rig, AVanishingBoardFailsEveryWriteUntilItIsGone)
{
    // vanish_ms=3000 keeps the board on the bus for a while after the fault, which leaves time for
    // the retries and for the mode check before it is unplugged.
    int id = add("lima,vanish_after=1,vanish_ms=3000");
    int fd = open_node(vboard::board_state(id).hidraw);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write_report(fd, long_report(0, 1024, 1)), 1089);
    EXPECT_EQ(write_report(fd, long_report(1024, 1024, 1)), -ENODEV);
    for (int retry = 0; retry < 3; ++retry) EXPECT_EQ(write_report(fd, long_report(1024, 1024, 1)), -ENODEV);
    // Those were refused by the board itself, still on the bus.
    EXPECT_EQ(vboard::board_state(id).mode, vboard::Mode::bootloader);
    // The limit is far above the 3000 ms so that a loaded machine does not fail the test.
    ASSERT_TRUE(vboard::wait_mode(id, vboard::Mode::absent, 15000));
    close(fd);
    vboard::BoardState s = vboard::board_state(id);
    EXPECT_EQ(s.block_writes[1], 0);
    EXPECT_TRUE(has_event(s, "fault write while vanishing"));
    EXPECT_TRUE(has_event(s, "unplug vanished"));
}

}  // namespace

namespace {

// Two programs writing to two boards at once while a third reboots through
// simavr: every report lands once, on its own board.
TEST_F(Rig, BoardsServeSeveralWritersAtOnce)
{
    int kilo = add("kilo");
    int mike = add("mike,slow_ms=2");
    int bravo = add("bravo,avr_cycles=2000000,back_ms=10");
    // The threads make no assertions; they only count accepted reports. A failed open leaves the
    // counter at 0, which the comparison with 40 then catches. Each thread has its own counter, so
    // no lock is needed.
    auto writer = [](int id, int block_size, int count, long* accepted) {
        int fd = open_node(vboard::board_state(id).hidraw);
        if (fd < 0) return;
        for (int i = 0; i < count; ++i) {
            // Addresses go round 8 blocks, so 40 reports write each block 5 times.
            uint32_t address = static_cast<uint32_t>((i % 8) * block_size);
            // The whole report must be taken: 1024 + 65 = 1089 bytes for kilo, 512 + 65 = 577 for
            // mike.
            if (write_report(fd, long_report(address, block_size, static_cast<uint8_t>(i))) == block_size + 65)
                ++*accepted;
        }
        close(fd);
    };
    long kilo_ok = 0, mike_ok = 0;
    std::thread a(writer, kilo, 1024, 40, &kilo_ok);
    std::thread b(writer, mike, 512, 40, &mike_ok);
    int fd = open_node(vboard::board_state(bravo).hidraw);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> loop = short_report(0, 128, 0xFF);
    loop[3] = 0xFF;
    loop[4] = 0xCF;  // rjmp .-2
    EXPECT_EQ(write_report(fd, loop), 131);
    EXPECT_EQ(write_report(fd, short_report(0xFFFF, 128, 0)), 131);
    close(fd);
    // The counters may be read only after both joins, since the threads write to them until they
    // end.
    a.join();
    b.join();
    EXPECT_EQ(kilo_ok, 40);
    EXPECT_EQ(mike_ok, 40);
    vboard::BoardState k = vboard::board_state(kilo), m = vboard::board_state(mike);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(k.block_writes[static_cast<size_t>(i)], 5) << i;
        EXPECT_EQ(m.block_writes[static_cast<size_t>(i)], 5) << i;
    }
    // The fill byte is the loop index, and 39 % 8 = 7, so the last report went to block 7. Another
    // value would mean that reports were reordered or lost.
    EXPECT_EQ(k.flash[7 * 1024], 39);  // the last write to block 7 was i = 39
    // The loop never returns to the bootloader, so bravo ends up running once its cycle limit is
    // reached.
    EXPECT_TRUE(vboard::wait_mode(bravo, vboard::Mode::running, 5000));
}

}  // namespace
