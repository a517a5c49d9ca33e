// The walks of the Windows backend over device trees as Windows builds them
// for the boards, given to it through its configuration-manager table.
#include "platform/status.h"
#include "platform/windows/win_device_tree.h"

#include <cfg.h>
#include <gtest/gtest.h>

// The tables name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <map>
#include <string>
#include <vector>

namespace {

// One device of the made-up tree. Parents are linked by ID, not by position, so nodes may be
// listed in any order. Cases fill the fields in the order declared here; those left off the end
// keep their defaults, which means a node that grants its first eject request.
struct FakeNode {
    std::string id;
    std::string parent;                   // instance ID of the parent; "" at the root
    std::vector<std::string> compatible;  // CM_DRP_COMPATIBLEIDS
    std::vector<std::string> paths;       // CM_DRP_LOCATION_PATHS
    std::string information;              // CM_DRP_LOCATION_INFORMATION
    int vetoes = 0;                       // eject requests it refuses before one succeeds (-1: all)
    int veto_type = PNP_VetoOutstandingOpen;
    std::string veto_name;
};

// The tree the calls below read; DEVINST n is nodes[n - 1].
std::vector<FakeNode> nodes;
// fake_eject compares this running count with the node's vetoes, so it has to be cleared before
// each case or earlier requests would use up the refusals.
std::map<std::string, int> ejects;  // eject requests per instance ID

// Handles are the index plus one, which leaves 0 free to mean no node: the first entry is 1, and
// an unknown ID gives 0.
DEVINST node_named(const std::string& id)
{
    for (size_t i = 0; i < nodes.size(); i++)
        if (nodes[i].id == id) return static_cast<DEVINST>(i + 1);
    return 0;
}

// Gives null for 0 and for numbers past the end. The pointer leads into nodes and is good only
// until that vector is assigned or grows.
const FakeNode* at(DEVINST node)
{
    return node >= 1 && node <= nodes.size() ? &nodes[node - 1] : nullptr;
}

bool fake_id(DEVINST node, std::string* id)
{
    if (!at(node)) return false;
    *id = at(node)->id;
    return true;
}

// Fails at the root, whose parent ID is empty, and also when the parent named is not in the tree;
// in that second case *parent has been set to 0.
bool fake_parent(DEVINST node, DEVINST* parent)
{
    if (!at(node) || at(node)->parent.empty()) return false;
    *parent = node_named(at(node)->parent);
    return *parent != 0;
}

// An unknown node, another property and a missing value all give an empty list. Location
// information is a single string, so it comes back as a list of one, and an empty string counts as
// missing.
std::vector<std::string> fake_property(DEVINST node, ULONG property)
{
    const FakeNode* n = at(node);
    if (!n) return {};
    if (property == CM_DRP_COMPATIBLEIDS) return n->compatible;
    if (property == CM_DRP_LOCATION_PATHS) return n->paths;
    if (property == CM_DRP_LOCATION_INFORMATION && !n->information.empty()) return {n->information};
    return {};
}

CONFIGRET fake_eject(DEVINST node, int* veto_type, std::string* veto_name)
{
    const FakeNode* n = at(node);
    // The request is counted before it is judged: with vetoes at 3, requests 1 to 3 are refused
    // and the fourth is granted. With -1 the count is never looked at, and each request is
    // refused. The veto type and name are written only on a refusal.
    int count = ++ejects[n->id];
    if (n->vetoes >= 0 && count > n->vetoes) return CR_SUCCESS;
    *veto_type = n->veto_type;
    *veto_name = n->veto_name;
    return CR_REMOVE_VETOED;
}

// Stands in for the system's configuration manager in the calls below. The functions are placed by
// position: ID, parent, property, eject.
const win_device_tree fake_tree = {fake_id, fake_parent, fake_property, fake_eject};

// The parts of a machine that every case shares: the PCI controller and its
// root hub, and an external hub on the root hub's port 3.
std::vector<FakeNode> machine()
{
    // These become handles 1 to 3, and whatever a case appends follows from 4 on. The controller
    // has no parent, so walks up the tree end there.
    return {
        {"PCI\\VEN_8086&DEV_A36D&SUBSYS_00000000&REV_10\\3&11583659&0&A0", "", {}, {"PCIROOT(0)#PCI(1400)"}, ""},
        {"USB\\ROOT_HUB30\\4&2A2BEB49&0&0",
         "PCI\\VEN_8086&DEV_A36D&SUBSYS_00000000&REV_10\\3&11583659&0&A0",
         {},
         {"PCIROOT(0)#PCI(1400)#USBROOT(0)"},
         ""},
        {"USB\\VID_05E3&PID_0610\\5&1D7C3A1&0&3",
         "USB\\ROOT_HUB30\\4&2A2BEB49&0&0",
         {"USB\\DevClass_09&SubClass_00&Prot_02", "USB\\Class_09&SubClass_00&Prot_02", "USB\\Class_09"},
         {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)"},
         "Port_#0003.Hub_#0001"},
    };
}

}  // namespace

// The walk climbs from the starting node to the device plugged into a hub and reports that
// device's location path, or its port and hub text when it has no path. In the composite case it
// passes the HID node and the interface ending in #USBMI(1), and stops at the device ending in
// #USB(2). The bootloader case ends in the same #USB(2), so a board keeps its location although
// its product number and node layout change.
TEST(WindowsDeviceTree, TheLocationIsTheUsbDeviceWhoseParentIsAHub)
{
    struct Case {
        const char* what;
        std::vector<FakeNode> board;  // from the USB device down; the last is where the walk starts
        const char* location;
    } cases[] = {
        {"bootloader board on the root hub (one interface: the HID node hangs from the device)",
         {{"USB\\VID_16C0&PID_0478\\00001001",
           "USB\\ROOT_HUB30\\4&2A2BEB49&0&0",
           {"USB\\Class_03&SubClass_00"},
           {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)"},
           "Port_#0002.Hub_#0001"},
          {"HID\\VID_16C0&PID_0478\\6&2D1A1F3&0&0000", "USB\\VID_16C0&PID_0478\\00001001", {}, {}, ""}},
         "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)"},
        {"the same board running, composite: the HID node hangs from an interface node",
         {{"USB\\VID_16C0&PID_0486\\00001001",
           "USB\\ROOT_HUB30\\4&2A2BEB49&0&0",
           {"USB\\DevClass_00&SubClass_00"},
           {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)"},
           "Port_#0002.Hub_#0001"},
          {"USB\\VID_16C0&PID_0486&MI_01\\7&3B0C14A2&0&0001",
           "USB\\VID_16C0&PID_0486\\00001001",
           {"USB\\Class_03&SubClass_00&Prot_00"},
           {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USBMI(1)"},
           "0000.0014.0000.002.000.000.000.000.000"},
          {"HID\\VID_16C0&PID_0486&MI_01\\8&1E0F5C7&0&0000",
           "USB\\VID_16C0&PID_0486&MI_01\\7&3B0C14A2&0&0001",
           {},
           {},
           ""}},
         "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)"},
        {"running serial board: the COM port is the interface node of usbser",
         {{"USB\\VID_16C0&PID_0483\\00001001",
           "USB\\ROOT_HUB30\\4&2A2BEB49&0&0",
           {"USB\\DevClass_EF&SubClass_02"},
           {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)"},
           ""},
          {"USB\\VID_16C0&PID_0483&MI_00\\7&1B2F38C&0&0000",
           "USB\\VID_16C0&PID_0483\\00001001",
           {"USB\\Class_02&SubClass_02&Prot_01"},
           {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USBMI(0)"},
           ""}},
         "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)"},
        {"serial board with one interface: the COM port is the device itself",
         {{"USB\\VID_16C0&PID_0487\\00001002",
           "USB\\ROOT_HUB30\\4&2A2BEB49&0&0",
           {"USB\\Class_02&SubClass_02"},
           {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(5)"},
           ""}},
         "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(5)"},
        {"behind an external hub",
         {{"USB\\VID_16C0&PID_0486\\00001003",
           "USB\\VID_05E3&PID_0610\\5&1D7C3A1&0&3",
           {"USB\\DevClass_00"},
           {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)#USB(4)"},
           "Port_#0004.Hub_#0002"},
          {"USB\\VID_16C0&PID_0486&MI_00\\7&9A1&0&0000",
           "USB\\VID_16C0&PID_0486\\00001003",
           {"USB\\Class_03"},
           {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)#USB(4)#USBMI(0)"},
           ""},
          {"HID\\VID_16C0&PID_0486&MI_00\\8&2B&0&0000", "USB\\VID_16C0&PID_0486&MI_00\\7&9A1&0&0000", {}, {}, ""}},
         "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)#USB(4)"},
        {"a system that keeps no location paths: the port and hub numbers",
         {{"USB\\VID_16C0&PID_0478\\00001004", "USB\\VID_05E3&PID_0610\\5&1D7C3A1&0&3", {}, {}, "Port_#0001.Hub_#0002"},
          {"HID\\VID_16C0&PID_0478\\6&AB&0&0000", "USB\\VID_16C0&PID_0478\\00001004", {}, {}, ""}},
         "Port_#0001.Hub_#0002"},
        {"no USB bus at all (Wine's HID devices)",
         {{"WINEBUS\\VID_16C0&PID_0478\\1&2D595CA7&0&1001", "", {}, {}, ""},
          {"HID\\VID_16C0&PID_0478\\1&2D595CA7&0&0000", "WINEBUS\\VID_16C0&PID_0478\\1&2D595CA7&0&1001", {}, {}, ""}},
         ""},
        {"a device on a hub that names no location",
         {{"USB\\VID_16C0&PID_0478\\00001005", "USB\\ROOT_HUB30\\4&2A2BEB49&0&0", {}, {}, ""},
          {"HID\\VID_16C0&PID_0478\\6&CD&0&0000", "USB\\VID_16C0&PID_0478\\00001005", {}, {}, ""}},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case begins with a fresh machine, so boards of earlier cases are not left in the
        // tree.
        nodes = machine();
        nodes.insert(nodes.end(), c.board.begin(), c.board.end());
        // The handle is looked up after the board has been appended; before that its ID would give
        // 0.
        EXPECT_EQ(win_usb_location(fake_tree, node_named(c.board.back().id)), c.location);
    }
}

TEST(WindowsDeviceTree, HubsAreTheRootHubsAndTheDevicesOfTheHubClass)
{
    // The two kinds of hub are told apart from other devices in different ways. The root hubs here
    // carry no compatible IDs and can be known only by their instance ID; the external hub has an
    // ordinary vendor and product ID and is known by USB class 09.
    nodes = machine();
    // Hanging directly from a hub does not make a device a hub: this board reports class 03.
    nodes.push_back({"USB\\VID_16C0&PID_0478\\00001001", "USB\\ROOT_HUB30\\4&2A2BEB49&0&0", {"USB\\Class_03"}, {}, ""});
    nodes.push_back({"USB\\ROOT_HUB\\4&1&0", "", {}, {}, ""});  // a USB 2 root hub
    EXPECT_TRUE(win_is_usb_hub(fake_tree, node_named("USB\\ROOT_HUB30\\4&2A2BEB49&0&0")));
    EXPECT_TRUE(win_is_usb_hub(fake_tree, node_named("USB\\ROOT_HUB\\4&1&0")));
    EXPECT_TRUE(win_is_usb_hub(fake_tree, node_named("USB\\VID_05E3&PID_0610\\5&1D7C3A1&0&3")));
    EXPECT_FALSE(win_is_usb_hub(fake_tree, node_named("USB\\VID_16C0&PID_0478\\00001001")));
    EXPECT_FALSE(
        win_is_usb_hub(fake_tree, node_named("PCI\\VEN_8086&DEV_A36D&SUBSYS_00000000&REV_10\\3&11583659&0&A0")));
    // 0 is no node of the tree, so no property can be read, and the answer must be no.
    EXPECT_FALSE(win_is_usb_hub(fake_tree, 0));
}

// A tree whose parents loop (never seen, but the walk must end).
TEST(WindowsDeviceTree, AWalkOverATreeThatLoopsEnds)
{
    // Each node names the other as its parent. Neither is a hub, so neither path, X nor Y, may be
    // given as a location.
    nodes = {{"USB\\VID_16C0&PID_0478\\A", "USB\\VID_16C0&PID_0478\\B", {}, {"X"}, ""},
             {"USB\\VID_16C0&PID_0478\\B", "USB\\VID_16C0&PID_0478\\A", {}, {"Y"}, ""}};
    // Handle 1 is node A. The walk has to give up by itself, since no node here lacks a parent.
    EXPECT_EQ(win_usb_location(fake_tree, 1), "");
}

namespace {

// The callbacks are plain functions without a context argument, so they report through these two
// variables. A test that checks one must reset it first.
int announced = 0;
std::vector<int> pauses;
void count_announcement()
{
    announced++;
}
// Records the length instead of sleeping, so the retries cost no time and can be counted
// afterwards.
void note_pause(int ms)
{
    pauses.push_back(ms);
}

// A board of product 0x0484 with its disk: the disk hangs from the USB
// mass-storage interface of the composite device.
std::vector<FakeNode> board_with_disk(int interface_vetoes, int device_vetoes)
{
    // After the three shared nodes come the device as 4, its interface as 5 and the disk as 6. The
    // two arguments set how many requests the interface and the device refuse, with -1 for no end.
    std::vector<FakeNode> tree = machine();
    tree.push_back({"USB\\VID_16C0&PID_0484\\00001001",
                    "USB\\ROOT_HUB30\\4&2A2BEB49&0&0",
                    {},
                    {},
                    "",
                    device_vetoes,
                    PNP_VetoOutstandingOpen,
                    "\\Device\\HarddiskVolume7"});
    // The veto type and name differ from the device's, so the reason given back shows which of the
    // two refused.
    tree.push_back({"USB\\VID_16C0&PID_0484&MI_00\\7&1&0&0000",
                    "USB\\VID_16C0&PID_0484\\00001001",
                    {},
                    {},
                    "",
                    interface_vetoes,
                    PNP_VetoWindowsApp,
                    "explorer.exe"});
    // The disk's own ID holds no vendor or product number; the board can be recognised only from
    // the nodes above it.
    tree.push_back({"USBSTOR\\DISK&VEN_ZINTRA&PROD_BOARD&REV_1.00\\8&2&0", "USB\\VID_16C0&PID_0484&MI_00\\7&1&0&0000"});
    return tree;
}

}  // namespace

// Every node above the disk that carries the board's identity gets up to
// four requests, from the lowest up, until one is granted; a veto is not
// shown by the system (the backend passes a veto buffer) but given back
// with its reason.
TEST(WindowsDeviceTree, TheDiskIsReleasedFromTheLowestMatchingNodeUpAndAVetoIsTold)
{
    // The result is 1 when a node granted a request and PLAT_ERROR when all that were asked
    // refused. A device count of 0 shows that the walk stopped at the interface once it had
    // granted.
    struct Case {
        const char* what;
        int interface_vetoes, device_vetoes;
        int result;
        int interface_requests, device_requests;
        const char* reason;
    } cases[] = {
        {"granted at once", 0, 0, 1, 1, 0, ""},
        {"granted at the fourth request", 3, 0, 1, 4, 0, ""},
        {"the interface refuses, the device grants", -1, 0, 1, 4, 1, "a program uses it: explorer.exe"},
        {"both refuse", -1, -1, PLAT_ERROR, 4, 4, "a program has a file open on it: \\Device\\HarddiskVolume7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        nodes = board_with_disk(c.interface_vetoes, c.device_vetoes);
        ejects.clear();
        announced = 0;
        pauses.clear();
        // Preset to a text that no case expects, so the exact comparison below fails if a complete
        // refusal does not replace it.
        std::string reason = "stale";
        const std::vector<DEVINST> disks = {node_named("USBSTOR\\DISK&VEN_ZINTRA&PROD_BOARD&REV_1.00\\8&2&0")};
        EXPECT_EQ(win_release_disks(fake_tree, disks, 0x16C0, 0x0484, count_announcement, note_pause, &reason),
                  c.result);
        // Indexing the map adds a zero for a node that was never asked, which is just the count
        // expected there.
        EXPECT_EQ(ejects["USB\\VID_16C0&PID_0484&MI_00\\7&1&0&0000"], c.interface_requests);
        EXPECT_EQ(ejects["USB\\VID_16C0&PID_0484\\00001001"], c.device_requests);
        // The announcement comes once for each node asked, not for each request: when both refuse,
        // eight requests bring two announcements.
        EXPECT_EQ(announced, (c.interface_requests > 0) + (c.device_requests > 0));
        if (c.result == PLAT_ERROR || c.interface_vetoes < 0) {
            EXPECT_FALSE(reason.empty());
        }
        // After a complete refusal the reason must be the device's, the last node asked, and not
        // the interface's earlier one.
        if (c.result == PLAT_ERROR) {
            EXPECT_EQ(reason, c.reason);
        }
        int waits_350 = 0;
        // Only pauses of 350 ms are counted, so pauses of another length would not disturb the
        // sum. With three refusals and then a grant it is 3; when both nodes refuse it is 4 + 4 =
        // 8.
        for (int ms : pauses) waits_350 += ms == 350;
        // A pause after each refused request only.
        EXPECT_EQ(waits_350, (c.interface_vetoes < 0 ? 4 : c.interface_vetoes) + (c.device_vetoes < 0 ? 4 : 0));
    }
}

TEST(WindowsDeviceTree, ADiskOfAnotherDeviceIsLeftAlone)
{
    nodes = board_with_disk(0, 0);
    ejects.clear();
    announced = 0;
    const std::vector<DEVINST> disks = {node_named("USBSTOR\\DISK&VEN_ZINTRA&PROD_BOARD&REV_1.00\\8&2&0")};
    std::string reason;
    // The disk belongs to product 0x0484 but 0x0486 is asked for, so no node above it matches. The
    // result is 0, neither a release nor an error, and an empty list of disks gives the same.
    EXPECT_EQ(win_release_disks(fake_tree, disks, 0x16C0, 0x0486, count_announcement, note_pause, &reason), 0);
    EXPECT_EQ(win_release_disks(fake_tree, {}, 0x16C0, 0x0484, count_announcement, note_pause, &reason), 0);
    // The map itself must be empty, so no count may be read by index before this check: that would
    // add an entry.
    EXPECT_TRUE(ejects.empty());
    EXPECT_EQ(announced, 0);
    EXPECT_EQ(reason, "");
}

TEST(WindowsDeviceTree, EveryVetoTypeHasAReason)
{
    // The veto types are consecutive numbers, so the loop reaches each one between these two. It
    // asks only that each text differs from the one for an unknown type; two types may share a
    // text.
    for (int type = PNP_VetoLegacyDevice; type <= PNP_VetoAlreadyRemoved; type++)
        EXPECT_NE(win_veto_reason(type), win_veto_reason(PNP_VetoTypeUnknown)) << type;
}
