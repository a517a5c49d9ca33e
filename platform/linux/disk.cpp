// Disk seam: before a board restarts, its mounted partitions are unmounted
// through udisks2 on the system bus.  Without udisks2 (or without a system
// bus) there is nobody to ask, and nothing is done.
#include "platform/disk.h"

#include "platform/linux/udev_util.h"
#include "platform/process.h"

#include <dbus/dbus.h>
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
bool is_mounted(DBusConnection* bus, const std::string& object)
{
    DBusMessage* call = dbus_message_new_method_call(UDISKS_NAME, object.c_str(), "org.freedesktop.DBus.Properties", "Get");
    if (!call) return false;
    const char* interface = FILESYSTEM_INTERFACE;
    const char* property = "MountPoints";
    dbus_message_append_args(call, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property, DBUS_TYPE_INVALID);
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, call, DBUS_TIMEOUT_USE_DEFAULT, &error);
    dbus_message_unref(call);
    if (!reply) {  // no such object, or not a filesystem
        dbus_error_free(&error);
        return false;
    }
    bool mounted = false;
    DBusMessageIter top, variant, points;
    if (dbus_message_iter_init(reply, &top) && dbus_message_iter_get_arg_type(&top) == DBUS_TYPE_VARIANT) {
        dbus_message_iter_recurse(&top, &variant);
        if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_ARRAY) {
            dbus_message_iter_recurse(&variant, &points);
            mounted = dbus_message_iter_get_arg_type(&points) == DBUS_TYPE_ARRAY;
        }
    }
    dbus_message_unref(reply);
    return mounted;
}

bool unmount(DBusConnection* bus, const std::string& object)
{
    DBusMessage* call = dbus_message_new_method_call(UDISKS_NAME, object.c_str(), FILESYSTEM_INTERFACE, "Unmount");
    if (!call) return false;
    DBusMessageIter args, options;
    dbus_message_iter_init_append(call, &args);
    dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &options);
    dbus_message_iter_close_container(&args, &options);
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, call, DBUS_TIMEOUT_USE_DEFAULT, &error);
    dbus_message_unref(call);
    dbus_error_free(&error);
    if (!reply) return false;
    dbus_message_unref(reply);
    return true;
}

// The system bus, at the address the environment names now: libdbus's own
// DBUS_BUS_SYSTEM lookup reads the environment once per process.
DBusConnection* open_system_bus(DBusError* error)
{
    const char* address = getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (!address || !*address) address = "unix:path=/var/run/dbus/system_bus_socket";
    DBusConnection* bus = dbus_connection_open_private(address, error);
    if (!bus) return nullptr;
    if (!dbus_bus_register(bus, error)) {
        dbus_connection_close(bus);
        dbus_connection_unref(bus);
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

    DBusError error;
    dbus_error_init(&error);
    DBusConnection* bus = open_system_bus(&error);
    if (!bus) {
        dbus_error_free(&error);
        return 0;
    }
    dbus_connection_set_exit_on_disconnect(bus, FALSE);
    int released = 0, failed = 0;
    if (dbus_bus_name_has_owner(bus, UDISKS_NAME, &error)) {
        for (const std::string& name : names) {
            std::string object = object_path_for(name);
            if (!is_mounted(bus, object)) continue;
            if (before_attempt) before_attempt();
            bool done = false;
            for (int attempt = 0; attempt < UNMOUNT_ATTEMPTS && !done; ++attempt) {
                done = unmount(bus, object);
                if (!done && attempt + 1 < UNMOUNT_ATTEMPTS) plat_sleep_ms(RETRY_PAUSE_MS);
            }
            if (done) ++released;
            else ++failed;
        }
    }
    dbus_error_free(&error);
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
    if (failed) return PLAT_ERROR;
    return released ? 1 : 0;
}
