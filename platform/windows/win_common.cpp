#include "platform/windows/win_error.h"

#include <cctype>
#include <cstddef>
#include <vector>

bool win_error_is_gone(DWORD error)
{
    switch (error) {
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_BAD_COMMAND:  // some stacks answer this way while the device is torn down
    case ERROR_FILE_NOT_FOUND:
    case ERROR_OPERATION_ABORTED:  // a pending request ended by the removal
        return true;
    default: return false;
    }
}

bool win_interface_path(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* interface_data, std::string* path,
                        SP_DEVINFO_DATA* device)
{
    DWORD size = 0;
    SetupDiGetDeviceInterfaceDetailA(set, interface_data, nullptr, 0, &size, nullptr);
    if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) return false;
    std::vector<char> storage(size + 1, 0);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.data());
    // The fixed part of the record, which is not the size of the whole buffer.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (device) device->cbSize = sizeof(SP_DEVINFO_DATA);
    if (!SetupDiGetDeviceInterfaceDetailA(set, interface_data, detail, size, nullptr, device)) return false;
    *path = detail->DevicePath;
    return !path->empty();
}
