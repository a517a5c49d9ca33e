// Disk seam: before a board restarts, its mounted partitions are unmounted
// through udisks2 on the system bus.  Without udisks2 (or without a system
// bus) there is nobody to ask, and nothing is done.  The D-Bus library is
// loaded only once the board has a disk: without it nobody can be asked, and
// the caller is told why.
#include "platform/disk.h"

#include "platform/linux/dbus_library.h"
#include "platform/linux/udev_util.h"
#include "platform/process.h"

#include <libudev.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const char* const UDISKS_NAME = "org.freedesktop.UDisks2";
const char* const FILESYSTEM_INTERFACE = "org.freedesktop.UDisks2.Filesystem";
constexpr int UNMOUNT_ATTEMPTS = 4;
constexpr int RETRY_PAUSE_MS = 350;

// Kernel names of the block devices (disks and partitions) of the USB device.
std::vector<std::string> block_devices_of(uint16_t vendor_id, uint16_t product_id)
{
    std::vector<std::string> names;
    udev* context = udev_new();
    if (!context) return names;
    udev_enumerate* enumerate = udev_enumerate_new(context);
    if (enumerate && udev_enumerate_add_match_subsystem(enumerate, "block") >= 0 &&
        udev_enumerate_scan_devices(enumerate) >= 0) {
        udev_list_entry* item;
        udev_list_entry_foreach(item, udev_enumerate_get_list_entry(enumerate))
        {
            udev_device* device = udev_device_new_from_syspath(context, udev_list_entry_get_name(item));
            if (!device) continue;
            uint16_t v = 0, p = 0, r = 0;
            if (udev_usb_ids(device, &v, &p, &r) && v == vendor_id && p == product_id)
                names.push_back(udev_device_get_sysname(device));
            udev_device_unref(device);
        }
    }
    udev_enumerate_unref(enumerate);
    udev_unref(context);
    return names;
}

// udisks2 names a block device's object after its kernel name, with every
// character other than a letter or digit written as "_" and two hex digits.
std::string object_path_for(const std::string& name)
{
    std::string path = "/org/freedesktop/UDisks2/block_devices/";
    for (unsigned char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            path += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "_%02x", c);
            path += escaped;
        }
    }
    return path;
}

// True when the object has a filesystem that is mounted somewhere.
bool is_mounted(const DbusCalls& d, DBusConnection* bus, const std::string& object)
{
    DBusMessage* call =
        d.message_new_method_call(UDISKS_NAME, object.c_str(), "org.freedesktop.DBus.Properties", "Get");
    if (!call) return false;
    const char* interface = FILESYSTEM_INTERFACE;
    const char* property = "MountPoints";
    d.message_append_args(call, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property, DBUS_TYPE_INVALID);
    DBusError error;
    d.error_init(&error);
    DBusMessage* reply = d.connection_send_with_reply_and_block(bus, call, DBUS_TIMEOUT_USE_DEFAULT, &error);
    d.message_unref(call);
    if (!reply) {  // no such object, or not a filesystem
        d.error_free(&error);
        return false;
    }
    bool mounted = false;
    DBusMessageIter top, variant, points;
    if (d.message_iter_init(reply, &top) && d.message_iter_get_arg_type(&top) == DBUS_TYPE_VARIANT) {
        d.message_iter_recurse(&top, &variant);
        if (d.message_iter_get_arg_type(&variant) == DBUS_TYPE_ARRAY) {
            d.message_iter_recurse(&variant, &points);
            mounted = d.message_iter_get_arg_type(&points) == DBUS_TYPE_ARRAY;
        }
    }
    d.message_unref(reply);
    return mounted;
}

bool unmount(const DbusCalls& d, DBusConnection* bus, const std::string& object)
{
    DBusMessage* call = d.message_new_method_call(UDISKS_NAME, object.c_str(), FILESYSTEM_INTERFACE, "Unmount");
    if (!call) return false;
    DBusMessageIter args, options;
    d.message_iter_init_append(call, &args);
    d.message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &options);
    d.message_iter_close_container(&args, &options);
    DBusError error;
    d.error_init(&error);
    DBusMessage* reply = d.connection_send_with_reply_and_block(bus, call, DBUS_TIMEOUT_USE_DEFAULT, &error);
    d.message_unref(call);
    d.error_free(&error);
    if (!reply) return false;
    d.message_unref(reply);
    return true;
}

// The system bus, at the address the environment names now: libdbus's own
// DBUS_BUS_SYSTEM lookup reads the environment once per process.
DBusConnection* open_system_bus(const DbusCalls& d, DBusError* error)
{
    const char* address = getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (!address || !*address) address = "unix:path=/var/run/dbus/system_bus_socket";
    DBusConnection* bus = d.connection_open_private(address, error);
    if (!bus) return nullptr;
    if (!d.bus_register(bus, error)) {
        d.connection_close(bus);
        d.connection_unref(bus);
        return nullptr;
    }
    return bus;
}

}  // namespace

int plat_disk_release(uint16_t vendor_id, uint16_t product_id, plat_disk_attempt_hook before_attempt,
                      std::string* refusal)
{
    if (refusal) refusal->clear();
    std::vector<std::string> names = block_devices_of(vendor_id, product_id);
    if (names.empty()) return 0;

    std::string why;
    const DbusCalls* calls = dbus_calls(&why);
    if (!calls) {
        if (refusal) *refusal = why;
        return PLAT_ERROR;
    }
    const DbusCalls& d = *calls;
    DBusError error;
    d.error_init(&error);
    DBusConnection* bus = open_system_bus(d, &error);
    if (!bus) {
        d.error_free(&error);
        return 0;
    }
    d.connection_set_exit_on_disconnect(bus, FALSE);
    int released = 0, failed = 0;
    if (d.bus_name_has_owner(bus, UDISKS_NAME, &error)) {
        for (const std::string& name : names) {
            std::string object = object_path_for(name);
            if (!is_mounted(d, bus, object)) continue;
            if (before_attempt) before_attempt();
            bool done = false;
            for (int attempt = 0; attempt < UNMOUNT_ATTEMPTS && !done; ++attempt) {
                done = unmount(d, bus, object);
                if (!done && attempt + 1 < UNMOUNT_ATTEMPTS) plat_sleep_ms(RETRY_PAUSE_MS);
            }
            if (done)
                ++released;
            else
                ++failed;
        }
    }
    d.error_free(&error);
    d.connection_close(bus);
    d.connection_unref(bus);
    if (failed) return PLAT_ERROR;
    return released ? 1 : 0;
}
