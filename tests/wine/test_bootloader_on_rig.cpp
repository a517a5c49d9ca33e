// The bootloader's HID access (hid_access.cpp) over the Windows backend and
// Wine's HID parser, on virtual boards: identification, block writes of
// every report layout, the write rules of both header kinds and the boards
// that stall, NAK or vanish.
#include "bootloader/board_constants.h"
#include "bootloader/hid_access.h"
#include "platform/verbose_log.h"
#include "tests/support/captured_log.h"
#include "tests/wine/rig_fixture.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

const uint8_t zeros[1024] = {};

class BootloaderOnTheRig : public OnTheRig {
protected:
    void SetUp() override
    {
        OnTheRig::SetUp();
        log_lines.clear();
        hid_quiet = 0;
        verbose_log_set_sink(capture_log);
    }
    void TearDown() override
    {
        hid_close(device);
        device = nullptr;
        verbose_log_set_sink(nullptr);
        OnTheRig::TearDown();
    }
    BootloaderDevice* device = nullptr;
};

struct LayoutCase {
    const char* description;
    uint16_t usage;
    int block_size;
    uint32_t address;  // a block near the top of the flash
    bool avr;          // the rig runs the flash after the reboot
};

// An AVR board runs its flash after the reboot.  These two instructions,
// cli and sleep, keep it asleep there, so that it stays away as
// "after_reboot=gone" says instead of coming straight back in bootloader
// mode: a board that returns within milliseconds is the one case Wine's
// HID bus loses track of (its removal finds no device and the old one stays
// listed), and this test is about the reboot, not about that.
const uint8_t avr_sleep_forever[4] = {0xF8, 0x94, 0x88, 0x95};

const LayoutCase every_layout[] = {
    {"alpha", 0x19, 128, 0x3D80, true},      {"maxalpha", 0x1A, 256, 0xF000, true},
    {"bravo", 0x1B, 128, 0x0180, true},      {"maxbravo", 0x1C, 256, 0x1F000, true},
    {"kilo", 0x1D, 1024, 0x1FC00, false},    {"lima", 0x1E, 1024, 0x3FC00, false},
    {"model1f", 0x1F, 1024, 0x7FC00, false}, {"mike", 0x20, 512, 0x600, false},
    {"lima21", 0x21, 1024, 0x20000, false},
};

}  // namespace

TEST_F(BootloaderOnTheRig, SkipsBoardsThatDoNotIdentifyAsBootloadersAndTakesTheOneThatDoes)
{
    int value_usage = add("bravo,value_usage=0x2C");
    int two_values = add("kilo,value_caps=2");
    int usage_22 = add("lima,collection_usage=0x22");
    for (int id : {value_usage, two_values, usage_22}) ASSERT_FALSE(rig::wait_for_interface(id, 0x0478).empty());
    EXPECT_EQ(hid_open_bootloader(), nullptr);
    EXPECT_EQ(count_lines("HID/win32:  usage_page:FF9C, usage:0022"), 1);
    EXPECT_EQ(count_containing("usage_page:"), 1);
    EXPECT_EQ(count_containing("HID/win32:  vid:16C0 pid:0478 ver:"), 3);
    EXPECT_EQ(hid_quiet, 1);

    int bravo = add("bravo,version=1.01");
    ASSERT_FALSE(rig::wait_for_interface(bravo, 0x0478).empty());
    log_lines.clear();
    device = hid_open_bootloader();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->usage, 0x1B);
    EXPECT_EQ(device->version, 101);
    EXPECT_EQ(hid_quiet, 0);
    EXPECT_TRUE(log_lines.empty()) << "the scan after a fruitless one is quiet";
}

// Each model: two blocks and the reboot in its own layout; the board takes
// them (it refuses any other layout) and its flash holds the data.
TEST_F(BootloaderOnTheRig, EveryLayoutWritesBlocksAndReboots)
{
    for (const LayoutCase& layout : every_layout) {
        SCOPED_TRACE(layout.description);
        int id = 0;
        ASSERT_FALSE(add_listed(std::string(layout.description) + ",after_reboot=gone", &id).empty());
        device = hid_open_bootloader();
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->usage, layout.usage);
        std::vector<uint8_t> data(static_cast<size_t>(layout.block_size));
        for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 13 + layout.usage);
        if (layout.avr) std::copy(avr_sleep_forever, avr_sleep_forever + 4, data.begin());
        EXPECT_EQ(hid_write_block(device, 0, data.data()), 0);
        EXPECT_EQ(hid_write_block(device, layout.address, data.data()), 0);
        char crc[32];
        std::snprintf(crc, sizeof crc, "crc32 0x%08X", crc32_of(data.data(), data.size()));
        for (uint32_t address : {0u, layout.address}) {
            std::string line = flash_line(id, address);
            EXPECT_NE(line.find("writes 1 "), std::string::npos) << line;
            EXPECT_NE(line.find(crc), std::string::npos) << line;
        }
        EXPECT_EQ(hid_device_online(device), 0);
        EXPECT_EQ(hid_write_block(device, REBOOT_ADDRESS, zeros), 0);
        EXPECT_TRUE(rig::wait_for_event(id, "unplug reboot"));
        int online = 0;
        for (int waited = 0; waited < 10000 && online == 0; waited += 50) {
            online = hid_device_online(device);
            if (online == 0) Sleep(50);
        }
        EXPECT_EQ(online, -1);
        hid_close(device);
        device = nullptr;
        ASSERT_TRUE(rig::remove(id));
        ASSERT_TRUE(rig::wait_until_unlisted(id));
    }
}

// A short-header board gets one attempt: a stall fails the block at once.
TEST_F(BootloaderOnTheRig, ShortHeaderBoardThatStallsFailsAtOnce)
{
    int id = 0;
    ASSERT_FALSE(add_listed("bravo", &id).empty());
    device = hid_open_bootloader();
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(rig::set(id, "stall_ms=5000"));
    ULONGLONG start = GetTickCount64();
    EXPECT_EQ(hid_write_block(device, 0, zeros), -1);
    EXPECT_LT(GetTickCount64() - start, 1500u);
    EXPECT_EQ(count_lines("HID/win32: waiting for device"), 0);
    EXPECT_EQ(count_lines("HID/win32:   write failure, num = 0"), 1);
    EXPECT_TRUE(rig::wait_for_event(id, "refused stalled"));
    EXPECT_EQ(hid_device_online(device), 0);  // a stall is no removal
}

// A long-header board that stalls for a while: the block is retried every
// 15 ms until the board takes it, and it is written once.
TEST_F(BootloaderOnTheRig, LongHeaderBoardThatStallsForAWhileTakesTheBlockOnce)
{
    int id = 0;
    ASSERT_FALSE(add_listed("lima", &id).empty());
    device = hid_open_bootloader();
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(rig::set(id, "stall_ms=600"));
    std::vector<uint8_t> data(1024, 0x42);
    EXPECT_EQ(hid_write_block(device, 0x400, data.data()), 0);
    EXPECT_GT(count_lines("HID/win32: waiting for device"), 0);
    EXPECT_NE(flash_line(id, 0x400).find("writes 1 "), std::string::npos);
}

// A long-header board that NAKs for longer than the budget: the write gives
// up after about 2.5 s, not when the board's USB timeout would end it.
TEST_F(BootloaderOnTheRig, LongHeaderBoardThatNaksBeyondTheBudgetFailsInBoundedTime)
{
    int id = 0;
    ASSERT_FALSE(add_listed("mike,usb_timeout_ms=30000", &id).empty());
    device = hid_open_bootloader();
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(rig::set(id, "busy_ms=6000"));
    ULONGLONG start = GetTickCount64();
    EXPECT_EQ(hid_write_block(device, 0, zeros), -1);
    ULONGLONG took = GetTickCount64() - start;
    EXPECT_GE(took, 2400u);
    EXPECT_LT(took, 6000u);
    EXPECT_EQ(count_lines("HID/win32:   write failure, num = 0"), 1);
}

// The board vanishes after its first report: the next block fails and the
// board is offline; plugged back, it is found again as a new device.
TEST_F(BootloaderOnTheRig, BoardThatVanishesFailsTheWriteAndComesBackAsANewDevice)
{
    int id = 0;
    ASSERT_FALSE(add_listed("kilo,vanish_after=1", &id).empty());
    device = hid_open_bootloader();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(hid_write_block(device, 0, zeros), 0);
    ULONGLONG start = GetTickCount64();
    EXPECT_EQ(hid_write_block(device, 0x400, zeros), -1);
    EXPECT_LT(GetTickCount64() - start, 4000u);
    EXPECT_TRUE(rig::wait_for_event(id, "unplug vanished"));
    EXPECT_EQ(hid_device_online(device), -1);
    hid_close(device);
    device = nullptr;
    ASSERT_TRUE(rig::wait_until_unlisted(id));
    ASSERT_TRUE(rig::set(id, "vanish_after=-1"));
    ASSERT_TRUE(rig::plug(id));
    ASSERT_FALSE(rig::wait_for_interface(id, 0x0478).empty());
    device = hid_open_bootloader();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(hid_write_block(device, 0x400, zeros), 0);
}

// Two boards: the first in Windows' order is taken and written; once it
// leaves, the next scan takes the other, whose flash was left alone.
TEST_F(BootloaderOnTheRig, TwoBoardsAreServedOneAfterTheOther)
{
    int bravo = 0, lima = 0;
    ASSERT_FALSE(add_listed("bravo", &bravo).empty());
    ASSERT_FALSE(add_listed("lima", &lima).empty());
    device = hid_open_bootloader();
    ASSERT_NE(device, nullptr);
    int first = device->usage == 0x1B ? bravo : lima;
    int second = first == bravo ? lima : bravo;
    EXPECT_EQ(hid_write_block(device, 0, zeros), 0);
    EXPECT_FALSE(flash_line(first, 0).empty());
    EXPECT_TRUE(flash_line(second, 0).empty());
    ASSERT_TRUE(rig::unplug(first));
    ASSERT_TRUE(rig::wait_until_unlisted(first));
    EXPECT_EQ(hid_device_online(device), -1);
    hid_close(device);
    device = hid_open_bootloader();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->usage, second == bravo ? 0x1B : 0x1E);
    EXPECT_EQ(hid_write_block(device, 0, zeros), 0);
    EXPECT_FALSE(flash_line(second, 0).empty());
}
