/*
 * Reads USB identities from udev, sorts device node names by number and finds the udev device
 * behind a node path. The functions share no state. A device from udev_device_for_node can be
 * handed to udev_usb_ids, which climbs to its USB parent and parses the attributes there.
 */
#include "platform/linux/udev_util.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Parses base 16 without needing a prefix: "046d" gives 0x046D. Parsing stops at the first non-hex
// character, and *out is written only on success.
bool hex_attribute(udev_device* device, const char* name, uint16_t* out)
{
    const char* text = udev_device_get_sysattr_value(device, name);
    if (!text) return false;
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 16);
    if (end == text || value > 0xFFFF) return false;
    *out = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

bool udev_usb_ids(udev_device* device, uint16_t* vendor_id, uint16_t* product_id, uint16_t* release)
{
    // libudev ties the parent to `device`, so it must not be unreferenced here.
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device");
    if (!usb) return false;
    uint16_t v = 0, p = 0, r = 0;
    if (!hex_attribute(usb, "idVendor", &v) || !hex_attribute(usb, "idProduct", &p)) return false;
    // The release is optional and reads as 0 when unavailable.
    if (!hex_attribute(usb, "bcdDevice", &r)) r = 0;
    *vendor_id = v;
    *product_id = p;
    *release = r;
    return true;
}

bool node_order_less(const std::string& a, const std::string& b)
{
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        bool da = a[i] >= '0' && a[i] <= '9', db = b[j] >= '0' && b[j] <= '9';
        if (da && db) {
            size_t ei = i, ej = j;
            while (ei < a.size() && a[ei] >= '0' && a[ei] <= '9') ++ei;
            while (ej < b.size() && b[ej] >= '0' && b[ej] <= '9') ++ej;
            // Compare the numbers by value: strip leading zeros, then length, then digits.
            size_t si = i, sj = j;
            while (si + 1 < ei && a[si] == '0') ++si;
            while (sj + 1 < ej && b[sj] == '0') ++sj;
            // Without leading zeros the longer run is the larger number: "2" precedes "10" as 1 <
            // 2. Nothing is converted, so long runs cannot overflow.
            if (ei - si != ej - sj) return ei - si < ej - sj;
            int c = a.compare(si, ei - si, b, sj, ej - sj);
            if (c != 0) return c < 0;
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j]) return a[i] < b[j];
        ++i;
        ++j;
    }
    // One name is used up: "hidraw" sorts before "hidraw1", and equal names give false, as
    // std::sort requires.
    return a.size() - i < b.size() - j;
}

udev_device* udev_device_for_node(udev* context, const char* subsystem, const std::string& node)
{
    std::string resolved = node;
    char buffer[PATH_MAX];
    // Follows symbolic links to the real node; if that fails, the path is used as given.
    if (realpath(node.c_str(), buffer)) resolved = buffer;
    size_t slash = resolved.rfind('/');
    std::string name = slash == std::string::npos ? resolved : resolved.substr(slash + 1);
    // The caller owns the returned reference and must release it with udev_device_unref.
    return udev_device_new_from_subsystem_sysname(context, subsystem, name.c_str());
}

bool udevd_running()
{
    return access("/run/udev/control", F_OK) == 0;  // its control socket
}
