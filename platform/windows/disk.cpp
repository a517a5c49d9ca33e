// Disk seam on Windows: the safe-removal request of the configuration
// manager, sent to the USB device above a board's disk.
#include "platform/disk.h"
#include "platform/windows/win_device_tree.h"

#include <windows.h>
#include <setupapi.h>

#include <vector>

namespace {

// GUID_DEVINTERFACE_DISK, spelled out so that no INITGUID games are needed.
const GUID disk_interface_class = {0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

void pause_ms(int milliseconds)
{
    Sleep(static_cast<DWORD>(milliseconds));
}

}  // namespace

int plat_disk_release(uint16_t vendor_id, uint16_t product_id, plat_disk_attempt_hook before_attempt,
                      std::string* refusal)
{
    if (refusal) refusal->clear();
    HDEVINFO set = SetupDiGetClassDevsA(&disk_interface_class, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return 0;  // no disks to be seen, so none of this device either
    std::vector<DEVINST> disks;
    for (DWORD index = 0;; index++) {
        SP_DEVINFO_DATA info;
        info.cbSize = sizeof(info);
        if (!SetupDiEnumDeviceInfo(set, index, &info)) break;
        disks.push_back(info.DevInst);
    }
    int result =
        win_release_disks(win_system_device_tree, disks, vendor_id, product_id, before_attempt, pause_ms, refusal);
    SetupDiDestroyDeviceInfoList(set);
    return result;
}
