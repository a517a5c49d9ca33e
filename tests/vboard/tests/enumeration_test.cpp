// What the host sees of the boards: sysfs, libudev, hidraw ioctls, uevents.
#include "tests/vboard/tests/rig_helpers.h"

#include "bootloader/board_constants.h"

#include <climits>
#include <cstdlib>
#include <sys/sysmacros.h>
#include "tests/support/test_names.h"

using namespace rigtest;

namespace {

// One row per board model: the config string handed to the rig and the facts its report descriptor
// must then show.
struct ModelCase {
    const char* config;
    int usage;
    int report_bytes;  // descriptor's output bytes (without the report number)
    int value_usage;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the config name; without
// it a failure would show the struct as raw bytes.
void PrintTo(const ModelCase& c, std::ostream* os)
{
    *os << c.config;
}

// Each parameter runs with its own started and stopped rig, so every model is the first device and
// can expect minor 0.
class ModelDescriptor : public Rig, public ::testing::WithParamInterface<ModelCase> {};

// Checks one model through three views that must agree: the hidraw ioctls, the parsed report
// descriptor, and what libudev reads from sysfs.
TEST_P(ModelDescriptor, DescriptorAndIdentityMatchTheModel)
{
    const ModelCase& c = GetParam();
    // The version ends up as the USB release number: 1.01 becomes 0x0101, which sysfs shows as
    // "0101" further down.
    int id = add(std::string(c.config) + ",version=1.01");
    vboard::BoardState s = vboard::board_state(id);
    ASSERT_EQ(s.hidraw, "/dev/hidraw0");

    int fd = open_node(s.hidraw);
    ASSERT_GE(fd, 0) << strerror(errno);
    hidraw_devinfo info{};
    ASSERT_EQ(ioctl(fd, HIDIOCGRAWINFO, &info), 0);
    // Bus type 3 is BUS_USB, the same number that starts the hid device name
    // "0003:16C0:0478.0001".
    EXPECT_EQ(info.bustype, 3u);
    // The vendor and product fields of hidraw_devinfo are signed 16-bit, so an id of 0x8000 or
    // more would compare as negative without the cast.
    EXPECT_EQ(static_cast<uint16_t>(info.vendor), 0x16C0);
    EXPECT_EQ(static_cast<uint16_t>(info.product), 0x0478);
    std::vector<uint8_t> raw = descriptor_of(fd);
    close(fd);

    DescriptorFacts f = parse_descriptor(raw);
    EXPECT_EQ(f.usage_page, 0xFF9C);
    EXPECT_EQ(f.collection_usage, c.usage);
    EXPECT_EQ(f.output_items, 1);
    EXPECT_EQ(f.first_output_usage, c.value_usage);
    EXPECT_EQ(f.output_bytes, c.report_bytes);

    std::vector<UdevHid> list = udev_hidraw();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].devnode, "/dev/hidraw0");
    EXPECT_EQ(list[0].vid, "16c0");
    EXPECT_EQ(list[0].pid, "0478");
    EXPECT_EQ(list[0].bcd, "0101");
    EXPECT_EQ(list[0].descriptor, raw);  // sysfs and HIDIOCGRDESC agree
}

// Output bytes are the block size plus the header without the report number: 130 is 128 + 2, 258
// is 256 + 2, 1088 is 1024 + 64 and 576 is 512 + 64. The value usage is 0x01 except for bravo,
// where plug() picks 0x2D for collection usage 0x1B.
INSTANTIATE_TEST_SUITE_P(AllModels, ModelDescriptor,
                         ::testing::Values(ModelCase{"alpha", 0x19, 130, 0x01}, ModelCase{"maxalpha", 0x1A, 258, 0x01},
                                           ModelCase{"bravo", 0x1B, 130, 0x2D}, ModelCase{"maxbravo", 0x1C, 258, 0x01},
                                           ModelCase{"kilo", 0x1D, 1088, 0x01}, ModelCase{"lima", 0x1E, 1088, 0x01},
                                           ModelCase{"model1f", 0x1F, 1088, 0x01}, ModelCase{"mike", 0x20, 576, 0x01},
                                           ModelCase{"lima21", 0x21, 1088, 0x01}),
                         NamedBy<&ModelCase::config>());

// A config with one descriptor key overridden, and the four facts expected from it. The facts that
// the key does not touch must keep the model's own values.
struct OverrideCase {
    const char* config;
    int usage_page, collection_usage, output_items, first_output_usage;
};

void PrintTo(const OverrideCase& c, std::ostream* os)
{
    *os << c.config;
}

class DescriptorOverride : public Rig, public ::testing::WithParamInterface<OverrideCase> {};

// Proves that an override replaces just its own value: "lima,value_caps=2" must yield two output
// items while the usage page, collection usage and first output usage stay as they are for plain
// lima.
TEST_P(DescriptorOverride, KeysChangeTheDescriptor)
{
    const OverrideCase& c = GetParam();
    int id = add(c.config);
    int fd = open_node(vboard::board_state(id).hidraw);
    ASSERT_GE(fd, 0);
    DescriptorFacts f = parse_descriptor(descriptor_of(fd));
    close(fd);
    EXPECT_EQ(f.usage_page, c.usage_page);
    EXPECT_EQ(f.collection_usage, c.collection_usage);
    EXPECT_EQ(f.output_items, c.output_items);
    EXPECT_EQ(f.first_output_usage, c.first_output_usage);
}

INSTANTIATE_TEST_SUITE_P(Keys, DescriptorOverride,
                         ::testing::Values(OverrideCase{"bravo,value_usage=0x2C", 0xFF9C, 0x1B, 1, 0x2C},
                                           OverrideCase{"alpha,collection_usage=0x22", 0xFF9C, 0x22, 1, 0x01},
                                           OverrideCase{"lima,value_caps=2", 0xFF9C, 0x1E, 2, 0x01},
                                           OverrideCase{"kilo,usage_page=0xFF00", 0xFF00, 0x1D, 1, 0x01}),
                         NamedBy<&OverrideCase::config>());

// Walks from the hidraw node up to the USB device, as host software does to find a board's
// identity, and checks the names and numbers on the way.
TEST_F(Rig, SysfsChainIsTheKernels)
{
    int id = add("mike");
    vboard::BoardState s = vboard::board_state(id);
    EXPECT_EQ(s.syspath, "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1");
    char target[512] = {};
    // readlink() writes no terminator; the zeroed array and the size reduced by one keep the
    // target a valid C string.
    ASSERT_GT(readlink("/sys/class/hidraw/hidraw0", target, sizeof target - 1), 0);
    // The link target is relative, so only its tail is compared. The 0001 at the end of the hid
    // name is the first number of a counter that restarts with the rig.
    EXPECT_NE(std::string(target).find("usb1/1-1/1-1:1.0/0003:16C0:0478.0001/hidraw/hidraw0"), std::string::npos)
        << target;
    udev* u = udev_new();
    udev_device* raw = udev_device_new_from_subsystem_sysname(u, "hidraw", "hidraw0");
    ASSERT_NE(raw, nullptr);
    EXPECT_STREQ(udev_device_get_devnode(raw), "/dev/hidraw0");
    // Must equal kHidrawMajor in usb_tree.cpp.
    EXPECT_EQ(major(udev_device_get_devnum(raw)), 243u);
    // Parents returned by libudev belong to the child device: they get no unref of their own and
    // are valid only until raw is released.
    udev_device* intf = udev_device_get_parent_with_subsystem_devtype(raw, "usb", "usb_interface");
    ASSERT_NE(intf, nullptr);
    EXPECT_STREQ(udev_device_get_sysattr_value(intf, "bInterfaceClass"), "03");
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(raw, "usb", "usb_device");
    ASSERT_NE(usb, nullptr);
    EXPECT_STREQ(udev_device_get_sysattr_value(usb, "busnum"), "1");
    // Device number 1 is the root hub, so the first board plugged in gets 2.
    EXPECT_STREQ(udev_device_get_sysattr_value(usb, "devnum"), "2");
    // No version is given in the config, so this is the release number of the rig's default
    // version.
    EXPECT_STREQ(udev_device_get_sysattr_value(usb, "bcdDevice"), "0102");
    udev_device_unref(raw);
    udev_unref(u);
}

// The monitor has to be receiving before the board is added, because uevents sent earlier are not
// queued for it.
TEST_F(Rig, MonitorSeesAddAndRemove)
{
    udev* u = udev_new();
    udev_monitor* mon = udev_monitor_new_from_netlink(u, "udev");
    ASSERT_NE(mon, nullptr);
    // Plugging a board also announces its usb and hid devices. Without the filter the first event
    // read would be that of the USB device, not of the hidraw node.
    udev_monitor_filter_add_match_subsystem_devtype(mon, "hidraw", nullptr);
    ASSERT_EQ(udev_monitor_enable_receiving(mon), 0);
    int fd = udev_monitor_get_fd(mon);

    // Waits up to five seconds for one event and returns its action, or "timeout" or "none" when
    // there is no device to read. In those two cases *node keeps its earlier value, so the action
    // has to be checked as well.
    auto next_action = [&](std::string* node) -> std::string {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return "timeout";
        udev_device* dev = udev_monitor_receive_device(mon);
        if (!dev) return "none";
        // libudev may return null here, and a std::string must not be built from a null pointer.
        std::string action = udev_device_get_action(dev) ? udev_device_get_action(dev) : "";
        *node = udev_device_get_devnode(dev) ? udev_device_get_devnode(dev) : "";
        udev_device_unref(dev);
        return action;
    };

    int id = add("lima");
    std::string node;
    EXPECT_EQ(next_action(&node), "add");
    EXPECT_EQ(node, "/dev/hidraw0");
    ASSERT_TRUE(vboard::board_unplug(id));
    EXPECT_EQ(next_action(&node), "remove");
    EXPECT_EQ(node, "/dev/hidraw0");
    udev_monitor_unref(mon);
    udev_unref(u);
}

// Four nodes are expected from three devices: one for the keyboard, one for the generic HID device
// and two for bravo, whose extra keyboard is a second interface with a hidraw node of its own.
TEST_F(Rig, UnrelatedDevicesAreListedBesideTheBoard)
{
    add("keyboard");
    add("hid,vid=0x1234,pid=0x5678,page=0xFF00,usage=1");
    add("bravo,keyboard=1");
    std::vector<UdevHid> list = udev_hidraw();
    ASSERT_EQ(list.size(), 4u);
    int bootloaders = 0, keyboards = 0;
    for (const UdevHid& h : list) {
        DescriptorFacts f = parse_descriptor(h.descriptor);
        // The ids alone would also match the keyboard interface of the same board; the usage page
        // tells the two nodes apart.
        if (h.vid == "16c0" && h.pid == "0478" && f.usage_page == 0xFF9C) ++bootloaders;
        // Page 0x01 with usage 0x06 is the HID standard's Generic Desktop keyboard.
        if (f.usage_page == 0x01 && f.collection_usage == 0x06) ++keyboards;
    }
    EXPECT_EQ(bootloaders, 1);
    EXPECT_EQ(keyboards, 2);  // the stand-alone one and the board's second interface
}

TEST_F(Rig, NoAccessNodeFailsWithEacces)
{
    int id = add("bravo,noaccess=1");
    std::string node = vboard::board_state(id).hidraw;
    ASSERT_FALSE(node.empty());
    // Cleared first, so that a value left by an earlier call cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(open_node(node), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(udev_hidraw().size(), 1u);  // still listed
    // The refusal belongs to one node, not to the rig: a second board plugged in beside the first
    // opens normally.
    int other = add("bravo");
    int fd = open_node(vboard::board_state(other).hidraw);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
}

// Follows one handle through an unplug and a replug. Ioctl, poll and write must all report the
// loss, and the new device must not bring the old handle back to life although it has the same
// node name.
TEST_F(Rig, ReplugGetsANewDeviceAndTheOldHandleIsDead)
{
    int id = add("kilo");
    int fd = open_node(vboard::board_state(id).hidraw);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(vboard::board_unplug(id));
    hidraw_devinfo info{};
    errno = 0;
    EXPECT_EQ(ioctl(fd, HIDIOCGRAWINFO, &info), -1);
    EXPECT_EQ(errno, ENODEV);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    EXPECT_TRUE(p.revents & POLLHUP);
    // A full-size report for kilo, 1024 + 65 bytes, so the error comes from the unplugged device
    // and not from a wrong length.
    EXPECT_EQ(write_report(fd, long_report(0, 1024, 1)), -ENODEV);

    ASSERT_TRUE(vboard::board_plug(id));
    vboard::BoardState s = vboard::board_state(id);
    EXPECT_EQ(s.hidraw, "/dev/hidraw0");  // lowest free minor, as the kernel hands them out
    // Counts plugs, not unplugs: one for add() and one for board_plug().
    EXPECT_EQ(s.enumerations, 2);
    int again = open_node(s.hidraw);
    ASSERT_GE(again, 0);
    EXPECT_EQ(ioctl(again, HIDIOCGRAWINFO, &info), 0);
    EXPECT_EQ(ioctl(fd, HIDIOCGRAWINFO, &info), -1);  // the old handle stays dead
    close(again);
    close(fd);
}

}  // namespace

namespace {

// In the rig's tree a node is a symlink to a pseudo-terminal, so an ordinary path resolution would
// end at a pty name. Programs under the rig must get the node's own name back, in both forms of
// realpath().
TEST_F(Rig, RealpathOfANodeIsTheNode)
{
    add("bravo");
    add("lima,start=running");
    for (const char* node : {"/dev/hidraw0", "/dev/ttyACM0"}) {
        char buffer[PATH_MAX];
        ASSERT_NE(realpath(node, buffer), nullptr) << node;
        EXPECT_STREQ(buffer, node);
        // With a null buffer realpath() allocates the result, and the caller has to free it.
        char* allocated = realpath(node, nullptr);
        ASSERT_NE(allocated, nullptr);
        EXPECT_STREQ(allocated, node);
        free(allocated);
    }
}

// A foreign serial port has to be tellable from a board by its ids. Sysfs holds them as four hex
// digits without a prefix, so 0x0403 reads "0403".
TEST_F(Rig, OtherUsbSerialPortIsListedWithItsIds)
{
    add("tty,vid=0x0403,pid=0x6001");
    udev* u = udev_new();
    udev_device* tty = udev_device_new_from_subsystem_sysname(u, "tty", "ttyACM0");
    ASSERT_NE(tty, nullptr);
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_device");
    ASSERT_NE(usb, nullptr);
    EXPECT_STREQ(udev_device_get_sysattr_value(usb, "idVendor"), "0403");
    EXPECT_STREQ(udev_device_get_sysattr_value(usb, "idProduct"), "6001");
    udev_device_unref(tty);
    udev_unref(u);
}

}  // namespace

namespace {

// Unlike board_unplug(), after which the same id can be plugged in again, board_remove() ends the
// id: its state is no longer valid and board_plug() refuses it. The other board keeps its node and
// its id.
TEST_F(Rig, RemovedBoardIsGoneForGood)
{
    int id = add("kilo");
    int other = add("mike");
    ASSERT_TRUE(vboard::board_remove(id));
    EXPECT_FALSE(vboard::board_state(id).valid);
    EXPECT_FALSE(vboard::board_plug(id));
    std::vector<UdevHid> list = udev_hidraw();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].devnode, vboard::board_state(other).hidraw);
    EXPECT_EQ(vboard::board_ids(), std::vector<int>{other});
}

}  // namespace
