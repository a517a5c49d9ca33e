// Device-change seam: a udev monitor on hidraw nodes, and a periodic look
// at the hidraw class directory for the events udev lost.
#include "platform/device_change.h"

#include "platform/linux/sysfs_usb.h"
#include "platform/linux/udev_util.h"

#include <errno.h>
#include <libudev.h>
#include <time.h>

#include <cstring>
#include <new>
#include <string>

struct plat_devwatch {
    udev* context = nullptr;
    udev_monitor* monitor = nullptr;
    long long check_interval_ms = 10000;
    long long checked_at_ms = 0;  // CLOCK_MONOTONIC
    bool links_known = false;
    std::string links;  // the class directory at the last check
};

namespace {

long long monotonic_ms()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Devices came or went since the last check, told by an event or not.
bool links_changed(plat_devwatch* watch)
{
    std::string now;
    bool known = sysfs_class_links("hidraw", &now);
    bool changed = known != watch->links_known || now != watch->links;
    watch->links_known = known;
    watch->links = now;
    watch->checked_at_ms = monotonic_ms();
    return changed;
}

}  // namespace

plat_devwatch* plat_devwatch_open()
{
    plat_devwatch* watch = new (std::nothrow) plat_devwatch;
    if (!watch) return nullptr;
    watch->context = udev_new();
    if (watch->context) watch->monitor = udev_monitor_new_from_netlink(watch->context, "udev");
    if (!watch->monitor || udev_monitor_filter_add_match_subsystem_devtype(watch->monitor, "hidraw", nullptr) < 0 ||
        udev_monitor_enable_receiving(watch->monitor) < 0) {
        plat_devwatch_close(watch);
        return nullptr;
    }
    if (!udevd_running()) watch->check_interval_ms = 1000;
    links_changed(watch);  // what is there to begin with
    return watch;
}

void plat_devwatch_close(plat_devwatch* watch)
{
    if (!watch) return;
    if (watch->monitor) udev_monitor_unref(watch->monitor);
    if (watch->context) udev_unref(watch->context);
    delete watch;
}

intptr_t plat_devwatch_handle(plat_devwatch* watch)
{
    return watch ? udev_monitor_get_fd(watch->monitor) : -1;
}

int plat_devwatch_take(plat_devwatch* watch)
{
    if (!watch) return 0;
    int changed = 0;
    // The monitor's socket is non-blocking: receive returns nullptr once drained.
    for (;;) {
        errno = 0;
        udev_device* device = udev_monitor_receive_device(watch->monitor);
        if (!device) break;
        // The filter runs in the kernel where it can; check again here.
        const char* action = udev_device_get_action(device);
        const char* subsystem = udev_device_get_subsystem(device);
        if (action && subsystem && std::strcmp(subsystem, "hidraw") == 0 &&
            (std::strcmp(action, "add") == 0 || std::strcmp(action, "remove") == 0))
            changed = 1;
        udev_device_unref(device);
    }
    // The socket's queue overflowed: the events lost may have been changes.
    if (errno == ENOBUFS) changed = 1;
    if (plat_devwatch_due_ms(watch) == 0 && links_changed(watch)) changed = 1;
    return changed;
}

int plat_devwatch_due_ms(plat_devwatch* watch)
{
    if (!watch) return -1;
    long long left = watch->checked_at_ms + watch->check_interval_ms - monotonic_ms();
    return left > 0 ? static_cast<int>(left) : 0;
}
