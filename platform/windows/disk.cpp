// Disk seam on Windows: the safe-removal request of the configuration
// manager, sent to the USB device above a board's disk.
#include "platform/disk.h"
#include "platform/text.h"
#include "platform/windows/win_error.h"

#include <windows.h>
#include <setupapi.h>
#include <cfgmgr32.h>

#include <cstdio>

// GUID_DEVINTERFACE_DISK, spelled out so that no INITGUID games are needed.
static const GUID disk_interface_class = {0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

static bool request_eject(DEVINST device)
{
    for (int attempt = 0; attempt < 4; attempt++) {
        if (CM_Request_Device_EjectA(device, nullptr, nullptr, 0, 0) == CR_SUCCESS)
            return true;
        Sleep(350);
    }
    return false;
}

int plat_disk_release(uint16_t vendor_id, uint16_t product_id, plat_disk_attempt_hook before_attempt)
{
    char prefix[64];
    std::snprintf(prefix, sizeof(prefix), "USB\\Vid_%04x&Pid_%04x", vendor_id, product_id);
    HDEVINFO set = SetupDiGetClassDevsA(&disk_interface_class, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return 0;  // no disks to be seen, so none of this device either
    int failures = 0;
    for (DWORD index = 0;; index++) {
        SP_DEVINFO_DATA info;
        info.cbSize = sizeof(info);
        if (!SetupDiEnumDeviceInfo(set, index, &info))
            break;
        // From the disk up through its parents: the USB device that carries
        // the board's identity is somewhere above the disk.
        DEVINST device = info.DevInst;
        for (;;) {
            char id[1024];
            if (CM_Get_Device_ID_ExA(device, id, sizeof(id), 0, nullptr) == CR_SUCCESS &&
                starts_with_nocase(id, prefix)) {
                if (before_attempt)
                    before_attempt();
                Sleep(50);
                if (request_eject(device)) {
                    SetupDiDestroyDeviceInfoList(set);
                    return 1;
                }
                failures++;
            }
            DEVINST parent;
            if (CM_Get_Parent(&parent, device, 0) != CR_SUCCESS)
                break;
            device = parent;
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return failures > 0 ? PLAT_ERROR : 0;
}
