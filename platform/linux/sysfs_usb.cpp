#include "platform/linux/sysfs_usb.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

bool sysfs_read_file(const std::string& path, std::string* out)
{
    out->clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[4096];
    ssize_t n;
    for (;;) {
        n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) out->append(buffer, static_cast<size_t>(n));
        // A file of sysfs (or a regular file) that gives less than was
        // asked for has given all it holds.
        if (n < static_cast<ssize_t>(sizeof buffer)) break;
    }
    close(fd);
    return n >= 0;
}

namespace {

// A small sysfs file (an attribute, a uevent), without its final line feed.
bool read_small_file(const std::string& path, std::string* out)
{
    if (!sysfs_read_file(path, out)) return false;
    if (!out->empty() && out->back() == '\n') out->pop_back();
    return true;
}

bool hex_value(const std::string& text, uint16_t* out)
{
    if (text.empty()) return false;
    char* end = nullptr;
    unsigned long value = std::strtoul(text.c_str(), &end, 16);
    if (end == text.c_str() || value > 0xFFFF) return false;
    *out = static_cast<uint16_t>(value);
    return true;
}

// The value of KEY= in a uevent file's text.
std::string uevent_value(const std::string& uevent, const char* key)
{
    const size_t key_length = std::strlen(key);
    size_t start = 0;
    while (start < uevent.size()) {
        size_t end = uevent.find('\n', start);
        if (end == std::string::npos) end = uevent.size();
        if (end - start > key_length && uevent.compare(start, key_length, key) == 0 &&
            uevent[start + key_length] == '=')
            return uevent.substr(start + key_length + 1, end - start - key_length - 1);
        start = end + 1;
    }
    return "";
}

bool all_digits(const std::string& text, size_t from, size_t to)
{
    if (from >= to) return false;
    for (size_t i = from; i < to; i++) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
}

// A root hub: "usb" and its bus number.
bool is_root_hub_name(const std::string& name)
{
    return name.size() > 3 && name.compare(0, 3, "usb") == 0 && all_digits(name, 3, name.size());
}

// A USB device below a root hub: the bus number, "-", and the ports on the
// way separated by points ("1-7", "3-1.4.2").  Interfaces ("1-7:1.0") and
// everything else have other names.
bool is_usb_device_name(const std::string& name)
{
    size_t dash = name.find('-');
    if (dash == std::string::npos || !all_digits(name, 0, dash)) return false;
    size_t start = dash + 1;
    for (;;) {
        size_t point = name.find('.', start);
        size_t end = point == std::string::npos ? name.size() : point;
        if (!all_digits(name, start, end)) return false;
        if (point == std::string::npos) return true;
        start = point + 1;
    }
}

std::string last_component(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Fills the USB part of `device` from the nearest USB device above it.
void read_usb_device(const std::string& device_path, SysfsClassDevice* device)
{
    for (const std::string& directory : sysfs_usb_ancestors(device_path)) {
        std::string vendor, product;
        if (!read_small_file(directory + "/idVendor", &vendor)) continue;
        if (!read_small_file(directory + "/idProduct", &product)) return;
        uint16_t v = 0, p = 0, r = 0;
        if (!hex_value(vendor, &v) || !hex_value(product, &p)) return;
        std::string release, serial;
        if (!read_small_file(directory + "/bcdDevice", &release) || !hex_value(release, &r)) r = 0;
        if (read_small_file(directory + "/serial", &serial)) device->serial_number = serial;
        device->usb = true;
        device->vendor_id = v;
        device->product_id = p;
        device->release = r;
        device->location = last_component(directory);
        return;
    }
}

}  // namespace

std::string sysfs_join(const std::string& directory, const std::string& target)
{
    std::vector<std::string> parts;
    std::string whole = target.empty() || target[0] != '/' ? directory + "/" + target : target;
    size_t start = 0;
    while (start <= whole.size()) {
        size_t end = whole.find('/', start);
        if (end == std::string::npos) end = whole.size();
        std::string part = whole.substr(start, end - start);
        if (part == "..") {
            if (parts.empty()) return "";
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string joined;
    for (const std::string& part : parts) joined += "/" + part;
    return joined.empty() ? "/" : joined;
}

std::vector<std::string> sysfs_usb_ancestors(const std::string& device_path)
{
    std::vector<std::string> ancestors;
    // The directories on the way down, each with its name.
    size_t slash = device_path.find('/', 1);
    bool below_root_hub = false;
    while (slash != std::string::npos) {
        const std::string directory = device_path.substr(0, slash);
        const std::string name = last_component(directory);
        if (is_root_hub_name(name)) below_root_hub = true;
        if (below_root_hub && (is_root_hub_name(name) || is_usb_device_name(name)))
            ancestors.insert(ancestors.begin(), directory);
        slash = device_path.find('/', slash + 1);
    }
    return ancestors;
}

namespace {

// The target of a link in a class directory; false when it is none.
bool link_target(const std::string& class_directory, const std::string& name, std::string* out)
{
    char target[PATH_MAX];
    const std::string link = class_directory + "/" + name;
    ssize_t n = readlink(link.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return false;
    out->assign(target, static_cast<size_t>(n));
    return true;
}

// Calls `each` with the name of every entry of the class directory; false
// when the directory cannot be read (`missing_is_empty`: one that is not
// there is a class without devices) or `each` answers false.
template <typename Each>
bool for_each_entry(const std::string& class_directory, bool missing_is_empty, Each each)
{
    DIR* dir = opendir(class_directory.c_str());
    if (!dir) return missing_is_empty && errno == ENOENT;
    bool ok = true;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        if (!each(std::string(entry->d_name))) {
            ok = false;
            break;
        }
    }
    closedir(dir);
    return ok;
}

// One entry of the class directory; false when it is no device with a node
// (or, with usb_only, none below a USB device).
bool read_class_device(const std::string& class_directory, const std::string& name, bool usb_only,
                       SysfsClassDevice* out)
{
    std::string target;
    if (!link_target(class_directory, name, &target)) return false;
    const std::string device_path = sysfs_join(class_directory, target);
    if (device_path.empty()) return false;
    if (usb_only && sysfs_usb_ancestors(device_path).empty()) return false;
    std::string uevent;
    if (!read_small_file(device_path + "/uevent", &uevent)) return false;
    const std::string devname = uevent_value(uevent, "DEVNAME");
    if (devname.empty()) return false;
    SysfsClassDevice device;
    device.node = devname[0] == '/' ? devname : "/dev/" + devname;
    device.name = name;
    read_usb_device(device_path, &device);
    if (usb_only && !device.usb) return false;
    *out = device;
    return true;
}

}  // namespace

bool sysfs_class_devices(const char* class_name, bool usb_only, std::vector<SysfsClassDevice>* out)
{
    out->clear();
    const std::string class_directory = std::string("/sys/class/") + class_name;
    return for_each_entry(class_directory, true, [&](const std::string& name) {
        SysfsClassDevice device;
        if (read_class_device(class_directory, name, usb_only, &device)) out->push_back(device);
        return true;
    });
}

bool sysfs_class_links(const char* class_name, std::string* out)
{
    out->clear();
    const std::string class_directory = std::string("/sys/class/") + class_name;
    std::vector<std::string> items;
    bool ok = for_each_entry(class_directory, false, [&](const std::string& name) {
        std::string target;
        if (!link_target(class_directory, name, &target)) return false;
        items.push_back(name + " " + target);
        return true;
    });
    if (!ok) return false;
    std::sort(items.begin(), items.end());
    for (const std::string& item : items) *out += item + "\n";
    return true;
}

std::string sysfs_class_link(const char* class_name, const std::string& name)
{
    std::string target;
    return link_target(std::string("/sys/class/") + class_name, name, &target) ? target : "";
}
