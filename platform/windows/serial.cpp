// Serial seam on Windows: the devices of the "Ports" setup class, their
// hardware IDs and "PortName" values, and the port configuration through
// GetCommConfig / SetCommConfig.
#include "platform/serial.h"
#include "platform/text.h"
#include "platform/windows/win_device_tree.h"
#include "platform/windows/win_error.h"
#include "platform/windows/win_serial.h"

#include <windows.h>
#include <setupapi.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

struct plat_serial {
    HANDLE handle;
};

struct plat_serial_config {
    std::vector<unsigned char> bytes;  // a COMMCONFIG with the provider's data behind it
    DWORD size = 0;                    // what GetCommConfig filled, handed back to SetCommConfig
};

namespace {

// REG_MULTI_SZ: zero-terminated strings ended by an empty one.  A value cut
// off by the buffer may lack the final zeros; `size` bounds the walk.
std::vector<std::string> split_multi_string(const char* data, size_t size)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < size && data[i] != '\0') {
        size_t end = i;
        while (end < size && data[end] != '\0') end++;
        out.emplace_back(data + i, end - i);
        i = end + 1;
    }
    return out;
}

bool belongs_to_usb(const std::vector<std::string>& hardware_ids)
{
    for (const std::string& id : hardware_ids) {
        if (starts_with_nocase(id, "USB\\")) return true;
    }
    return false;
}

bool read_port_name(HDEVINFO set, SP_DEVINFO_DATA* info, std::string* name)
{
    HKEY key = SetupDiOpenDevRegKey(set, info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
    if (key == INVALID_HANDLE_VALUE) return false;
    char value[1024];
    DWORD type = 0;
    DWORD size = sizeof(value) - 1;
    LONG result = RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS || type != REG_SZ) return false;
    value[size < sizeof(value) ? size : sizeof(value) - 1] = '\0';
    *name = value;
    return true;
}

}  // namespace

bool win_com_port_path(const std::string& name, std::string* path)
{
    if (name.compare(0, 3, "COM") != 0) return false;
    // Like "COM%d": blanks and a sign before the digits pass, anything after
    // them is ignored; the path is made from the number alone, so that no
    // name can lead it anywhere but to a COM device.
    const char* digits = name.c_str() + 3;
    char* end = nullptr;
    long number = std::strtol(digits, &end, 10);
    if (end == digits || number < 1 || number > 999) return false;
    *path = "\\\\.\\COM" + std::to_string(number);
    return true;
}

int plat_serial_list(std::vector<plat_serial_port>* out)
{
    out->clear();
    GUID ports_class;
    DWORD count = 0;
    if (!SetupDiClassGuidsFromNameA("Ports", &ports_class, 1, &count) || count < 1) return PLAT_ERROR;
    HDEVINFO set = SetupDiGetClassDevsA(&ports_class, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return PLAT_ERROR;
    for (DWORD index = 0;; index++) {
        SP_DEVINFO_DATA info;
        info.cbSize = sizeof(info);
        if (!SetupDiEnumDeviceInfo(set, index, &info)) break;
        char ids[1024];
        DWORD type = 0;
        DWORD size = 0;
        if (!SetupDiGetDeviceRegistryPropertyA(set, &info, SPDRP_HARDWAREID, &type, reinterpret_cast<BYTE*>(ids),
                                               sizeof(ids), &size) ||
            type != REG_MULTI_SZ)
            continue;
        plat_serial_port port;
        port.hardware_ids = split_multi_string(ids, size < sizeof(ids) ? size : sizeof(ids));
        if (!belongs_to_usb(port.hardware_ids) || !read_port_name(set, &info, &port.name) ||
            !win_com_port_path(port.name, &port.path))
            continue;
        port.location = win_usb_location(win_system_device_tree, info.DevInst);
        out->push_back(port);
    }
    SetupDiDestroyDeviceInfoList(set);
    return PLAT_OK;
}

int win_serial_open_failure(unsigned long error)
{
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_BUSY ? PLAT_BUSY
                                                                                                   : PLAT_ERROR;
}

plat_serial* plat_serial_open(const std::string& path, int* status)
{
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        if (status) *status = win_serial_open_failure(GetLastError());
        return nullptr;
    }
    if (status) *status = PLAT_OK;
    return new plat_serial{handle};
}

void plat_serial_close(plat_serial* port)
{
    if (!port) return;
    CloseHandle(port->handle);
    delete port;
}

plat_serial_config* plat_serial_get_config(plat_serial* port)
{
    if (!port) return nullptr;
    // A provider may keep data of its own behind the COMMCONFIG; a call with
    // too small a buffer reports the size of the whole record.
    auto* config = new plat_serial_config;
    DWORD size = sizeof(COMMCONFIG);
    for (int attempt = 0; attempt < 2; attempt++) {
        config->bytes.assign(size < sizeof(COMMCONFIG) ? sizeof(COMMCONFIG) : size, 0);
        reinterpret_cast<COMMCONFIG*>(config->bytes.data())->dwSize = sizeof(COMMCONFIG);
        DWORD room = (DWORD)config->bytes.size();
        size = room;
        if (GetCommConfig(port->handle, reinterpret_cast<COMMCONFIG*>(config->bytes.data()), &size) && size <= room) {
            config->size = size;
            return config;
        }
        if (size <= room) break;  // failed for another reason than room
    }
    delete config;
    return nullptr;
}

void plat_serial_config_free(plat_serial_config* config)
{
    delete config;
}

namespace {

DWORD copy_size(const plat_serial_config* config)
{
    return config->size ? config->size : (DWORD)config->bytes.size();
}

}  // namespace

int plat_serial_apply_baud(plat_serial* port, const plat_serial_config* config, int baud)
{
    if (!port || !config || baud <= 0 || config->bytes.size() < sizeof(COMMCONFIG)) return PLAT_ERROR;
    std::vector<unsigned char> copy = config->bytes;
    reinterpret_cast<COMMCONFIG*>(copy.data())->dcb.BaudRate = (DWORD)baud;
    if (!SetCommConfig(port->handle, reinterpret_cast<COMMCONFIG*>(copy.data()), copy_size(config))) return PLAT_ERROR;
    return PLAT_OK;
}

int plat_serial_restore(plat_serial* port, const plat_serial_config* config)
{
    if (!port || !config || config->bytes.size() < sizeof(COMMCONFIG)) return PLAT_ERROR;
    std::vector<unsigned char> copy = config->bytes;  // SetCommConfig takes a writable record
    if (!SetCommConfig(port->handle, reinterpret_cast<COMMCONFIG*>(copy.data()), copy_size(config))) return PLAT_ERROR;
    return PLAT_OK;
}

unsigned long win_serial_config_baud(const plat_serial_config* config)
{
    if (!config || config->bytes.size() < sizeof(COMMCONFIG)) return 0;
    return reinterpret_cast<const COMMCONFIG*>(config->bytes.data())->dcb.BaudRate;
}

bool win_serial_config_same(const plat_serial_config* a, const plat_serial_config* b)
{
    return a && b && a->size == b->size && a->bytes == b->bytes;
}
