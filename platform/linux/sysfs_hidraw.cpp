#include "platform/linux/sysfs_hidraw.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

const char CLASS_DIRECTORY[] = "/sys/class/hidraw";
const char DEVICES_DIRECTORY[] = "/sys/devices";

// A sysfs attribute's text without its line feed; false when unreadable.
bool read_attribute(const std::string& file, std::string* out)
{
    out->clear();
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) out->append(buffer, static_cast<size_t>(n));
    close(fd);
    if (n < 0) return false;
    while (!out->empty() && (out->back() == '\n' || out->back() == ' ')) out->pop_back();
    return true;
}

// The value of KEY in a uevent file's KEY=VALUE lines; empty when absent.
std::string uevent_value(const std::string& uevent, const char* key)
{
    const std::string prefix = std::string(key) + "=";
    size_t at = 0;
    while (at < uevent.size()) {
        size_t end = uevent.find('\n', at);
        if (end == std::string::npos) end = uevent.size();
        if (uevent.compare(at, prefix.size(), prefix) == 0)
            return uevent.substr(at + prefix.size(), end - at - prefix.size());
        at = end + 1;
    }
    return "";
}

bool hex_attribute(const std::string& folder, const char* name, uint16_t* out)
{
    std::string text;
    if (!read_attribute(folder + "/" + name, &text) || text.empty()) return false;
    char* end = nullptr;
    unsigned long value = std::strtoul(text.c_str(), &end, 16);
    if (end == text.c_str() || value > 0xFFFF) return false;
    *out = static_cast<uint16_t>(value);
    return true;
}

// `base` (a folder) joined with a relative link target, its ".." resolved
// in the text: sysfs's links point to real folders, never through others.
std::string joined(std::string base, const std::string& target)
{
    size_t at = 0;
    while (at < target.size()) {
        size_t end = target.find('/', at);
        if (end == std::string::npos) end = target.size();
        const std::string part = target.substr(at, end - at);
        if (part == "..") {
            size_t slash = base.rfind('/');
            base.erase(slash == std::string::npos ? 0 : slash);
        } else if (!part.empty() && part != ".") {
            base += "/" + part;
        }
        at = end + 1;
    }
    return base;
}

// The folder of the usb_device that the device at `folder` hangs below,
// looked for upwards; empty when there is none (I2C, Bluetooth, virtual).
std::string usb_device_above(std::string folder)
{
    for (;;) {
        size_t slash = folder.rfind('/');
        if (slash == std::string::npos) return "";
        folder.erase(slash);
        if (folder.size() <= sizeof DEVICES_DIRECTORY - 1) return "";
        std::string uevent;
        if (read_attribute(folder + "/uevent", &uevent) && uevent_value(uevent, "DEVTYPE") == "usb_device")
            return folder;
    }
}

// The entry of one hidraw device; false when it has no node.
bool read_device(const std::string& name, plat_hid_entry* entry)
{
    const std::string link = std::string(CLASS_DIRECTORY) + "/" + name;
    std::string uevent;
    if (!read_attribute(link + "/uevent", &uevent)) return false;
    std::string node = uevent_value(uevent, "DEVNAME");
    if (node.empty()) return false;
    entry->path = node[0] == '/' ? node : "/dev/" + node;

    char target[PATH_MAX];
    ssize_t n = readlink(link.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return true;  // a node, but no place in the tree
    const std::string target_text(target, static_cast<size_t>(n));
    const std::string device = target_text[0] == '/' ? target_text : joined(CLASS_DIRECTORY, target_text);
    const std::string usb = usb_device_above(device);
    if (usb.empty()) return true;
    uint16_t vendor = 0, product = 0, release = 0;
    if (hex_attribute(usb, "idVendor", &vendor) && hex_attribute(usb, "idProduct", &product)) {
        if (!hex_attribute(usb, "bcdDevice", &release)) release = 0;
        entry->ids_known = true;
        entry->vendor_id = vendor;
        entry->product_id = product;
        entry->release = release;
    }
    entry->location = usb.substr(usb.rfind('/') + 1);
    read_attribute(usb + "/serial", &entry->serial_number);
    return true;
}

}  // namespace

int sysfs_hidraw_devices(std::vector<plat_hid_entry>* out)
{
    out->clear();
    DIR* dir = opendir(CLASS_DIRECTORY);
    if (!dir) return errno == ENOENT ? PLAT_OK : PLAT_ERROR;
    while (dirent* item = readdir(dir)) {
        if (item->d_name[0] == '.') continue;
        plat_hid_entry entry;
        if (read_device(item->d_name, &entry)) out->push_back(entry);
    }
    closedir(dir);
    return PLAT_OK;
}
