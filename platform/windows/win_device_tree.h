// The configuration manager's device tree as the Windows backend reads it
// (backend-internal): instance IDs, parents, the properties the backend
// needs and the safe-removal request.  The backend walks it through this
// table of calls, so that the walks can be tried on device trees as Windows
// builds them without the devices (win_system_device_tree is the system's).
#pragma once

#include <windows.h>
#include <cfgmgr32.h>

#include <cstdint>
#include <string>
#include <vector>

struct win_device_tree {
    // The node's device instance ID ("USB\VID_16C0&PID_0478\00001001");
    // false when it cannot be read.
    bool (*instance_id)(DEVINST node, std::string* id);
    // False at the root, or when the parent cannot be had.
    bool (*parent)(DEVINST node, DEVINST* parent);
    // The strings of a registry property (CM_DRP_LOCATION_PATHS,
    // CM_DRP_LOCATION_INFORMATION, CM_DRP_COMPATIBLEIDS), a multi-string
    // split into its parts; empty when the node has none.
    std::vector<std::string> (*property)(DEVINST node, ULONG property);
    // CM_Request_Device_EjectA with a veto buffer: CR_SUCCESS, or the
    // failure with `veto_type` (PNP_VETO_TYPE) and `veto_name` (the device
    // or program that refused) filled when the system vetoed it.
    CONFIGRET (*eject)(DEVINST node, int* veto_type, std::string* veto_name);
};

extern const win_device_tree win_system_device_tree;

// Where the USB device above `node` is plugged in: the location of the node
// whose parent is a USB hub (a root hub, or a hub by its compatible ID
// USB\Class_09), from `node` itself up.  That is the device whatever its
// interfaces: a HID interface's node is "HID\...", its parent the device of
// a single-interface board or, on a composite board, the interface node
// "USB\...&MI_00", whose parent is the device.  A board in bootloader mode
// and the same board running its program thus give the same location.  The
// location is the first of the node's location paths
// ("PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)"), else its location
// information ("Port_#0002.Hub_#0001"); empty when no hub is found above
// `node` (Wine's HID devices hang from no USB bus) or the device names no
// location.
std::string win_usb_location(const win_device_tree& tree, DEVINST node);

// Whether `id` is a USB hub's instance ID or the node's compatible IDs name
// the hub class.
bool win_is_usb_hub(const win_device_tree& tree, DEVINST node);

// The text for a PNP_VETO_TYPE value ("a program has a file open on it"),
// for the user who must close it.
std::string win_veto_reason(int veto_type);

// The safe removal of every disk of the USB device vendor_id:product_id, as
// plat_disk_release promises, over `tree` from each of the `disks` nodes up.
// `reason` (when given) gets the veto of the last attempt that was refused,
// as "<reason>: <name>"; empty when no attempt was vetoed.
int win_release_disks(const win_device_tree& tree, const std::vector<DEVINST>& disks, uint16_t vendor_id,
                      uint16_t product_id, void (*before_attempt)(void), void (*pause_ms)(int), std::string* reason);
