// The hidraw list of the HID seam.  The Loader asks for it four times a
// second while no board is attached; reading sysfs for every device and its
// USB parent (sysfs_usb.h) costs more than that poll is worth, so the
// list of the last enumeration is handed out again until a udev monitor
// reports a hidraw event; without a monitor it is enumerated on every call.  Events can be lost (a netlink socket that
// overflows drops them), so every 10 s the hidraw class directory is compared with what it was at the last enumeration,
// and a difference means enumerating again. The directory holds one link per hidraw device to its sysfs path, and a
// device plugged again gets another path (the hid device's name carries a
// sequence number), so the links change exactly when the list's devices do;
// the identities of a sysfs device do not change while it exists.  Reading
// the links costs a small part of an enumeration with its parent lookups.
// Where udevd does not run, the monitor hears nothing (it listens to udevd,
// whose events come once a node is set up); the links are then compared
// every second.
//
// The monitor is read on a thread of its own rather than at each call: the
// calls stop while a board is attached or an operation runs, and a socket
// nobody reads fills up (the kernel then drops events; umockdev's sender
// aborts the process that plugs the virtual devices).  The same thread tells
// the program (plat_hid_notify_changes), so that a board is looked for when
// it arrives rather than at the next poll.
#include "platform/hid.h"

#include "platform/linux/sysfs_usb.h"
#include "platform/linux/udev_util.h"

#include <errno.h>
#include <libudev.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace {

constexpr long long CHECK_INTERVAL_NS = 10LL * 1000 * 1000 * 1000;
constexpr long long CHECK_INTERVAL_WITHOUT_UDEVD_NS = 1000LL * 1000 * 1000;

// Shared with the watcher thread.  It sets `changed` before it takes an event
// off the socket, so a caller that finds the socket empty and then reads
// `changed` cannot miss an event sent before its call.
std::atomic<bool> changed{false};
std::atomic<bool> watching{false};  // false once the watcher has given up

// Held while the callback runs, so that unregistering it waits for a call
// under way and none follows.
std::mutex callback_lock;
plat_hid_change_callback change_callback = nullptr;

void tell_program()
{
    std::lock_guard<std::mutex> guard(callback_lock);
    if (change_callback) change_callback();
}

struct HidListCache {
    bool monitor_tried = false;
    long long check_interval_ns = CHECK_INTERVAL_NS;
    int monitor_fd = -1;          // for the caller's look at the queue only
    bool valid = false;           // `entries` is the result of a scan
    long long checked_at_ns = 0;  // CLOCK_MONOTONIC
    bool links_known = false;     // `links` was read before that scan
    std::string links;
    std::vector<plat_hid_entry> entries;
};

HidListCache cache;

long long monotonic_ns()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// The watcher owns the monitor and its udev context (libudev objects are
// not shared between threads).  It runs for the rest of the process.
void watch(udev* context, udev_monitor* monitor)
{
    int fd = udev_monitor_get_fd(monitor);
    int idle_errors = 0;
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (p.revents & POLLNVAL)) break;
        changed.store(true);
        bool received = false, lost = false;
        for (;;) {
            errno = 0;
            udev_device* device = udev_monitor_receive_device(monitor);
            if (!device) {
                if (errno == EINTR) continue;
                // ENOBUFS: the queue overflowed; `changed` already covers it.
                lost = errno != EAGAIN && errno != EWOULDBLOCK;
                break;
            }
            received = true;
            udev_device_unref(device);
        }
        if (received) tell_program();
        // An error or hang-up that reading does not clear would spin here.
        bool failing = lost || (p.revents & (POLLERR | POLLHUP)) != 0;
        idle_errors = (received || !failing) ? 0 : idle_errors + 1;
        if (idle_errors > 100) break;
    }
    watching.store(false);
    udev_monitor_unref(monitor);
    udev_unref(context);
}

// The monitor must be listening before the first scan: an event between the
// two then shows as a change at the next call instead of being lost.
void start_watcher()
{
    cache.monitor_tried = true;
    if (!udevd_running()) cache.check_interval_ns = CHECK_INTERVAL_WITHOUT_UDEVD_NS;
    udev* context = udev_new();
    if (!context) return;
    udev_monitor* monitor = udev_monitor_new_from_netlink(context, "udev");
    if (!monitor || udev_monitor_filter_add_match_subsystem_devtype(monitor, "hidraw", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor) < 0) {
        if (monitor) udev_monitor_unref(monitor);
        udev_unref(context);
        return;
    }
    cache.monitor_fd = udev_monitor_get_fd(monitor);
    watching.store(true);
    try {
        std::thread(watch, context, monitor).detach();
    } catch (const std::system_error&) {
        watching.store(false);
        cache.monitor_fd = -1;
        udev_monitor_unref(monitor);
        udev_unref(context);
    }
}

// Something happened since the last scan, or may have.
bool change_reported()
{
    if (!watching.load()) return true;
    // An event still in the queue, not yet seen by the watcher.
    pollfd p = {cache.monitor_fd, POLLIN, 0};
    bool queued = poll(&p, 1, 0) != 0;
    return changed.exchange(false) || queued;
}

// Devices came or went without an event.
bool links_changed()
{
    std::string now;
    return !cache.links_known || !sysfs_class_links("hidraw", &now) || now != cache.links;
}

// The hidraw devices with nodes, from sysfs itself (sysfs_usb.h): a udev
// enumeration with parent lookups tells the same for many times the cost.
int scan(std::vector<plat_hid_entry>* out)
{
    out->clear();
    std::vector<SysfsClassDevice> devices;
    if (!sysfs_class_devices("hidraw", false, &devices)) return PLAT_ERROR;
    for (const SysfsClassDevice& device : devices) {
        plat_hid_entry entry;
        entry.path = device.node;
        if (device.usb) {
            entry.ids_known = true;
            entry.vendor_id = device.vendor_id;
            entry.product_id = device.product_id;
            entry.release = device.release;
            entry.location = device.location;
            entry.serial_number = device.serial_number;
        }
        out->push_back(entry);
    }
    std::stable_sort(out->begin(), out->end(),
                     [](const plat_hid_entry& a, const plat_hid_entry& b) { return node_order_less(a.path, b.path); });
    return PLAT_OK;
}

// The monitor, once.
void prepare()
{
    if (!cache.monitor_tried) start_watcher();
}

}  // namespace

void plat_hid_notify_changes(plat_hid_change_callback callback)
{
    {
        std::lock_guard<std::mutex> guard(callback_lock);
        change_callback = callback;
    }
    if (callback) prepare();
}

int plat_hid_list(std::vector<plat_hid_entry>* out)
{
    out->clear();
    prepare();

    bool rescan = change_reported() || !cache.valid;
    long long now = monotonic_ns();
    if (!rescan && now - cache.checked_at_ns >= cache.check_interval_ns) {
        rescan = links_changed();
        cache.checked_at_ns = now;
    }

    if (rescan) {
        cache.valid = false;
        // Read before the scan: a device that comes in between is then a
        // difference at the next check.
        cache.links_known = sysfs_class_links("hidraw", &cache.links);
        if (scan(&cache.entries) != PLAT_OK) return PLAT_ERROR;
        cache.valid = true;
        cache.checked_at_ns = now;
    }
    *out = cache.entries;
    return PLAT_OK;
}

int plat_hid_enumerate(std::vector<plat_hid_entry>* out)
{
    return scan(out);
}
