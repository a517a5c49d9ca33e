/*
 * Checks which USB identities the reboot tool takes for boards, in which order it asks running
 * boards, and how it words the message for a port in use. Serial devices are judged by their
 * hardware ID text, HID devices by vendor and product number. The ordering test compares paths
 * alone.
 */
#include "tools/reboot/reboot_request.h"

#include <gtest/gtest.h>

namespace {

TEST(RebootIdentities, SerialHardwareIdsByPrefixInAnyCase)
{
    // What follows the product number does not matter, but the number must be complete: PID_048 is
    // refused. The bus counts too, so the same numbers under FTDIBUS are no match.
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
    // 0x0483 and 0x0487 are the products accepted as serial above; here they must be refused, so
    // that neither is a candidate of both kinds.
    for (uint16_t pid : {0x0478, 0x0483, 0x0487, 0x0481, 0x0489}) EXPECT_FALSE(is_hid_candidate_product(0x16C0, pid));
    // A known product number under a neighbouring vendor number is not enough.
    EXPECT_FALSE(is_hid_candidate_product(0x16C1, 0x0482));
}

}  // namespace

namespace {

// The order of the requests: serial 1, HID 1, serial 2, ..., the rest of the
// longer list last, each list in its own order.
TEST(RebootIdentities, RunningBoardsTakeTurnsSerialFirst)
{
    // Only the path and the kind matter to the order; the other fields are left empty or zero.
    auto board = [](const char* path, bool serial) {
        return RunningBoard{path, "", serial ? RunningKind::serial_port : RunningKind::hid_interface, 0, ""};
    };
    struct Case {
        std::vector<RunningBoard> found;
        std::vector<std::string> asked;
    } cases[] = {
        {{}, {}},
        {{board("H1", false)}, {"H1"}},
        {{board("S1", true), board("S2", true), board("H1", false), board("H2", false), board("H3", false)},
         {"S1", "H1", "S2", "H2", "H3"}},
        {{board("H1", false), board("S1", true), board("S2", true), board("S3", true)}, {"S1", "H1", "S2", "S3"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> asked;
        // Collecting the paths turns the result into a plain list of strings that can be compared,
        // and printed on failure.
        for (const RunningBoard& b : running_boards_in_turn(c.found)) asked.push_back(b.path);
        EXPECT_EQ(asked, c.asked);
    }
}

}  // namespace

// The one line for a serial port that a serial monitor holds names the port
// as the user knows it and says what to do.
TEST(RebootIdentities, AHeldSerialPortIsNamedAsTheUserKnowsIt)
{
    struct Case {
        // The Windows device prefix is dropped from the name shown, while a /dev path is shown
        // whole.
        const char* path;
        const char* name;
    } cases[] = {{"\\\\.\\COM7", "COM7"}, {"\\\\.\\COM123", "COM123"}, {"/dev/ttyACM0", "/dev/ttyACM0"}};
    for (const Case& c : cases) {
        const std::string line = serial_port_held_line(c.path);
        // rfind from position 0 can match only at the very start, so this tests the beginning of
        // the line and leaves the words after it free.
        EXPECT_EQ(line.rfind(std::string(c.name) + " is held by another program: close the serial monitor", 0), 0u)
            << line;
        EXPECT_EQ(line.find('\n'), std::string::npos) << "one line";
    }
}
