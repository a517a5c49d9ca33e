#include "platform/disk.h"
#include "platform/serial.h"
#include "platform/windows/win_serial.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

int hook_calls = 0;
void count_attempt()
{
    hook_calls++;
}

}  // namespace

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

namespace {

// A port that may be sent the 134-baud request: scripts/test-windows points
// one at a pseudo-terminal (Wine's COM ports are Unix terminals).  Never a
// guessed port name: on a real machine that could restart a board.
const char* test_port()
{
    const char* port = std::getenv("ZINTRA_TEST_SERIAL_PORT");
    return port && *port ? port : nullptr;
}

}  // namespace

TEST(WindowsSerial, BaudRequestIsAppliedAndTheConfigurationRestoredExactly)
{
    const char* path = test_port();
    if (!path) GTEST_SKIP() << "ZINTRA_TEST_SERIAL_PORT not set (scripts/test-windows sets it)";
    plat_serial* port = plat_serial_open(path);
    ASSERT_NE(port, nullptr) << path;
    // (Exclusive use cannot be shown here: every open of the pseudo-terminal
    // behind the port is a new device to Wine.)

    plat_serial_config* before = plat_serial_get_config(port);
    ASSERT_NE(before, nullptr);
    const unsigned long original_baud = win_serial_config_baud(before);
    ASSERT_NE(original_baud, 134u) << "the request must change something to be seen";
    ASSERT_NE(original_baud, 0u);

    ASSERT_EQ(plat_serial_apply_baud(port, before, 134), PLAT_OK);
    plat_serial_config* during = plat_serial_get_config(port);
    ASSERT_NE(during, nullptr);
    EXPECT_EQ(win_serial_config_baud(during), 134u);
    EXPECT_EQ(win_serial_config_baud(before), original_baud);  // the record read stays as it was read
    EXPECT_FALSE(win_serial_config_same(before, during));

    ASSERT_EQ(plat_serial_restore(port, before), PLAT_OK);
    plat_serial_config* after = plat_serial_get_config(port);
    ASSERT_NE(after, nullptr);
    EXPECT_TRUE(win_serial_config_same(before, after));
    EXPECT_EQ(win_serial_config_baud(after), original_baud);

    EXPECT_EQ(plat_serial_apply_baud(port, before, 0), PLAT_ERROR);  // no baud rate at all
    plat_serial_config_free(before);
    plat_serial_config_free(during);
    plat_serial_config_free(after);
    plat_serial_close(port);

    plat_serial* again = plat_serial_open(path);  // closing gave the port back
    EXPECT_NE(again, nullptr);
    plat_serial_close(again);
}

TEST(WindowsSerial, OnlyComPortsOneToNineHundredNinetyNineHaveAPath)
{
    struct Case {
        const char* name;
        const char* path;  // nullptr: no path
    } cases[] = {
        {"COM7", "\\\\.\\COM7"},
        {"COM1", "\\\\.\\COM1"},
        {"COM999", "\\\\.\\COM999"},
        {"COM007", "\\\\.\\COM7"},
        {"COM12x", "\\\\.\\COM12"},
        {"COM0", nullptr},
        {"COM1000", nullptr},
        {"COM-3", nullptr},
        {"COM", nullptr},
        {"com7", nullptr},
        {"LPT1", nullptr},
        {"COM..\\..\\x", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        std::string path = "unchanged";
        EXPECT_EQ(win_com_port_path(c.name, &path), c.path != nullptr) << c.name;
        if (c.path) {
            EXPECT_EQ(path, c.path) << c.name;
        }
    }
}

// Windows opens a COM port for one program at a time: a serial monitor that
// has it open makes the next open fail with ERROR_ACCESS_DENIED, which is
// then "held by another program", not any failure.
TEST(WindowsSerial, AnOpenRefusedBecauseAnotherProgramHoldsThePortIsBusy)
{
    struct Case {
        unsigned long error;
        int status;
    } cases[] = {
        {ERROR_ACCESS_DENIED, PLAT_BUSY},         {ERROR_SHARING_VIOLATION, PLAT_BUSY}, {ERROR_BUSY, PLAT_BUSY},
        {ERROR_FILE_NOT_FOUND, PLAT_ERROR},       {ERROR_PATH_NOT_FOUND, PLAT_ERROR},   {ERROR_GEN_FAILURE, PLAT_ERROR},
        {ERROR_DEVICE_NOT_CONNECTED, PLAT_ERROR},
    };
    for (const Case& c : cases) EXPECT_EQ(win_serial_open_failure(c.error), c.status) << c.error;
    int status = PLAT_OK;
    EXPECT_EQ(plat_serial_open("\\\\.\\COM999", &status), nullptr);
    EXPECT_EQ(status, PLAT_ERROR) << "a port that is not there is not a held one";
}
