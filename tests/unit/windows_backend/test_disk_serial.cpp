#include "platform/disk.h"
#include "platform/serial.h"

#include <gtest/gtest.h>

static int hook_calls = 0;
static void count_attempt()
{
    hook_calls++;
}

TEST(WindowsDisk, ADeviceWithoutADiskHasNothingToRelease)
{
    // No board is attached here, so no disk sits below these identities.
    struct Case {
        uint16_t vendor, product;
    } cases[] = {{0x16C0, 0x0484}, {0x0000, 0x0000}, {0xFFFF, 0xFFFF}};
    for (const Case& c : cases) {
        hook_calls = 0;
        EXPECT_EQ(plat_disk_release(c.vendor, c.product, count_attempt), 0);
        EXPECT_EQ(hook_calls, 0);
    }
    EXPECT_EQ(plat_disk_release(0x16C0, 0x0484, nullptr), 0);  // the hook is optional
}

TEST(WindowsSerial, ListGivesOnlyUsbPortsWithDevicePaths)
{
    std::vector<plat_serial_port> ports(1);
    ports[0].name = "stale";
    ASSERT_EQ(plat_serial_list(&ports), PLAT_OK);
    for (const plat_serial_port& port : ports) {
        SCOPED_TRACE(port.name);
        EXPECT_NE(port.name, "stale");
        EXPECT_FALSE(port.name.empty());
        EXPECT_EQ(port.path, "\\\\.\\" + port.name);
        ASSERT_FALSE(port.hardware_ids.empty());
    }
}

TEST(WindowsSerial, OpeningAPortThatIsNotThereFails)
{
    for (const char* path : {"", "\\\\.\\COM999", "\\\\.\\ZintraNoSuchPort"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(plat_serial_open(path), nullptr);
    }
    plat_serial_close(nullptr);
    EXPECT_EQ(plat_serial_get_config(nullptr), nullptr);
    EXPECT_EQ(plat_serial_apply_baud(nullptr, nullptr, 134), PLAT_ERROR);
    EXPECT_EQ(plat_serial_restore(nullptr, nullptr), PLAT_ERROR);
    plat_serial_config_free(nullptr);
}
