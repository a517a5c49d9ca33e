// Walks of the configuration manager's device tree: the USB location of a
// device node, and the safe removal of a board's disk.
#include "platform/windows/win_device_tree.h"
#include "platform/status.h"
#include "platform/text.h"

#include <cfg.h>

#include <cstdio>

namespace {

bool system_instance_id(DEVINST node, std::string* id)
{
    char text[1024];
    if (CM_Get_Device_ID_ExA(node, text, sizeof text, 0, nullptr) != CR_SUCCESS) return false;
    text[sizeof text - 1] = '\0';
    *id = text;
    return true;
}

bool system_parent(DEVINST node, DEVINST* parent)
{
    return CM_Get_Parent(parent, node, 0) == CR_SUCCESS;
}

// A failed read, including a value too long for the buffer, comes back as an empty list, the same
// as a node without the property.
std::vector<std::string> system_property(DEVINST node, ULONG property)
{
    std::vector<std::string> values;
    char text[2048] = {};
    ULONG length = sizeof text - 2;  // a multi-string keeps its two closing NULs
    if (CM_Get_DevNode_Registry_PropertyA(node, property, nullptr, text, &length, 0) != CR_SUCCESS) return values;
    // Each string ends in a NUL and an empty one ends the list: "A\0BC\0\0" gives "A" at 0 and
    // "BC" at 2, then stops at 5. A plain single string comes out as a list of one, since the
    // buffer was zeroed.
    for (size_t at = 0; at < sizeof text && text[at] != '\0';) {
        std::string value(text + at);
        at += value.size() + 1;
        values.push_back(value);
    }
    return values;
}

// The veto type stays PNP_VetoTypeUnknown unless the system sets it, which is how
// win_release_disks tells a veto from another failure.
CONFIGRET system_eject(DEVINST node, int* veto_type, std::string* veto_name)
{
    // With a veto buffer the system tells us why instead of showing its own
    // message box, once per attempt.
    PNP_VETO_TYPE type = PNP_VetoTypeUnknown;
    char name[MAX_PATH] = {};
    CONFIGRET result = CM_Request_Device_EjectA(node, &type, name, MAX_PATH, 0);
    name[MAX_PATH - 1] = '\0';
    *veto_type = static_cast<int>(type);
    *veto_name = name;
    return result;
}

}  // namespace

const win_device_tree win_system_device_tree = {system_instance_id, system_parent, system_property, system_eject};

bool win_is_usb_hub(const win_device_tree& tree, DEVINST node)
{
    std::string id;
    if (!tree.instance_id(node, &id)) return false;
    if (starts_with_nocase(id, "USB\\ROOT_HUB")) return true;
    // Hubs other than root hubs carry their own vendor and product in the instance ID, so only the
    // class prefix in the compatible IDs tells them apart.
    for (const std::string& compatible : tree.property(node, CM_DRP_COMPATIBLEIDS)) {
        if (starts_with_nocase(compatible, "USB\\Class_09")) return true;
    }
    return false;
}

// Tests the parent for a hub, not `node` itself, and climbs until that test succeeds. A HID node
// under "USB\...&MI_00" takes three rounds: the interface is no hub, the device is no hub, the
// device's parent is, and so the device's location is read.
std::string win_usb_location(const win_device_tree& tree, DEVINST node)
{
    // The depth is bounded only against a tree that loops.
    for (int depth = 0; depth < 64; depth++) {
        DEVINST parent;
        if (!tree.parent(node, &parent)) return "";
        if (win_is_usb_hub(tree, parent)) {
            for (ULONG property : {CM_DRP_LOCATION_PATHS, CM_DRP_LOCATION_INFORMATION}) {
                std::vector<std::string> values = tree.property(node, property);
                if (!values.empty() && !values[0].empty()) return values[0];
            }
            // Climbing on would report where the hub is plugged in, not the device.
            return "";
        }
        node = parent;
    }
    return "";
}

std::string win_veto_reason(int veto_type)
{
    switch (veto_type) {
    case PNP_VetoLegacyDevice: return "a legacy device";
    case PNP_VetoPendingClose: return "the disk is still being closed";
    case PNP_VetoWindowsApp: return "a program uses it";
    case PNP_VetoWindowsService: return "a service uses it";
    case PNP_VetoOutstandingOpen: return "a program has a file open on it";
    case PNP_VetoDevice: return "a device refused";
    case PNP_VetoDriver: return "its driver refused";
    case PNP_VetoIllegalDeviceRequest: return "the request is not allowed for it";
    case PNP_VetoInsufficientPower: return "not enough power";
    case PNP_VetoNonDisableable: return "it cannot be stopped";
    case PNP_VetoLegacyDriver: return "a legacy driver";
    case PNP_VetoInsufficientRights: return "not permitted for this user";
    case PNP_VetoAlreadyRemoved: return "it is already removed";
    default: return "refused by the system";
    }
}

// Returns 1 at the first ejection that succeeds, PLAT_ERROR when matching nodes were found but
// refused, and 0 when no node carried the identity.
int win_release_disks(const win_device_tree& tree, const std::vector<DEVINST>& disks, uint16_t vendor_id,
                      uint16_t product_id, void (*before_attempt)(void), void (*pause_ms)(int), std::string* reason)
{
    char prefix[64];
    // Lower-case hex matches the system's "USB\VID_16C0&PID_0478" only because the comparison
    // ignores case.
    std::snprintf(prefix, sizeof(prefix), "USB\\Vid_%04x&Pid_%04x", vendor_id, product_id);
    if (reason) reason->clear();
    int failures = 0;
    for (DEVINST disk : disks) {
        // From the disk up through its parents: the USB device that carries
        // the board's identity is somewhere above the disk.
        DEVINST device = disk;
        for (int depth = 0; depth < 64; depth++) {
            std::string id;
            if (tree.instance_id(device, &id) && starts_with_nocase(id, prefix)) {
                // Called once per matching node, not per attempt. A node that refuses all four
                // attempts costs 50 + 4 * 350 = 1450 ms of pauses.
                if (before_attempt) before_attempt();
                pause_ms(50);
                for (int attempt = 0; attempt < 4; attempt++) {
                    int veto_type = 0;
                    std::string veto_name;
                    if (tree.eject(device, &veto_type, &veto_name) == CR_SUCCESS) return 1;
                    if (reason && veto_type != PNP_VetoTypeUnknown)
                        *reason = win_veto_reason(veto_type) + (veto_name.empty() ? "" : ": " + veto_name);
                    pause_ms(350);
                }
                // The walk goes on after a refusal: an interface node ending in "&MI_00" matches
                // the prefix too, and the device above it then gets four attempts of its own.
                failures++;
            }
            DEVINST parent;
            if (!tree.parent(device, &parent)) break;
            device = parent;
        }
    }
    return failures > 0 ? PLAT_ERROR : 0;
}
