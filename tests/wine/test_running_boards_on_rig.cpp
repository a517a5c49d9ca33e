// Running boards through the Windows backend: the feature report that sends
// a HID board to its bootloader (the reboot utility's request) and the
// serial emulation over HID (the gateway's device side): input reports
// read, output reports written, and a board that leaves under a pending read.
#include "bootloader/board_constants.h"
#include "platform/hid.h"
#include "tests/wine/rig_fixture.h"

#include <windows.h>

#include <cstring>
#include <vector>

class RunningBoardsOnTheRig : public OnTheRig {};

TEST_F(RunningBoardsOnTheRig, EveryHidProductIsAFamilyInterfaceOnTheSerialPage)
{
    const uint16_t products[] = {0x0482, 0x0484, 0x0485, 0x0486, 0x0488};
    std::vector<int> ids;
    for (uint16_t product : products) {
        char description[64];
        std::snprintf(description, sizeof description, "bravo,start=running,run=hid,run_pid=0x%04X", product);
        ids.push_back(add(description));
    }
    for (size_t i = 0; i < ids.size(); i++) {
        SCOPED_TRACE(products[i]);
        std::string path = rig::wait_for_interface(ids[i], products[i]);
        ASSERT_FALSE(path.empty());
        plat_hid* dev = plat_hid_open(path, nullptr);
        ASSERT_NE(dev, nullptr);
        uint16_t vendor = 0, product = 0, release = 0;
        ASSERT_EQ(plat_hid_attributes(dev, &vendor, &product, &release), PLAT_OK);
        EXPECT_EQ(vendor, 0x16C0);
        EXPECT_EQ(product, products[i]);
        plat_hid_caps caps;
        ASSERT_EQ(plat_hid_capabilities(dev, &caps), PLAT_OK);
        EXPECT_EQ(caps.usage_page, RUNNING_HID_USAGE_PAGE);
        plat_hid_close(dev);
    }
}

// Another guard is ignored by the board; the reboot guard sends it into
// its bootloader, where it shows up as a bootloader device.
TEST_F(RunningBoardsOnTheRig, FeatureReportWithTheGuardSendsTheBoardToItsBootloader)
{
    int id = 0;
    std::string path = add_listed("kilo,start=running,run=hid,run_pid=0x0486", &id, 0x0486);
    ASSERT_FALSE(path.empty());
    plat_hid* dev = plat_hid_open(path, nullptr);
    ASSERT_NE(dev, nullptr);

    const uint8_t wrong[5] = {0, 0xA9, 0x45, 0xC2, 0x6C};
    EXPECT_EQ(plat_hid_send_feature(dev, wrong, sizeof wrong), PLAT_OK);
    EXPECT_TRUE(rig::wait_for_event(id, "feature ignored 00 A9 45 C2 6C"));
    EXPECT_EQ(rig::mode(id), "running");

    uint8_t request[5] = {0};
    std::memcpy(request + 1, REBOOT_GUARD, sizeof REBOOT_GUARD);
    EXPECT_EQ(plat_hid_send_feature(dev, request, sizeof request), PLAT_OK);
    EXPECT_TRUE(rig::wait_for_event(id, "entering bootloader: feature report"));
    EXPECT_FALSE(rig::wait_for_interface(id, 0x0478).empty());
    EXPECT_EQ(plat_hid_online(dev), PLAT_GONE);
    plat_hid_close(dev);
}

TEST_F(RunningBoardsOnTheRig, InputReportsAreReadWholeAndOutputReportsArriveAsSent)
{
    int id = 0;
    std::string path = add_listed("lima,start=running,run=hid,run_pid=0x0486", &id, 0x0486);
    ASSERT_FALSE(path.empty());
    plat_hid* dev = plat_hid_open(path, nullptr);
    ASSERT_NE(dev, nullptr);

    uint8_t buffer[256];
    EXPECT_EQ(plat_hid_read(dev, buffer, sizeof buffer), 0);
    HANDLE event = (HANDLE)plat_hid_wait_handle(dev);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), (DWORD)WAIT_TIMEOUT);

    ASSERT_TRUE(rig::hid_input(id, {'a', 'b', 'c'}));
    ASSERT_EQ(WaitForSingleObject(event, 10000), (DWORD)WAIT_OBJECT_0);
    int got = plat_hid_read(dev, buffer, sizeof buffer);
    // Report number 0 first (the descriptor numbers no reports), then the
    // board's 64 bytes, zero padded.
    ASSERT_EQ(got, 65);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(std::memcmp(buffer + 1, "abc", 3), 0);
    for (int i = 4; i < got; i++) EXPECT_EQ(buffer[i], 0) << i;

    // 70 bytes are two reports in a row: both arrive, in order.
    std::vector<uint8_t> long_input(70);
    for (size_t i = 0; i < long_input.size(); i++) long_input[i] = static_cast<uint8_t>('A' + i % 26);
    ASSERT_TRUE(rig::hid_input(id, long_input));
    std::vector<uint8_t> received;
    for (int waited = 0; waited < 10000 && received.size() < 128; waited += 10) {
        if (WaitForSingleObject(event, 10) != WAIT_OBJECT_0) continue;
        int n = plat_hid_read(dev, buffer, sizeof buffer);
        ASSERT_GE(n, 0);
        if (n > 0) received.insert(received.end(), buffer + 1, buffer + n);
    }
    ASSERT_EQ(received.size(), 128u);
    EXPECT_EQ(std::vector<uint8_t>(received.begin(), received.begin() + 70), long_input);

    std::vector<uint8_t> report(33, 0);
    std::memcpy(report.data() + 1, "hello", 5);
    EXPECT_EQ(plat_hid_write(dev, report.data(), report.size(), 1000), 33);
    std::vector<std::vector<uint8_t>> sent = rig::hid_output(id);
    ASSERT_EQ(sent.size(), 1u);
    // Wine writes the report to hidraw as the Linux backend does: report
    // number 0 first, then the 32 payload bytes.
    EXPECT_EQ(sent[0], report);

    // Unplugged with a read pending: the waiter wakes and learns it.
    ASSERT_EQ(plat_hid_read(dev, buffer, sizeof buffer), 0);
    ASSERT_TRUE(rig::unplug(id));
    ASSERT_EQ(WaitForSingleObject(event, 10000), (DWORD)WAIT_OBJECT_0);
    int after = 0;
    for (int waited = 0; waited < 5000 && after == 0; waited += 20) {
        after = plat_hid_read(dev, buffer, sizeof buffer);
        if (after == 0) Sleep(20);
    }
    EXPECT_EQ(after, PLAT_GONE);
    EXPECT_EQ(plat_hid_online(dev), PLAT_GONE);
    plat_hid_close(dev);
}
