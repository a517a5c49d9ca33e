#include "platform/hid.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

TEST(WindowsHid, ListSucceedsAndEveryEntryHasADevicePath)
{
    std::vector<plat_hid_entry> entries(1);  // must be cleared, not appended to
    entries[0].path = "stale";
    ASSERT_EQ(plat_hid_list(&entries), PLAT_OK);
    for (const plat_hid_entry& entry : entries) {
        EXPECT_FALSE(entry.path.empty());
        EXPECT_NE(entry.path, "stale");
        EXPECT_FALSE(entry.ids_known);  // identities come from plat_hid_attributes on Windows
    }
}

namespace {

// "\\?\hid#vid_845e&pid_0002#..." -> the hexadecimal number after `key`.
int path_number(const std::string& path, const char* key)
{
    std::string lower;
    for (char c : path) lower += (char)std::tolower((unsigned char)c);
    size_t at = lower.find(key);
    if (at == std::string::npos) return -1;
    return (int)std::strtol(lower.c_str() + at + std::strlen(key), nullptr, 16);
}

}  // namespace

// Whatever HID interfaces this system has (Wine brings a virtual mouse and
// keyboard; Windows refuses to share those for writing): each one either
// opens and answers like a device, or is refused with a status.
TEST(WindowsHid, PresentInterfacesOpenAndAnswerOrAreRefused)
{
    std::vector<plat_hid_entry> entries;
    ASSERT_EQ(plat_hid_list(&entries), PLAT_OK);
    int opened = 0;
    for (const plat_hid_entry& entry : entries) {
        SCOPED_TRACE(entry.path);
        int status = 12345;
        plat_hid* dev = plat_hid_open(entry.path, &status);
        if (!dev) {
            EXPECT_TRUE(status == PLAT_NO_ACCESS || status == PLAT_ERROR) << status;
            continue;
        }
        opened++;
        EXPECT_EQ(status, PLAT_OK);
        uint16_t vendor = 0, product = 0, release = 0;
        ASSERT_EQ(plat_hid_attributes(dev, &vendor, &product, &release), PLAT_OK);
        if (path_number(entry.path, "vid_") >= 0) {  // the path names the identities too
            EXPECT_EQ(vendor, path_number(entry.path, "vid_"));
            EXPECT_EQ(product, path_number(entry.path, "pid_"));
        }
        plat_hid_caps caps;
        ASSERT_EQ(plat_hid_capabilities(dev, &caps), PLAT_OK);
        EXPECT_NE(caps.usage_page, 0);
        EXPECT_GE(caps.output_value_caps, 0);
        EXPECT_EQ(plat_hid_online(dev), PLAT_OK);

        // No input is made here: the read stays pending and its event unset.
        uint8_t buffer[256];
        int got = plat_hid_read(dev, buffer, sizeof(buffer));
        HANDLE event = (HANDLE)plat_hid_wait_handle(dev);
        ASSERT_NE(event, nullptr);
        if (got == 0) {
            EXPECT_EQ(WaitForSingleObject(event, 0), (DWORD)WAIT_TIMEOUT);
            EXPECT_EQ(plat_hid_read(dev, buffer, sizeof(buffer)), 0);
        } else {
            EXPECT_GT(got, 0);  // a report that happened to be there
        }
        if (caps.output_value_caps == 0) {
            // An output report to a device that has none is refused, at once.
            const uint8_t report[2] = {0, 0};
            int written = plat_hid_write(dev, report, sizeof(report), 1000);
            EXPECT_LT(written, 0);
            EXPECT_NE(written, PLAT_TIMEOUT);
        }
        plat_hid_close(dev);  // with the read still pending
    }
    std::printf("note: %zu HID interfaces listed, %d opened\n", entries.size(), opened);
}

TEST(WindowsHid, OpeningPathsThatAreNoDeviceFailsCleanly)
{
    const char* paths[] = {
        "",
        "\\\\?\\hid#vid_16c0&pid_0478#0&0000&0#{4d1e55b2-f16f-11cf-88cb-001111000030}",
        "\\\\.\\ZintraNoSuchDevice",
        "C:\\zintra\\no\\such\\file",
    };
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        int status = 12345;
        plat_hid* dev = plat_hid_open(path, &status);
        EXPECT_EQ(dev, nullptr);
        EXPECT_EQ(status, PLAT_ERROR);
        plat_hid_close(dev);
    }
    EXPECT_EQ(plat_hid_open("\\\\.\\ZintraNoSuchDevice", nullptr), nullptr);  // status is optional
}

// CreateFile opens an ordinary file as readily as a device: every HID
// question on such a handle must fail instead of reporting a device.
TEST(WindowsHid, HidCallsOnAHandleThatIsNoHidDeviceFail)
{
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string path = dir.file("not-a-device.bin");
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fclose(file);

    int status = 12345;
    plat_hid* dev = plat_hid_open(path, &status);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(status, PLAT_OK);

    uint16_t vendor = 1, product = 2, release = 3;
    EXPECT_EQ(plat_hid_attributes(dev, &vendor, &product, &release), PLAT_ERROR);
    EXPECT_EQ(vendor, 1);  // untouched on failure
    plat_hid_caps caps;
    caps.usage_page = 0x1234;
    EXPECT_NE(plat_hid_capabilities(dev, &caps), PLAT_OK);
    EXPECT_EQ(caps.usage_page, 0x1234);
    EXPECT_EQ(plat_hid_online(dev), PLAT_GONE);
    const uint8_t feature[5] = {0, 1, 2, 3, 4};
    EXPECT_NE(plat_hid_send_feature(dev, feature, sizeof(feature)), PLAT_OK);

    // The read of an empty file ends at once: no report, and the wait handle
    // is an event a loop can sleep on.
    uint8_t buffer[64];
    int got = plat_hid_read(dev, buffer, sizeof(buffer));
    EXPECT_LE(got, 0);
    EXPECT_NE(plat_hid_wait_handle(dev), 0);
    plat_hid_close(dev);
}

TEST(WindowsHid, CallsWithoutADeviceReportErrors)
{
    uint16_t vendor, product, release;
    plat_hid_caps caps;
    const uint8_t report[3] = {0, 1, 2};
    uint8_t buffer[8];
    EXPECT_EQ(plat_hid_attributes(nullptr, &vendor, &product, &release), PLAT_ERROR);
    EXPECT_EQ(plat_hid_capabilities(nullptr, &caps), PLAT_ERROR);
    EXPECT_EQ(plat_hid_online(nullptr), PLAT_GONE);
    EXPECT_EQ(plat_hid_write(nullptr, report, sizeof(report), 100), PLAT_ERROR);
    EXPECT_EQ(plat_hid_send_feature(nullptr, report, sizeof(report)), PLAT_ERROR);
    EXPECT_EQ(plat_hid_read(nullptr, buffer, sizeof(buffer)), PLAT_ERROR);
    EXPECT_EQ(plat_hid_wait_handle(nullptr), 0);
    plat_hid_close(nullptr);
}
