// HID seam over hidraw (the list is in hid_list.cpp).  Identities come from
// udev; the report descriptor from sysfs (or HIDIOCGRDESC) through the shared
// parser, so that matching above the seam sees the same numbers as on Windows.
#include "platform/hid.h"

#include "platform/hid_descriptor.h"
#include "platform/linux/bounded_write.h"
#include "platform/linux/sysfs_usb.h"
#include "platform/linux/udev_util.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <libudev.h>
#include <linux/hidraw.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <new>

struct plat_hid {
    int fd = -1;
    WriteSlot writes;
    std::string path;
    std::string class_link;  // where /sys/class/hidraw/<node> pointed at the open; empty if unknown
    bool descriptor_known = false;
    bool numbered_reports = false;
};

namespace {

// The device has gone away under an open descriptor.
bool errno_means_gone(int error)
{
    return error == ENODEV || error == ESHUTDOWN || error == ENXIO;
}

// The raw report descriptor: sysfs first (it needs no ioctl support from the
// driver), then the ioctl on the open node.  The hidraw device sits in the
// "hidraw" folder of its hid device, whose attribute the descriptor is; the
// path goes there directly (a udev lookup of the parent would resolve every
// folder of the device's path on the way).
int read_descriptor(plat_hid* dev, std::vector<uint8_t>* out)
{
    out->clear();
    std::string node = dev->path;
    char resolved[PATH_MAX];
    if (realpath(node.c_str(), resolved)) node = resolved;  // a symlink a udev rule made
    const size_t slash = node.rfind('/');
    const std::string file =
        "/sys/class/hidraw/" + node.substr(slash == std::string::npos ? 0 : slash + 1) + "/../../report_descriptor";
    std::string bytes;
    if (sysfs_read_file(file, &bytes) && !bytes.empty()) {
        out->assign(bytes.begin(), bytes.end());
        return PLAT_OK;
    }

    int size = 0;
    if (ioctl(dev->fd, HIDIOCGRDESCSIZE, &size) < 0) return errno_means_gone(errno) ? PLAT_GONE : PLAT_ERROR;
    if (size <= 0 || size > HID_MAX_DESCRIPTOR_SIZE) return PLAT_ERROR;
    hidraw_report_descriptor descriptor;
    std::memset(&descriptor, 0, sizeof descriptor);
    descriptor.size = static_cast<uint32_t>(size);
    if (ioctl(dev->fd, HIDIOCGRDESC, &descriptor) < 0) return errno_means_gone(errno) ? PLAT_GONE : PLAT_ERROR;
    out->assign(descriptor.value, descriptor.value + size);
    return PLAT_OK;
}

int parse_descriptor(plat_hid* dev, hid_descriptor_info* info)
{
    std::vector<uint8_t> bytes;
    int status = read_descriptor(dev, &bytes);
    if (status != PLAT_OK) return status;
    if (hid_descriptor_parse(bytes.data(), bytes.size(), info) != HID_DESC_OK) return PLAT_ERROR;
    dev->descriptor_known = true;
    dev->numbered_reports = info->numbered_reports;
    return PLAT_OK;
}

// The node's entry in the hidraw class directory.  A device plugged again
// gets another target (its hid device's name carries a sequence number).
std::string class_link_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    return sysfs_class_link("hidraw", path.substr(slash == std::string::npos ? 0 : slash + 1));
}

}  // namespace

namespace {

// Every opener locks the node, shared or exclusive, without waiting: the
// lock is what tells two programs of the family that they would both write
// to one board.  A file system without locks (ENOLCK, EINVAL) leaves the
// node unlocked rather than unusable.
plat_hid* open_locked(const std::string& path, int lock, int* status)
{
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (status) *status = (errno == EACCES || errno == EPERM) ? PLAT_NO_ACCESS : PLAT_ERROR;
        return nullptr;
    }
    int locked;
    do locked = flock(fd, lock | LOCK_NB);
    while (locked < 0 && errno == EINTR);
    if (locked < 0 && errno == EWOULDBLOCK) {
        close(fd);
        if (status) *status = PLAT_BUSY;
        return nullptr;
    }
    plat_hid* dev = new (std::nothrow) plat_hid;
    if (!dev) {
        close(fd);
        if (status) *status = PLAT_ERROR;
        return nullptr;
    }
    dev->fd = fd;
    dev->path = path;
    dev->class_link = class_link_of(path);
    if (status) *status = PLAT_OK;
    return dev;
}

}  // namespace

plat_hid* plat_hid_open(const std::string& path, int* status)
{
    return open_locked(path, LOCK_SH, status);
}

plat_hid* plat_hid_open_exclusive(const std::string& path, int* status)
{
    return open_locked(path, LOCK_EX, status);
}

void plat_hid_close(plat_hid* dev)
{
    if (!dev) return;
    bounded_write_close(&dev->writes, dev->fd);
    delete dev;
}

int plat_hid_attributes(plat_hid* dev, uint16_t* vendor_id, uint16_t* product_id, uint16_t* release)
{
    if (!dev) return PLAT_ERROR;
    bool found = false;
    if (udev* context = udev_new()) {
        if (udev_device* node = udev_device_for_node(context, "hidraw", dev->path)) {
            found = udev_usb_ids(node, vendor_id, product_id, release);
            udev_device_unref(node);
        }
        udev_unref(context);
    }
    if (found) return PLAT_OK;
    // Not below a USB device (Bluetooth, I2C): the kernel still knows the ids,
    // but no release number.
    hidraw_devinfo info;
    if (ioctl(dev->fd, HIDIOCGRAWINFO, &info) < 0) return PLAT_ERROR;
    *vendor_id = static_cast<uint16_t>(info.vendor);
    *product_id = static_cast<uint16_t>(info.product);
    *release = 0;
    return PLAT_OK;
}

int plat_hid_capabilities(plat_hid* dev, plat_hid_caps* caps)
{
    if (!dev) return PLAT_ERROR;
    hid_descriptor_info info;
    int status = parse_descriptor(dev, &info);
    if (status != PLAT_OK) return status;
    *caps = info.caps;
    return PLAT_OK;
}

int plat_hid_online(plat_hid* dev)
{
    if (!dev) return PLAT_GONE;
    // An ioctl would wait in the kernel behind a write the board has not
    // taken yet, for up to the USB timeout; the class directory answers at
    // once.  (An unplug also ends that write, so the next call asks the node.)
    if (bounded_write_pending(&dev->writes) && !dev->class_link.empty())
        return class_link_of(dev->path) == dev->class_link ? PLAT_OK : PLAT_GONE;
    hidraw_devinfo info;
    return ioctl(dev->fd, HIDIOCGRAWINFO, &info) < 0 ? PLAT_GONE : PLAT_OK;
}

int plat_hid_write(plat_hid* dev, const uint8_t* report, size_t length, int timeout_ms)
{
    if (!dev || !report || length == 0) return PLAT_ERROR;
    return bounded_write(&dev->writes, dev->fd, report, length, timeout_ms);
}

int plat_hid_write_run(plat_hid* dev, const uint8_t* reports, size_t length, int count, int timeout_ms, bool (*go_on)(),
                       plat_hid_run_failure* failed)
{
    if (failed) *failed = plat_hid_run_failure();
    if (!dev || !reports || length == 0 || count < 0 || !failed) return PLAT_ERROR;
    return bounded_write_run(&dev->writes, dev->fd, reports, length, count, timeout_ms, go_on, &failed->result,
                             &failed->elapsed_ms);
}

int plat_hid_write_start(plat_hid* dev, const uint8_t* report, size_t length)
{
    if (!dev || !report || length == 0) return PLAT_ERROR;
    return bounded_write_start(&dev->writes, dev->fd, report, length);
}

int plat_hid_write_result(plat_hid* dev)
{
    return dev ? bounded_write_result(&dev->writes) : PLAT_ERROR;
}

intptr_t plat_hid_write_wait_handle(plat_hid* dev)
{
    return dev ? bounded_write_done_fd(&dev->writes, dev->fd) : -1;
}

int plat_hid_send_feature(plat_hid* dev, const uint8_t* report, size_t length)
{
    if (!dev || !report || length == 0 || length > 0x3FFF) return PLAT_ERROR;
    std::vector<uint8_t> copy(report, report + length);  // the ioctl may write into its buffer
    if (ioctl(dev->fd, HIDIOCSFEATURE(length), copy.data()) < 0) {
        if (errno_means_gone(errno)) return PLAT_GONE;
        if (errno == EPIPE || errno == EBUSY) return PLAT_BUSY;
        return PLAT_ERROR;
    }
    return PLAT_OK;
}

int plat_hid_read(plat_hid* dev, uint8_t* buffer, size_t capacity)
{
    if (!dev || !buffer || capacity < 2) return PLAT_ERROR;
    if (!dev->descriptor_known) {
        hid_descriptor_info info;
        parse_descriptor(dev, &info);  // unknown stays "unnumbered", the common case
    }
    // hidraw gives the report number only for numbered reports; the seam
    // always puts one first, 0 for unnumbered devices.
    size_t offset = dev->numbered_reports ? 0 : 1;
    for (;;) {
        ssize_t n = read(dev->fd, buffer + offset, capacity - offset);
        if (n > 0) {
            if (offset) buffer[0] = 0;
            return static_cast<int>(n + offset);
        }
        if (n == 0) return PLAT_GONE;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return 0;
        // hidraw answers EIO once the device was disconnected.
        return PLAT_GONE;
    }
}

intptr_t plat_hid_wait_handle(plat_hid* dev)
{
    return dev ? dev->fd : -1;
}
