#include "tools/reboot/reboot_request.h"

#include <gtest/gtest.h>

namespace {

TEST(RebootIdentities, SerialHardwareIdsByPrefixInAnyCase)
{
    struct Case {
        const char* id;
        bool candidate;
    } cases[] = {
        {"USB\\VID_16C0&PID_0483&REV_0100", true},
        {"USB\\VID_16C0&PID_0483", true},
        {"usb\\vid_16c0&pid_0487", true},
        {"UsB\\ViD_16c0&PiD_0487&MI_00", true},
        {"USB\\VID_16C0&PID_0482", false},
        {"USB\\VID_16C0&PID_048", false},
        {"USB\\VID_0403&PID_6001", false},
        {"FTDIBUS\\VID_16C0&PID_0483", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_serial_candidate_id(c.id), c.candidate) << c.id;
}

TEST(RebootIdentities, HidProductsOfTheFamily)
{
    for (uint16_t pid : {0x0482, 0x0484, 0x0485, 0x0486, 0x0488}) EXPECT_TRUE(is_hid_candidate_product(0x16C0, pid));
    for (uint16_t pid : {0x0478, 0x0483, 0x0487, 0x0481, 0x0489}) EXPECT_FALSE(is_hid_candidate_product(0x16C0, pid));
    EXPECT_FALSE(is_hid_candidate_product(0x16C1, 0x0482));
}

}  // namespace
