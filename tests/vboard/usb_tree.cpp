// The sysfs tree, device nodes and uevents of boards coming and going, laid
// out as the kernel lays them out: PCI host -> root hub usb1 -> 1-P (USB
// device) -> 1-P:1.I (interfaces) -> 0003:VVVV:PPPP.NNNN (hid) -> hidraw/hidrawK,
// or -> tty/ttyACMK.
#include "tests/vboard/rig_internal.h"

#include "bootloader/board_constants.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <pty.h>
#include <set>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace vboard {

namespace {

constexpr int kHidrawMajor = 243;
constexpr int kAcmMajor = 166;

// Syspath of the root hub, the parent of every board. tree_start() sets it, so no board can be
// built before that.
std::string g_hub;
// Last USB device number given out; 1 is the hub.
int g_devnum = 1;
int g_hid_seq = 0;
// Numbers in use at the moment. Retiring a node or removing a disk gives its number back for the
// next plug.
std::set<int> g_hidraw_minors, g_acm_minors, g_disks;
int g_scsi_host = 0;
// Timers, by device node, that will later detach the handler of a retired node. The map owns one
// reference to each source.
std::map<std::string, GSource*> g_pending_detach;

// umockdev sends the "add" uevent itself (the rig runs under its preload).
std::string add_dev(const char* subsystem, const std::string& name, const std::string& parent,
                    const std::vector<std::string>& attrs, const std::vector<std::string>& props)
{
    // sysfs attributes end with a newline, as the kernel writes them; not
    // "dev", which umockdev's remove_device() reads back without stripping.
    std::vector<std::string> values(attrs);
    // Attributes come as name, value, name, value, so the values sit at the odd indexes and the
    // name is one before.
    for (size_t i = 1; i < values.size(); i += 2) {
        if (values[i - 1] != "dev") values[i] += "\n";
    }
    // These arrays only point into values and props, which must therefore outlive the call below.
    // The closing null marks the end for umockdev.
    std::vector<const char*> a, p;
    for (const std::string& s : values) a.push_back(s.c_str());
    a.push_back(nullptr);
    for (const std::string& s : props) p.push_back(s.c_str());
    p.push_back(nullptr);
    gchar* path = umockdev_testbed_add_devicev(g_tb, subsystem, name.c_str(), parent.empty() ? nullptr : parent.c_str(),
                                               const_cast<gchar**>(a.data()), const_cast<gchar**>(p.data()));
    std::string result = path ? path : "";
    g_free(path);
    // libudev takes a device's driver from its "driver" link, not the uevent file.
    for (size_t i = 0; i + 1 < props.size(); i += 2) {
        if (props[i] == "DRIVER" && !result.empty())
            umockdev_testbed_set_attribute_link(
                g_tb, result.c_str(), "driver",
                ("../../../../bus/" + std::string(subsystem) + "/drivers/" + props[i + 1]).c_str());
    }
    return result;
}

// Takes the smallest number not in use and marks it as used: with 0 and 2 taken it returns 1, and
// after 0 is given back the next caller gets 0.
int lowest_free(std::set<int>& used)
{
    int minor = 0;
    while (used.count(minor)) ++minor;
    used.insert(minor);
    return minor;
}

// Turns a path into a single file name by replacing the slashes, so "/dev/pts/3" becomes
// "_dev_pts_3".
std::string flat(const std::string& path)
{
    std::string out = path;
    for (char& c : out) {
        if (c == '/') c = '_';
    }
    return out;
}

// Path of a small symlink below the rig's /dev whose target carries the information. For the pty
// "/dev/pts/3" of a serial node, .vboard-pty/_dev_pts_3 points to "/dev/ttyACM0".
std::string marker(const char* dir, const std::string& name)
{
    return g_root + "/dev/" + dir + "/" + flat(name);
}

// Carries out a waiting detach at once and cancels its timer; does nothing when none is waiting.
// The entry is erased along with the source, so the handler is not detached a second time.
void detach_now(const std::string& devnode)
{
    auto it = g_pending_detach.find(devnode);
    if (it == g_pending_detach.end()) return;
    g_source_destroy(it->second);
    g_source_unref(it->second);
    g_pending_detach.erase(it);
    umockdev_testbed_detach_ioctl(g_tb, devnode.c_str(), nullptr);
}

// Runs on the rig's main loop when a client has written to a serial node. The bytes are added to
// the board's record under g_mu, and waiting tests are woken through g_cv.
gboolean serial_readable(gint fd, GIOCondition, gpointer data)
{
    NodeCtx* n = static_cast<NodeCtx*>(data);
    uint8_t buffer[512];
    std::lock_guard<std::mutex> lock(g_mu);
    ssize_t k = read(fd, buffer, sizeof buffer);
    // The master is non-blocking, so an empty or failed read is normal here; the watch stays in
    // place. Anything beyond 512 bytes triggers the callback again.
    if (k <= 0) return G_SOURCE_CONTINUE;
    // The board is looked up by its id each time, so bytes for a board that is no longer known are
    // dropped.
    if (Board* b = find_board(n->board_id)) b->serial_output.insert(b->serial_output.end(), buffer, buffer + k);
    g_cv.notify_all();
    return G_SOURCE_CONTINUE;
}

// Creates the device node of one interface: a number, a pty pair that carries the data, links in
// the rig's /dev, default line settings and the ioctl handlers. Returns null when no pty can be
// opened, and callers then leave out the node's sysfs entry.
NodeCtx* make_node(Board& b, Role role)
{
    bool tty = role == Role::serial;
    NodeCtx* n = new NodeCtx;
    n->board_id = b.id;
    // Ties the node to this plug of the board. The board's counter moves on with every plug and
    // unplug, so a node from before can be recognised.
    n->generation = b.generation;
    n->role = role;
    n->minor = lowest_free(tty ? g_acm_minors : g_hidraw_minors);
    n->name = strf(tty ? "ttyACM%d" : "hidraw%d", n->minor);
    n->devnode = "/dev/" + n->name;
    // The name may have been in use moments ago with its old handler still attached. That one has
    // to go before new handlers are attached, or its timer would later detach the new ones.
    detach_now(n->devnode);

    int master = -1, slave = -1;
    char pty_name[256];
    if (openpty(&master, &slave, pty_name, nullptr, nullptr) < 0) {
        delete n;
        return nullptr;
    }
    // With no slave open a pty master polls as hung up for ever, which
    // would spin the serial reader; the rig keeps one open for ttys.  A HID
    // node's reads take their markers through it.
    n->slave_fd = slave;
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    // Only a HID node reads through the kept slave, and such a read must not block when there is
    // nothing to fetch.
    if (!tty) fcntl(slave, F_SETFL, fcntl(slave, F_GETFL) | O_NONBLOCK);
    struct termios raw;
    if (tcgetattr(master, &raw) == 0) {
        // A pty starts as a terminal that echoes, edits lines and translates newlines; raw mode
        // passes report bytes through unchanged.
        cfmakeraw(&raw);
        tcsetattr(master, TCSANOW, &raw);
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    fcntl(master, F_SETFD, FD_CLOEXEC);  // not for the programs the rig starts
    n->master_fd = master;
    n->pty = pty_name;
    // Opening the node inside the rig's tree leads to the pty through this link.
    symlink(pty_name, (g_root + n->devnode).c_str());
    if (tty) {
        symlink(n->devnode.c_str(), marker(".vboard-pty", n->pty).c_str());
    } else {
        // umockdev's isatty() reports a node as a terminal only for major 4.
        symlink(strf("%d:%d", kHidrawMajor, n->minor).c_str(), marker(".ptymap", n->pty).c_str());
    }
    if (b.config.noaccess) {
        // Mode 0 does not keep root from opening a file on Linux, so the refusal is also recorded
        // in a marker under the node's name.
        symlink(n->devnode.c_str(), marker(".vboard-denied", n->name).c_str());
        chmod(pty_name, 0);
    }
    // Cooked-mode defaults of a freshly opened ttyACM: 9600 8N1.
    n->termios.iflag = ICRNL | IXON;
    n->termios.oflag = OPOST | ONLCR;
    n->termios.cflag = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
    n->termios.lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    const uint8_t cc[19] = {3, 28, 127, 21, 4, 0, 1, 0, 17, 19, 26, 0, 18, 15, 23, 22, 0, 0, 0};
    for (int i = 0; i < 19; ++i) n->termios.cc[i] = cc[i];
    // The numeric speed has to match the B9600 in cflag above, since the same rate is kept in two
    // forms.
    n->termios.ispeed = n->termios.ospeed = 9600;
    n->modem_bits = TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_DSR | TIOCM_CD;
    attach_handlers(n);
    if (tty) {
        // Only serial nodes get a reader on the main loop; no watch is made for HID nodes.
        n->watch = g_unix_fd_source_new(master, G_IO_IN);
        // A file descriptor source calls its callback with the descriptor and condition, not with
        // the plain GSourceFunc signature, so the pointer is cast to the type that GLib's setter
        // takes.
        g_source_set_callback(n->watch, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(serial_readable)), n,
                              nullptr);
        g_source_attach(n->watch, rig_context());
    }
    b.nodes.push_back(n);
    return n;
}

// One USB function to build. The descriptor stays empty for serial and disk roles.
struct Interface {
    Role role;
    std::vector<uint8_t> descriptor;  // HID interfaces
};

std::string hex4(int v)
{
    return strf("%04x", v);
}

// Builds the board's sysfs branch from the USB device downwards, interface by interface, and
// creates a node for each serial or HID one. Every path is appended to b.paths with the parent
// before its children; unplug() relies on that order. The first hidraw and the first tty become
// the board's main nodes.
void build(Board& b, int vid, int pid, int bcd, const std::string& product, const std::vector<Interface>& ifaces)
{
    int devnum = ++g_devnum;
    // Numbers run from 2 to 127 and then start again at 2, because 1 belongs to the hub.
    if (g_devnum >= 127) g_devnum = 1;
    std::string serial = strf("%08d", 1000 + b.id);
    bool cdc = false;
    int count = 0;
    for (const Interface& i : ifaces) {
        // A serial port takes two interfaces, control and data, while the others take one. Serial
        // plus keyboard therefore gives 3, with the keyboard as interface 2.
        count += i.role == Role::serial ? 2 : 1;
        cdc = cdc || i.role == Role::serial;
    }
    // The kernel writes these ids without leading zeros: 0x16C0, 0x0478 and 0x0102 give
    // "16c0/478/102".
    std::string product_prop = strf("%x/%x/%x", vid, pid, bcd);
    std::string name = strf("1-%d", b.port);
    std::string usb = add_dev("usb", name, g_hub,
                              {"idVendor",
                               hex4(vid),
                               "idProduct",
                               hex4(pid),
                               "bcdDevice",
                               hex4(bcd),
                               "busnum",
                               "1",
                               "devnum",
                               strf("%d", devnum),
                               "dev",
                               strf("189:%d", devnum - 1),
                               "manufacturer",
                               "Zintra",
                               "product",
                               product,
                               "serial",
                               serial,
                               "speed",
                               "12",
                               "version",
                               " 2.00",
                               "bDeviceClass",
                               cdc ? "02" : "00",
                               "bDeviceSubClass",
                               "00",
                               "bDeviceProtocol",
                               "00",
                               "bNumConfigurations",
                               "1",
                               "bNumInterfaces",
                               strf("%2d", count),
                               "bConfigurationValue",
                               "1",
                               "bMaxPacketSize0",
                               "64",
                               "bmAttributes",
                               "c0",
                               "bMaxPower",
                               "100mA",
                               "maxchild",
                               "0",
                               "devpath",
                               strf("%d", b.port),
                               "removable",
                               "removable",
                               "authorized",
                               "1"},
                              {"DEVTYPE", "usb_device", "DRIVER", "usb", "PRODUCT", product_prop, "TYPE",
                               cdc ? "2/0/0" : "0/0/0", "BUSNUM", "001", "DEVNUM", strf("%03d", devnum), "MAJOR", "189",
                               "MINOR", strf("%d", devnum - 1), "DEVNAME", strf("/dev/bus/usb/001/%03d", devnum)});
    b.paths.push_back(usb);
    b.syspath = usb;
    // Emptied first, so that a board without such an interface does not keep the name from its
    // previous plug.
    b.hidraw.clear();
    b.tty.clear();
    int number = 0;
    for (const Interface& i : ifaces) {
        if (i.role == Role::serial) {
            // The control interface comes first and is the parent of the tty device; the data
            // interface is its sibling with the next number.
            std::string comm = add_dev(
                "usb", strf("%s:1.%d", name.c_str(), number), usb,
                {"bInterfaceClass", "02", "bInterfaceSubClass", "02", "bInterfaceProtocol", "01", "bInterfaceNumber",
                 strf("%02x", number), "bAlternateSetting", " 0", "bNumEndpoints", "01", "authorized", "1"},
                {"DEVTYPE", "usb_interface", "DRIVER", "cdc_acm", "PRODUCT", product_prop, "TYPE", "2/0/0", "INTERFACE",
                 "2/2/1", "MODALIAS",
                 strf("usb:v%04Xp%04Xd%04Xdc02dsc00dp00ic02isc02ip01in%02X", vid, pid, bcd, number)});
            b.paths.push_back(comm);
            std::string data = add_dev(
                "usb", strf("%s:1.%d", name.c_str(), number + 1), usb,
                {"bInterfaceClass", "0a", "bInterfaceSubClass", "00", "bInterfaceProtocol", "00", "bInterfaceNumber",
                 strf("%02x", number + 1), "bAlternateSetting", " 0", "bNumEndpoints", "02", "authorized", "1"},
                {"DEVTYPE", "usb_interface", "DRIVER", "cdc_acm", "PRODUCT", product_prop, "TYPE", "2/0/0", "INTERFACE",
                 "10/0/0", "MODALIAS",
                 strf("usb:v%04Xp%04Xd%04Xdc02dsc00dp00ic0Aisc00ip00in%02X", vid, pid, bcd, number + 1)});
            b.paths.push_back(data);
            NodeCtx* n = make_node(b, Role::serial);
            if (n) {
                n->vid = static_cast<uint16_t>(vid);
                n->pid = static_cast<uint16_t>(pid);
                std::string tty =
                    add_dev("tty", "tty/" + n->name, comm, {"dev", strf("%d:%d", kAcmMajor, n->minor)},
                            {"MAJOR", strf("%d", kAcmMajor), "MINOR", strf("%d", n->minor), "DEVNAME", n->devnode});
                umockdev_testbed_set_attribute_link(g_tb, tty.c_str(), "device",
                                                    ("../../../" + strf("%s:1.%d", name.c_str(), number)).c_str());
                b.paths.push_back(tty);
                // The first port wins if there are several.
                if (b.tty.empty()) b.tty = n->devnode;
            }
            number += 2;
            continue;
        }
        if (i.role == Role::disk) {
            // usb-storage: interface -> hostH -> targetH:0:0 -> H:0:0:0 -> block/sdX
            std::string intf = add_dev(
                "usb", strf("%s:1.%d", name.c_str(), number), usb,
                {"bInterfaceClass", "08", "bInterfaceSubClass", "06", "bInterfaceProtocol", "50", "bInterfaceNumber",
                 strf("%02x", number), "bAlternateSetting", " 0", "bNumEndpoints", "02", "authorized", "1"},
                {"DEVTYPE", "usb_interface", "DRIVER", "usb-storage", "PRODUCT", product_prop, "TYPE", "0/0/0",
                 "INTERFACE", "8/6/80", "MODALIAS",
                 strf("usb:v%04Xp%04Xd%04Xdc00dsc00dp00ic08isc06ip50in%02X", vid, pid, bcd, number)});
            b.paths.push_back(intf);
            // Host numbers only count up while the rig runs, so a disk that comes back gets a new
            // host although its letter is used again.
            int h = g_scsi_host++;
            std::string host = add_dev("scsi", strf("host%d", h), intf, {}, {"DEVTYPE", "scsi_host"});
            b.paths.push_back(host);
            std::string target = add_dev("scsi", strf("target%d:0:0", h), host, {}, {"DEVTYPE", "scsi_target"});
            b.paths.push_back(target);
            std::string lun = add_dev("scsi", strf("%d:0:0:0", h), target,
                                      {"vendor", "Zintra  ", "model", "Board Disk      ", "type", "0"},
                                      {"DEVTYPE", "scsi_device", "DRIVER", "sd"});
            b.paths.push_back(lun);
            int letter = lowest_free(g_disks);
            // Kept on the board so that unplug() can free the letter and remove the leftover link.
            b.disk_letter = letter;
            std::string sd = strf("sd%c", 'a' + letter);
            // Each disk owns 16 minors under major 8, one for the disk and 15 for partitions: sda
            // is 8:0 and sdb is 8:16.
            std::string block =
                add_dev("block", "block/" + sd, lun,
                        {"dev", strf("8:%d", letter * 16), "size", "2048", "removable", "1", "ro", "0"},
                        {"DEVTYPE", "disk", "MAJOR", "8", "MINOR", strf("%d", letter * 16), "DEVNAME", "/dev/" + sd,
                         "ID_BUS", "usb", "ID_VENDOR_ID", hex4(vid), "ID_MODEL_ID", hex4(pid)});
            b.paths.push_back(block);
            number += 1;
            continue;
        }
        bool keyboard = i.role == Role::keyboard;
        std::string intf =
            add_dev("usb", strf("%s:1.%d", name.c_str(), number), usb,
                    {"bInterfaceClass", "03", "bInterfaceSubClass", keyboard ? "01" : "00", "bInterfaceProtocol",
                     keyboard ? "01" : "00", "bInterfaceNumber", strf("%02x", number), "bAlternateSetting", " 0",
                     "bNumEndpoints", "02", "authorized", "1"},
                    {"DEVTYPE", "usb_interface", "DRIVER", "usbhid", "PRODUCT", product_prop, "TYPE", "0/0/0",
                     "INTERFACE", keyboard ? "3/1/1" : "3/0/0", "MODALIAS",
                     strf("usb:v%04Xp%04Xd%04Xdc00dsc00dp00ic03isc%02Xip%02Xin%02X", vid, pid, bcd, keyboard ? 1 : 0,
                          keyboard ? 1 : 0, number)});
        b.paths.push_back(intf);
        std::string hid_name = strf("Zintra %s", product.c_str());
        std::string phys = strf("usb-0000:00:14.0-%d/input%d", b.port, number);
        // The name holds bus, vendor, product and a running number in upper-case hex, such as
        // 0003:16C0:0478.0001. Software parses it, so the width and case matter.
        std::string hid = add_dev(
            "hid", strf("0003:%04X:%04X.%04X", vid, pid, ++g_hid_seq), intf, {"country", "00"},
            {"DRIVER", keyboard ? "hid-generic" : "hid-generic", "HID_ID", strf("0003:%08X:%08X", vid, pid), "HID_NAME",
             hid_name, "HID_PHYS", phys, "HID_UNIQ", serial, "MODALIAS", strf("hid:b0003g0001v%08Xp%08X", vid, pid)});
        // Set with the binary call and an explicit length, since descriptors may contain zero
        // bytes.
        umockdev_testbed_set_attribute_binary(g_tb, hid.c_str(), "report_descriptor",
                                              const_cast<guint8*>(i.descriptor.data()),
                                              static_cast<gint>(i.descriptor.size()));
        b.paths.push_back(hid);
        NodeCtx* n = make_node(b, i.role);
        if (n) {
            // The node keeps its own copy of the descriptor and names, so it does not depend on
            // the local interface list.
            n->descriptor = i.descriptor;
            n->vid = static_cast<uint16_t>(vid);
            n->pid = static_cast<uint16_t>(pid);
            n->hid_name = hid_name;
            n->hid_phys = phys;
            n->hid_uniq = serial;
            std::string raw =
                add_dev("hidraw", "hidraw/" + n->name, hid, {"dev", strf("%d:%d", kHidrawMajor, n->minor)},
                        {"MAJOR", strf("%d", kHidrawMajor), "MINOR", strf("%d", n->minor), "DEVNAME", n->devnode});
            // Only the last part of the hid path is needed: the link climbs from hidraw/hidrawK to
            // the directory that holds the hid device.
            umockdev_testbed_set_attribute_link(g_tb, raw.c_str(), "device",
                                                ("../../../" + hid.substr(hid.rfind('/') + 1)).c_str());
            b.paths.push_back(raw);
            // Interfaces are added with the board's own first, so an extra keyboard never becomes
            // the board's main node.
            if (b.hidraw.empty()) b.hidraw = n->devnode;
        }
        number += 1;
    }
}

}  // namespace

// Prepares an empty rig: the marker directories, then the PCI host controller and the root hub. It
// needs g_root and g_tb to be set, and must run before the first plug().
void tree_start()
{
    for (const char* dir : {"/dev", "/dev/.vboard-pty", "/dev/.vboard-denied", "/dev/.ptymap"})
        mkdir((g_root + dir).c_str(), 0755);
    std::string pci =
        add_dev("pci", "pci0000:00/0000:00:14.0", "", {"vendor", "0x8086", "device", "0xa12f", "class", "0x0c0330"},
                {"DRIVER", "xhci_hcd", "PCI_CLASS", "C0330", "PCI_ID", "8086:A12F", "PCI_SLOT_NAME", "0000:00:14.0"});
    g_hub = add_dev("usb", "usb1", pci, {"idVendor",     "1d6b",
                                         "idProduct",    "0002",
                                         "bcdDevice",    "0601",
                                         "busnum",       "1",
                                         "devnum",       "1",
                                         "dev",          "189:0",
                                         "manufacturer", "Linux xhci-hcd",
                                         "product",      "xHCI Host Controller",
                                         "speed",        "480",
                                         "maxchild",     "15",
                                         "bDeviceClass", "09",
                                         "version",      " 2.00",
                                         "devpath",      "0",
                                         "authorized",   "1"},
                    {"DEVTYPE", "usb_device", "DRIVER", "usb", "PRODUCT", "1d6b/2/601", "TYPE", "9/0/1", "BUSNUM",
                     "001", "DEVNUM", "001", "MAJOR", "189", "MINOR", "0", "DEVNAME", "/dev/bus/usb/001/001"});
    // Restarting the counters makes names repeatable: the first board after each start is device 2
    // and its first hid device ends in .0001.
    g_devnum = 1;
    g_hid_seq = 0;
}

// Ends the waiting detaches while the testbed still exists and forgets all numbers in use. Boards
// should be unplugged before this, because their nodes would put new entries into the map.
void tree_stop()
{
    std::vector<std::string> pending;
    // The names are copied first because detach_now() erases from the map, which would invalidate
    // the loop's iterator.
    for (auto& entry : g_pending_detach) pending.push_back(entry.first);
    for (const std::string& devnode : pending) detach_now(devnode);
    g_hidraw_minors.clear();
    g_acm_minors.clear();
    g_disks.clear();
    g_scsi_host = 0;
    g_hub.clear();
}

// Puts the board on the bus in the given mode: picks the ids, release and interfaces from the
// config, then lets build() create the devices. The mode decides the identity only for real
// boards; keyboards, other HID devices and other serial ports look the same in either mode.
void plug(Board& b, Mode mode)
{
    const BoardConfig& s = b.config;
    std::vector<Interface> ifaces;
    int vid = ZINTRA_VENDOR_ID, pid = 0, bcd = 0;
    std::string product;
    // Raised before build(), so that the nodes created there carry the new value.
    b.generation++;
    b.mode = mode;
    // Unlike mode, this is left alone by unplug(), so it still tells what the board was when it
    // was last on the bus.
    b.resume = mode;
    b.enumerations++;
    b.accepted_now = 0;
    if (s.kind == Kind::keyboard) {
        vid = s.vid, pid = s.pid, bcd = s.release, product = "USB Keyboard";
        ifaces.push_back({Role::keyboard, keyboard_descriptor()});
    } else if (s.kind == Kind::other_hid) {
        vid = s.vid, pid = s.pid, bcd = s.release, product = "HID Device";
        ifaces.push_back({Role::generic_hid, generic_descriptor(s.other_usage_page, s.other_usage)});
    } else if (s.kind == Kind::other_tty) {
        vid = s.vid, pid = s.pid, bcd = s.release, product = "Serial Port";
        ifaces.push_back({Role::serial, {}});
    } else if (mode == Mode::bootloader) {
        const ModelRow& m = *b.model;
        pid = BOOTLOADER_PRODUCT_ID;
        bcd = version_to_bcd(b.version);
        product = "Bootloader";
        // Length of the output report without its number. A block of 1024 with the long header
        // gives 1088; one of 128 with the short header gives 130.
        int report_bytes = m.block_size + (m.long_header ? 64 : 2);
        // A value from the config wins, and a negative one means not set. Otherwise usage 0x1B
        // gets 0x2D and the other models 0x01.
        int value_usage = s.value_usage >= 0 ? s.value_usage : (m.usage == 0x1B ? 0x2D : 0x01);
        ifaces.push_back(
            {Role::bootloader, bootloader_descriptor(s.usage_page >= 0 ? s.usage_page : BOOTLOADER_USAGE_PAGE,
                                                     s.collection_usage >= 0 ? s.collection_usage : m.usage,
                                                     value_usage, s.value_caps, report_bytes)});
        // Both periods start with each plug, so a replugged bootloader is busy or stalls anew.
        b.busy_until = now_ms() + s.busy_ms;
        b.stall_until = now_ms() + s.stall_ms;
    } else {
        pid = s.run_pid;
        bcd = 0x0100;
        if (s.run == RunAs::serial) {
            product = "USB Serial";
            ifaces.push_back({Role::serial, {}});
        } else if (s.run == RunAs::hid) {
            product = "Running HID";
            ifaces.push_back({Role::running_hid, running_descriptor(RUNNING_HID_USAGE_PAGE)});
        }
    }
    // Added after the board's own interface, which keeps the lower interface number and stays the
    // main node.
    if (s.keyboard && s.kind == Kind::zintra) ifaces.push_back({Role::keyboard, keyboard_descriptor()});
    if (s.disk && s.kind == Kind::zintra && mode == Mode::running && s.run == RunAs::hid)
        ifaces.push_back({Role::disk, {}});
    // Such a board runs without showing up on USB. It counts as plugged and gets an event, but no
    // device is built and its paths stay empty.
    if (s.kind == Kind::zintra && mode == Mode::running && s.run == RunAs::none) {
        add_event(b, "plug running (not visible to the host)");
        return;
    }
    build(b, vid, pid, bcd, product, ifaces);
    add_event(b, strf("plug %s %04x:%04x bcd %04x %s%s%s", mode_name(mode), vid, pid, bcd, b.syspath.c_str(),
                      b.hidraw.empty() ? "" : (" " + b.hidraw).c_str(), b.tty.empty() ? "" : (" " + b.tty).c_str()));
}

namespace {

// Takes a node out of service: its links go, its pty is closed and its number is free at once, so
// a replug can have the same name. Only the ioctl handler stays a little longer.
void node_retire(NodeCtx* n)
{
    // A second call would free a number that may already belong to another node.
    if (n->gone) return;
    n->gone = true;
    unlink((g_root + n->devnode).c_str());
    // Serial and HID nodes have different markers, so some of these do not exist; the failing
    // unlink() is simply ignored.
    unlink(marker(".vboard-pty", n->pty).c_str());
    unlink(marker(".ptymap", n->pty).c_str());
    unlink(marker(".vboard-denied", n->name).c_str());
    // The watch has to go before the master is closed, or the main loop would go on polling a
    // closed descriptor.
    if (n->watch) {
        g_source_destroy(n->watch);
        g_source_unref(n->watch);
        n->watch = nullptr;
    }
    if (n->slave_fd >= 0) {
        close(n->slave_fd);
        n->slave_fd = -1;
    }
    if (n->master_fd >= 0) {
        close(n->master_fd);  // open clients see POLLHUP, like an unplugged hidraw/ttyACM
        n->master_fd = -1;
    }
    (n->role == Role::serial ? g_acm_minors : g_hidraw_minors).erase(n->minor);
    // A client that looked the node up just before it vanished may still
    // connect to its socket; keep the handler listening for a moment.
    std::string devnode = n->devnode;
    // 300 ms is the extra time; a new node of the same name ends it early through detach_now().
    GSource* source = g_timeout_source_new(300);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            std::string* node = static_cast<std::string*>(data);
            // The callback runs on the rig's main loop, so it takes the lock before it touches the
            // map. If the entry is gone the detach has been done already, and after the rig has
            // stopped g_tb is null.
            std::lock_guard<std::mutex> lock(g_mu);
            auto it = g_pending_detach.find(*node);
            if (it != g_pending_detach.end() && g_tb) {
                g_source_unref(it->second);
                g_pending_detach.erase(it);
                umockdev_testbed_detach_ioctl(g_tb, node->c_str(), nullptr);
            }
            return G_SOURCE_REMOVE;
        },
        new std::string(devnode), [](gpointer data) { delete static_cast<std::string*>(data); });
    g_source_attach(source, rig_context());
    // The context took its own reference on attaching; the one from the source's creation now
    // belongs to the map.
    g_pending_detach[devnode] = source;
}

}  // namespace

// Reverses plug(): nodes first, so that clients see the hang-up, then the sysfs devices. The
// reason ends up in the event log. Calling it for an absent board finds nothing to remove and logs
// nothing.
void unplug(Board& b, const std::string& why)
{
    for (NodeCtx* n : b.nodes) node_retire(n);
    b.nodes.clear();
    // Walks backwards so that children go before their parents: for a HID board hidraw, hid,
    // interface, then the USB device.
    for (auto it = b.paths.rbegin(); it != b.paths.rend(); ++it) {
        // Sent while the device is still in the tree, because umockdev takes the event's
        // properties from there.
        umockdev_testbed_uevent(g_tb, it->c_str(), "remove");
        umockdev_testbed_remove_device(g_tb, it->c_str());
    }
    b.paths.clear();
    if (b.disk_letter >= 0) {
        // umockdev leaves the disk's /sys/block link behind, and would fail
        // to make it again when the disk comes back.
        std::string link = g_root + strf("/sys/block/sd%c", 'a' + b.disk_letter);
        unlink(link.c_str());
        g_disks.erase(b.disk_letter);
    }
    b.disk_letter = -1;
    b.syspath.clear();
    b.hidraw.clear();
    b.tty.clear();
    // Has to come before the mode is overwritten on the next line.
    if (b.mode != Mode::absent) add_event(b, "unplug " + why);
    b.mode = Mode::absent;
    // Raised here as well as in plug(), so nodes of this plug are out of date as soon as the board
    // is gone.
    b.generation++;
}

}  // namespace vboard
