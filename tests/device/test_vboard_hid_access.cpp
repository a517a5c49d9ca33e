// The bootloader's HID access end to end: hid_access.cpp over the real Linux
// backend, against the virtual boards of tests/vboard (their own model of
// the boards, written apart from ours).
#include "tests/vboard/vboard.h"

#include "bootloader/board_constants.h"
#include "bootloader/hid_access.h"
#include "platform/verbose_log.h"
#include "tests/support/captured_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

const uint8_t zeros[1024] = {};

class BoardsOnTheRig : public testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(vboard::rig_start(&error)) << error;
        log_lines.clear();
        hid_quiet = 0;
        verbose_log_set_sink(capture_log);
    }
    void TearDown() override
    {
        hid_close(device);
        verbose_log_set_sink(nullptr);
        vboard::rig_stop();
    }
    int add(const std::string& description)
    {
        std::string error;
        int id = vboard::board_add(description, &error);
        EXPECT_GT(id, 0) << description << ": " << error;
        return id;
    }
    BootloaderDevice* device = nullptr;
};

TEST_F(BoardsOnTheRig, FindsTheBoardBehindAKeyboardWithItsVersion)
{
    add("keyboard");
    add("bravo,version=1.01");
    device = hid_open_bootloader();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->usage, 0x1B);
    EXPECT_EQ(device->version, 101);
    EXPECT_EQ(count_containing("HID/win32:  vid:046D pid:C31C ver:"), 1);
    EXPECT_EQ(count_lines("HID/win32:  vid:16C0 pid:0478 ver:0101"), 1);
    EXPECT_EQ(count_lines("HID/win32:  usage_page:FF9C, usage:001B"), 1);
}

TEST_F(BoardsOnTheRig, SkipsBoardsThatDoNotIdentifyAsBootloaders)
{
    add("bravo,value_usage=0x2C");
    add("kilo,value_caps=2");
    add("lima,collection_usage=0x22");
    EXPECT_EQ(hid_open_bootloader(), nullptr);
    EXPECT_EQ(count_lines("HID/win32:  usage_page:FF9C, usage:0022"), 1);
    EXPECT_EQ(count_containing("usage_page:"), 1);
}

// The board NAKs for 1.5 s after it appears: attempts are cut at 0.5 s, the
// stuck one is waited for rather than doubled, and it is the one that
// finally counts.
TEST_F(BoardsOnTheRig, LongHeaderBoardBusyForAWhileTakesTheBlockOnce)
{
    auto plugged = std::chrono::steady_clock::now();
    int id = add("kilo,busy_ms=1500");
    device = hid_open_bootloader();
    ASSERT_NE(device, nullptr);
    // The busy window runs from the plug: the first attempt must start early
    // enough to time out inside it.
    if (std::chrono::steady_clock::now() - plugged > std::chrono::milliseconds(900))
        GTEST_SKIP() << "the machine took too long to reach the first write";
    log_lines.clear();
    uint8_t block[1024];
    std::fill(block, block + 1024, 0x5A);
    EXPECT_EQ(hid_write_block(device, 0x400, block), 0);
    EXPECT_GE(count_lines("HID/win32: waiting for device"), 1);
    vboard::BoardState state = vboard::board_state(id);
    ASSERT_GT(state.block_writes.size(), 1u);
    EXPECT_EQ(state.block_writes[1], 1);
    EXPECT_EQ(state.flash[0x400], 0x5A);
    EXPECT_EQ(state.accepted_reports, 1);
}

TEST_F(BoardsOnTheRig, ShortHeaderBoardThatStallsFailsAtOnce)
{
    add("maxbravo,stall_ms=10000");
    device = hid_open_bootloader();
    ASSERT_NE(device, nullptr);
    log_lines.clear();
    EXPECT_EQ(hid_write_block(device, 0x1F000, zeros), -1);
    EXPECT_EQ(count_lines("HID/win32: waiting for device"), 0);
    EXPECT_EQ(log_lines, std::vector<std::string>{"HID/win32:   write failure, num = 0"});
}

TEST_F(BoardsOnTheRig, RebootedBoardIsNoLongerOnline)
{
    int id = add("kilo,after_reboot=running,back_ms=50");
    device = hid_open_bootloader();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(hid_device_online(device), 0);
    EXPECT_EQ(hid_write_block(device, REBOOT_ADDRESS, zeros), 0);
    ASSERT_TRUE(vboard::wait_mode(id, vboard::Mode::running, 5000));
    EXPECT_EQ(hid_device_online(device), -1);
}

TEST_F(BoardsOnTheRig, BoardsOutOfReachGetOneHintEach)
{
    add("kilo,noaccess=1");
    add("lima,start=running,run=hid,noaccess=1");
    for (int scan = 0; scan < 3; ++scan) EXPECT_EQ(hid_open_bootloader(), nullptr);
    EXPECT_EQ(count_containing("udev rule 70-zintra.rules"), 2);
    EXPECT_EQ(count_containing("pid:0478), install"), 1);
    EXPECT_EQ(count_containing("pid:0482), install"), 1);
}

}  // namespace

namespace {

// A board opened for one program alone is refused to every other opener,
// shared or not, and a board opened shared (as the Loader opens it) is
// refused to an exclusive opener; shared openers do not mind each other.
// Each refusal says PLAT_BUSY, which is what tells "open elsewhere" apart.
TEST_F(BoardsOnTheRig, ExclusiveAndSharedOpensOfOneBoard)
{
    int id = add("lima");
    const std::string where = vboard::board_state(id).syspath.substr(vboard::board_state(id).syspath.rfind('/') + 1);
    int status = PLAT_OK;

    device = hid_open_bootloader_at(where, BoardAccess::exclusive, &status);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(status, PLAT_OK);
    EXPECT_EQ(device->location, where);
    EXPECT_EQ(hid_open_bootloader(), nullptr) << "a shared open while it is held alone";
    EXPECT_EQ(hid_open_bootloader_at(where, BoardAccess::exclusive, &status), nullptr);
    EXPECT_EQ(status, PLAT_BUSY);
    EXPECT_EQ(hid_open_bootloader_at(where, BoardAccess::shared, &status), nullptr);
    EXPECT_EQ(status, PLAT_BUSY);
    std::vector<BootloaderListing> listed;
    ASSERT_EQ(hid_list_bootloaders(&listed), PLAT_OK);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0].in_use);
    EXPECT_EQ(listed[0].usage, 0) << "a board held alone cannot be asked for its model";
    hid_close(device);

    device = hid_open_bootloader();
    ASSERT_NE(device, nullptr);
    BootloaderDevice* second = hid_open_bootloader_at(where, BoardAccess::shared, &status);
    EXPECT_NE(second, nullptr) << "two shared opens";
    hid_close(second);
    EXPECT_EQ(hid_open_bootloader_at(where, BoardAccess::exclusive, &status), nullptr);
    EXPECT_EQ(status, PLAT_BUSY);
    ASSERT_EQ(hid_list_bootloaders(&listed), PLAT_OK);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0].in_use);
    EXPECT_EQ(listed[0].usage, 0x1E) << "a board held shared is asked through a shared open";
    EXPECT_EQ(listed[0].version, 102);
    hid_close(device);

    device = hid_open_bootloader_at(where, BoardAccess::exclusive, &status);
    EXPECT_NE(device, nullptr) << "free again once every other handle is closed";
    EXPECT_EQ(hid_open_bootloader_at("9-9", BoardAccess::shared, &status), nullptr);
    EXPECT_EQ(status, PLAT_ERROR) << "nothing at that place";
}

}  // namespace
