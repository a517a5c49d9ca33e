// The Windows HID backend (SetupAPI + hid.dll) on virtual boards: what Wine's
// HID stack makes of the rig's hidraw nodes is what a Windows machine makes
// of the boards' USB interfaces.
#include "platform/device_change.h"
#include "platform/hid.h"
#include "tests/wine/rig_fixture.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

struct ModelCase {
    const char* description;
    uint16_t usage;
    uint16_t value_usage;  // the rig's default: 0x2D for 0x1B, else 0x01
    uint16_t release;      // bcdDevice
};

const ModelCase every_model[] = {
    {"alpha,version=1.01", 0x19, 0x01, 0x0101},
    {"maxalpha", 0x1A, 0x01, 0x0102},
    {"bravo,version=1.03", 0x1B, 0x2D, 0x0103},
    {"maxbravo", 0x1C, 0x01, 0x0102},
    {"kilo,version=1.01", 0x1D, 0x01, 0x0101},
    {"lima", 0x1E, 0x01, 0x0102},
    {"model1f", 0x1F, 0x01, 0x0102},
    {"mike,version=1.01", 0x20, 0x01, 0x0101},
    {"lima21", 0x21, 0x01, 0x0102},
};

// Pumps the watching thread the way the seam asks until a change is taken.
bool change_seen(plat_devwatch* watch, int limit_ms)
{
    HANDLE event = (HANDLE)plat_devwatch_handle(watch);
    for (int waited = 0; waited < limit_ms; waited += 50) {
        MsgWaitForMultipleObjects(1, &event, FALSE, 50, QS_ALLINPUT);
        if (plat_devwatch_take(watch)) return true;
    }
    return false;
}

}  // namespace

class HidOnTheRig : public OnTheRig {};

// All nine at once: each is listed, opens, and tells its identity and the
// capabilities the bootloader rules look at.
TEST_F(HidOnTheRig, EveryModelIsListedWithItsIdentityAndCapabilities)
{
    std::vector<int> ids;
    for (const ModelCase& model : every_model) ids.push_back(add(model.description));
    for (size_t i = 0; i < ids.size(); i++) {
        const ModelCase& model = every_model[i];
        SCOPED_TRACE(model.description);
        std::string path = rig::wait_for_interface(ids[i], 0x0478);
        ASSERT_FALSE(path.empty());
        int status = 12345;
        plat_hid* dev = plat_hid_open(path, &status);
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(status, PLAT_OK);
        uint16_t vendor = 0, product = 0, release = 0;
        ASSERT_EQ(plat_hid_attributes(dev, &vendor, &product, &release), PLAT_OK);
        EXPECT_EQ(vendor, 0x16C0);
        EXPECT_EQ(product, 0x0478);
        EXPECT_EQ(release, model.release);
        plat_hid_caps caps;
        ASSERT_EQ(plat_hid_capabilities(dev, &caps), PLAT_OK);
        EXPECT_EQ(caps.usage_page, 0xFF9C);
        EXPECT_EQ(caps.usage, model.usage);
        EXPECT_EQ(caps.output_value_caps, 1);
        EXPECT_EQ(caps.first_output_value_usage, model.value_usage);
        EXPECT_EQ(plat_hid_online(dev), PLAT_OK);
        plat_hid_close(dev);
    }
    // Where each is plugged in: one place per board, or no place at all
    // where the system does not tell (Wine's HID bus keeps no location paths).
    std::vector<plat_hid_entry> entries;
    ASSERT_EQ(plat_hid_list(&entries), PLAT_OK);
    std::set<std::string> locations;
    int told = 0, listed = 0;
    for (const plat_hid_entry& entry : entries) {
        if (rig::board_of_path(entry.path) <= 0) continue;
        listed++;
        told += entry.location.empty() ? 0 : 1;
        locations.insert(entry.location);
    }
    EXPECT_EQ(listed, static_cast<int>(ids.size()));
    if (told > 0) {
        EXPECT_EQ(told, listed) << "some boards have a location, some none";
        EXPECT_EQ(locations.size(), ids.size()) << "two boards in one place";
    } else {
        std::printf("note: this system names no USB location for the boards\n");
    }
    // The serial number, where the system tells it, is the board's own (the
    // rig gives board N the number 1000 + N, eight digits).
    int numbered = 0;
    for (const plat_hid_entry& entry : entries) {
        int board = rig::board_of_path(entry.path);
        if (board <= 0 || entry.serial_number.empty()) continue;
        numbered++;
        char expected[16];
        std::snprintf(expected, sizeof expected, "%08d", 1000 + board);
        EXPECT_EQ(entry.serial_number, expected) << entry.path;
    }
    if (numbered == 0) std::printf("note: this system names no USB serial number for the boards\n");
}

// A block report goes out through WriteFile and arrives whole; the reboot
// report makes the board leave, after which the handle says so.
TEST_F(HidOnTheRig, ReportsArriveWholeAndTheRebootedBoardIsGone)
{
    int id = 0;
    std::string path = add_listed("bravo,after_reboot=gone", &id);
    ASSERT_FALSE(path.empty());
    plat_hid* dev = plat_hid_open(path, nullptr);
    ASSERT_NE(dev, nullptr);

    std::vector<uint8_t> block(131, 0);
    block[1] = 0x80;  // block 1 of a Bravo: byte address 0x0080
    block[2] = 0x00;
    for (int i = 0; i < 128; i++) block[3 + i] = static_cast<uint8_t>(i * 7 + 1);
    EXPECT_EQ(plat_hid_write(dev, block.data(), block.size(), 1000), 131);
    std::string line = flash_line(id, 0x80);
    char crc[32];
    std::snprintf(crc, sizeof crc, "crc32 0x%08X", crc32_of(block.data() + 3, 128));
    EXPECT_NE(line.find("writes 1 "), std::string::npos) << line;
    EXPECT_NE(line.find(crc), std::string::npos) << line;

    // A report one byte short of the descriptor's length is refused by the
    // HID class driver; it never reaches the board.
    EXPECT_LT(plat_hid_write(dev, block.data(), block.size() - 1, 1000), 0);
    EXPECT_EQ(plat_hid_online(dev), PLAT_OK);
    for (const std::string& event : rig::log(id)) EXPECT_EQ(event.find("refused"), std::string::npos) << event;

    std::vector<uint8_t> reboot(131, 0);
    reboot[1] = 0xFF;
    reboot[2] = 0xFF;
    EXPECT_EQ(plat_hid_write(dev, reboot.data(), reboot.size(), 1000), 131);
    EXPECT_TRUE(rig::wait_for_event(id, "unplug reboot"));
    bool gone = false;
    for (int waited = 0; waited < 10000 && !gone; waited += 50) {
        gone = plat_hid_online(dev) == PLAT_GONE;
        if (!gone) Sleep(50);
    }
    EXPECT_TRUE(gone);
    EXPECT_LT(plat_hid_write(dev, block.data(), block.size(), 500), 0);
    plat_hid_close(dev);
    EXPECT_TRUE(rig::wait_until_unlisted(id));
}

// A board that NAKs beyond the caller's time: the write comes back within
// its bound instead of when the board finally gives in.
TEST_F(HidOnTheRig, WriteToABoardThatNaksIsBoundedByTheTimeout)
{
    int id = 0;
    std::string path = add_listed("lima,usb_timeout_ms=20000", &id);
    ASSERT_FALSE(path.empty());
    plat_hid* dev = plat_hid_open(path, nullptr);
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(rig::set(id, "busy_ms=6000"));
    std::vector<uint8_t> block(1089, 0);
    ULONGLONG start = GetTickCount64();
    int result = plat_hid_write(dev, block.data(), block.size(), 300);
    ULONGLONG took = GetTickCount64() - start;
    EXPECT_EQ(result, PLAT_TIMEOUT);
    EXPECT_LT(took, 3000u) << "the write waited for the board, not for its bound";
    // The stuck report is still with the driver: a second write waits for it
    // within its own bound instead of queueing another report behind it.
    start = GetTickCount64();
    EXPECT_EQ(plat_hid_write(dev, block.data(), block.size(), 300), PLAT_TIMEOUT);
    EXPECT_LT(GetTickCount64() - start, 3000u);
    start = GetTickCount64();
    plat_hid_close(dev);
    EXPECT_LT(GetTickCount64() - start, 1000u) << "closing waited for the stuck write";
}

// Unplugged while a write waits for the board: the write ends within its
// bound, the handle is offline, and closing it with the write still in the
// driver does not wait for the driver.
TEST_F(HidOnTheRig, BoardUnpluggedDuringAWriteEndsItAndGoesOffline)
{
    int id = 0;
    std::string path = add_listed("kilo", &id);
    ASSERT_FALSE(path.empty());
    plat_hid* dev = plat_hid_open(path, nullptr);
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(rig::set(id, "busy_ms=4000"));
    struct Write {
        plat_hid* dev;
        int result;
    } write{dev, 12345};
    HANDLE writer = CreateThread(
        nullptr, 0,
        [](void* context) -> DWORD {
            auto* w = static_cast<Write*>(context);
            std::vector<uint8_t> block(1089, 0);
            w->result = plat_hid_write(w->dev, block.data(), block.size(), 1500);
            return 0;
        },
        &write, 0, nullptr);
    ASSERT_NE(writer, nullptr);
    Sleep(500);
    ASSERT_TRUE(rig::unplug(id));
    EXPECT_EQ(WaitForSingleObject(writer, 3000), (DWORD)WAIT_OBJECT_0);
    CloseHandle(writer);
    EXPECT_LT(write.result, 0);
    EXPECT_TRUE(rig::wait_until_unlisted(id));
    EXPECT_EQ(plat_hid_online(dev), PLAT_GONE);
    ULONGLONG start = GetTickCount64();
    plat_hid_close(dev);
    EXPECT_LT(GetTickCount64() - start, 1000u);
}

// The notification window hears a board come and go.
TEST_F(HidOnTheRig, DeviceWatchReportsPlugAndUnplug)
{
    plat_devwatch* watch = plat_devwatch_open();
    ASSERT_NE(watch, nullptr);
    EXPECT_EQ(plat_devwatch_take(watch), 0);
    int id = add("mike");
    ASSERT_GT(id, 0);
    EXPECT_TRUE(change_seen(watch, 15000)) << "no notice of the arrival";
    ASSERT_FALSE(rig::wait_for_interface(id, 0x0478).empty());
    plat_devwatch_take(watch);  // the arrival may come in more than one notice
    ASSERT_TRUE(rig::unplug(id));
    EXPECT_TRUE(change_seen(watch, 15000)) << "no notice of the removal";
    EXPECT_TRUE(rig::wait_until_unlisted(id));
    plat_devwatch_close(watch);
}
