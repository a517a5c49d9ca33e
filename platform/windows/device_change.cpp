// Device-change seam on Windows: a window that is never shown, registered
// for device-interface notifications of the HID class.
//
// Windows delivers WM_DEVICECHANGE by sending it to the window, and a sent
// message reaches the window procedure only while its thread retrieves
// messages.  So the event returned by plat_devwatch_handle is set only from
// inside a message pump, and a caller waits like this:
//
//     HANDLE handles[] = {..., (HANDLE)plat_devwatch_handle(watch)};
//     MsgWaitForMultipleObjects(n, handles, FALSE, timeout, QS_ALLINPUT);
//     if (plat_devwatch_take(watch)) rescan();
//
// MsgWaitForMultipleObjects wakes on the pending message itself; take()
// pumps it through the window procedure, which notes the change.  A caller
// that already runs a message loop on this thread (a GUI) may instead wait
// on the event alone.
#include "platform/device_change.h"
#include "platform/windows/win_devwatch.h"

#include <windows.h>
#include <dbt.h>
#include "platform/windows/win_hid.h"

#include <cstring>

struct plat_devwatch {
    HWND window = nullptr;
    HDEVNOTIFY notification = nullptr;
    HANDLE event = nullptr;
    GUID hid_class;
    bool changed = false;
    void (*callback)() = nullptr;
};

namespace {

const char watch_class_name[] = "Zintra Device Watch Window";

bool is_hid_interface(plat_devwatch* watch, LPARAM lparam)
{
    auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lparam);
    if (!header || header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) return false;
    auto* interface_header = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(header);
    return std::memcmp(&interface_header->dbcc_classguid, &watch->hid_class, sizeof(GUID)) == 0;
}

LRESULT CALLBACK watch_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_DEVICECHANGE) {
        auto* watch = reinterpret_cast<plat_devwatch*>(GetWindowLongPtrA(window, GWLP_USERDATA));
        if (watch && (wparam == DBT_DEVICEARRIVAL || wparam == DBT_DEVICEREMOVECOMPLETE) &&
            is_hid_interface(watch, lparam)) {
            watch->changed = true;
            SetEvent(watch->event);
            if (watch->callback) watch->callback();
        }
        return TRUE;
    }
    return DefWindowProcA(window, message, wparam, lparam);
}

bool register_class(HINSTANCE instance)
{
    WNDCLASSA existing;
    if (GetClassInfoA(instance, watch_class_name, &existing)) return true;  // a second watch in the same process
    WNDCLASSA window_class;
    std::memset(&window_class, 0, sizeof(window_class));
    window_class.lpfnWndProc = watch_window_procedure;
    window_class.hInstance = instance;
    window_class.lpszClassName = watch_class_name;
    return RegisterClassA(&window_class) != 0;
}

}  // namespace

plat_devwatch* plat_devwatch_open()
{
    HINSTANCE instance = GetModuleHandleA(nullptr);
    if (!register_class(instance)) return nullptr;
    auto* watch = new plat_devwatch;
    HidD_GetHidGuid(&watch->hid_class);
    watch->event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // A top-level window that is never shown: interface notifications are
    // addressed to its handle.
    watch->window =
        CreateWindowExA(0, watch_class_name, "device watch", 0, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
    if (!watch->event || !watch->window) {
        plat_devwatch_close(watch);
        return nullptr;
    }
    SetWindowLongPtrA(watch->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(watch));
    DEV_BROADCAST_DEVICEINTERFACE_A filter;
    std::memset(&filter, 0, sizeof(filter));
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = watch->hid_class;
    watch->notification = RegisterDeviceNotificationA(watch->window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    if (!watch->notification) {
        plat_devwatch_close(watch);
        return nullptr;
    }
    return watch;
}

void plat_devwatch_close(plat_devwatch* watch)
{
    if (!watch) return;
    if (watch->notification) UnregisterDeviceNotification(watch->notification);
    if (watch->window) {
        SetWindowLongPtrA(watch->window, GWLP_USERDATA, 0);
        DestroyWindow(watch->window);
    }
    if (watch->event) CloseHandle(watch->event);
    delete watch;
}

void win_devwatch_set_callback(plat_devwatch* watch, void (*callback)())
{
    if (watch) watch->callback = callback;
}

intptr_t plat_devwatch_handle(plat_devwatch* watch)
{
    return watch ? (intptr_t)watch->event : 0;
}

int plat_devwatch_take(plat_devwatch* watch)
{
    if (!watch) return 0;
    // Sent messages are delivered by any PeekMessage; the window filter keeps
    // posted messages of the caller's other windows in their queue.
    MSG message;
    while (PeekMessageA(&message, watch->window, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    int changed = watch->changed ? 1 : 0;
    watch->changed = false;
    ResetEvent(watch->event);
    return changed;
}

int plat_devwatch_due_ms(plat_devwatch*)
{
    return -1;  // every interface notification reaches the window
}
