#include "platform/device_change.h"
#include "platform/hid.h"

#include <windows.h>
#include <dbt.h>
#include "platform/windows/win_hid.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace {

// The backend's window is found by its class among this process's windows
// (other test programs may run at the same time, each with its own); the
// test plays the system and sends the notifications a plugged or unplugged
// device would bring.
BOOL CALLBACK match_own_watch_window(HWND window, LPARAM found)
{
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    char name[64];
    if (process == GetCurrentProcessId() && GetClassNameA(window, name, sizeof(name)) > 0 &&
        std::strcmp(name, "Zintra Device Watch Window") == 0) {
        *reinterpret_cast<HWND*>(found) = window;
        return FALSE;
    }
    return TRUE;
}

HWND watch_window()
{
    HWND found = nullptr;
    EnumWindows(match_own_watch_window, reinterpret_cast<LPARAM>(&found));
    return found;
}

DEV_BROADCAST_DEVICEINTERFACE_A interface_notice(const GUID& interface_class)
{
    DEV_BROADCAST_DEVICEINTERFACE_A notice;
    std::memset(&notice, 0, sizeof(notice));
    notice.dbcc_size = sizeof(notice);
    notice.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    notice.dbcc_classguid = interface_class;
    return notice;
}

}  // namespace

TEST(WindowsDeviceChange, OpenAndTakeWithoutAChangeGivesNothing)
{
    plat_devwatch* watch = plat_devwatch_open();
    ASSERT_NE(watch, nullptr);
    HANDLE event = (HANDLE)plat_devwatch_handle(watch);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), (DWORD)WAIT_TIMEOUT);
    EXPECT_EQ(plat_devwatch_take(watch), 0);
    EXPECT_EQ(plat_devwatch_take(watch), 0);
    plat_devwatch_close(watch);
    EXPECT_EQ(watch_window(), nullptr);  // the window goes with the watch
}

namespace {

// The system sends WM_DEVICECHANGE from another thread; it reaches the
// window only while the watching thread pumps.  This plays that part and
// waits the way a caller of the seam does (MsgWaitForMultipleObjects, then
// take), until the sender's SendMessage has come back.
int deliver_and_take(plat_devwatch* watch, HWND window, WPARAM code, const DEV_BROADCAST_DEVICEINTERFACE_A* notice)
{
    std::atomic<bool> delivered{false};
    std::atomic<bool> done{false};
    std::thread system([&] {
        DWORD_PTR answer = 0;
        // Bounded, so that a window nobody pumps fails the test instead of hanging it.
        if (SendMessageTimeoutA(window, WM_DEVICECHANGE, code, (LPARAM)notice, SMTO_NORMAL, 10000, &answer))
            delivered = true;
        done = true;
    });
    HANDLE event = (HANDLE)plat_devwatch_handle(watch);
    int changes = 0;
    while (!done) {
        MsgWaitForMultipleObjects(1, &event, FALSE, 25, QS_ALLINPUT);
        changes += plat_devwatch_take(watch);
    }
    system.join();
    changes += plat_devwatch_take(watch);
    return delivered ? changes : -1;
}

}  // namespace

TEST(WindowsDeviceChange, OnlyHidArrivalsAndRemovalsCount)
{
    GUID hid_class;
    HidD_GetHidGuid(&hid_class);
    GUID other_class = hid_class;
    other_class.Data1 ^= 1;
    DEV_BROADCAST_DEVICEINTERFACE_A hid_notice = interface_notice(hid_class);
    DEV_BROADCAST_DEVICEINTERFACE_A other_notice = interface_notice(other_class);

    struct Case {
        const char* what;
        WPARAM code;
        const DEV_BROADCAST_DEVICEINTERFACE_A* notice;
        int expected;
    } cases[] = {
        {"hid arrival", DBT_DEVICEARRIVAL, &hid_notice, 1},
        {"hid removal", DBT_DEVICEREMOVECOMPLETE, &hid_notice, 1},
        {"hid query remove", DBT_DEVICEQUERYREMOVE, &hid_notice, 0},
        {"other interface arrival", DBT_DEVICEARRIVAL, &other_notice, 0},
        {"other interface removal", DBT_DEVICEREMOVECOMPLETE, &other_notice, 0},
        {"device nodes changed, no device data", DBT_DEVNODES_CHANGED, nullptr, 0},
    };

    plat_devwatch* watch = plat_devwatch_open();
    ASSERT_NE(watch, nullptr);
    HWND window = watch_window();
    ASSERT_NE(window, nullptr);
    HANDLE event = (HANDLE)plat_devwatch_handle(watch);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(deliver_and_take(watch, window, c.code, c.notice), c.expected);
        EXPECT_EQ(plat_devwatch_take(watch), 0);  // taken once only
        EXPECT_EQ(WaitForSingleObject(event, 0), (DWORD)WAIT_TIMEOUT);
    }

    // Two changes before one take are one report; the event is set from the
    // moment the window procedure has seen the first.
    SendMessageA(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, (LPARAM)&hid_notice);
    SendMessageA(window, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, (LPARAM)&hid_notice);
    EXPECT_EQ(WaitForSingleObject(event, 0), (DWORD)WAIT_OBJECT_0);
    EXPECT_EQ(plat_devwatch_take(watch), 1);
    EXPECT_EQ(plat_devwatch_take(watch), 0);
    plat_devwatch_close(watch);
}

TEST(WindowsDeviceChange, TwoWatchesAreIndependent)
{
    plat_devwatch* first = plat_devwatch_open();
    plat_devwatch* second = plat_devwatch_open();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(plat_devwatch_handle(first), plat_devwatch_handle(second));
    plat_devwatch_close(first);
    EXPECT_EQ(plat_devwatch_take(second), 0);
    plat_devwatch_close(second);
    plat_devwatch_close(nullptr);
    EXPECT_EQ(plat_devwatch_take(nullptr), 0);
}

namespace {

// The HID list's notice: the Loader's window thread is called back from its
// own message loop (a message sent on the same thread goes straight to the
// window procedure).
int hid_change_calls = 0;
void count_hid_change()
{
    ++hid_change_calls;
}

}  // namespace

TEST(WindowsDeviceChange, HidListChangesAreToldToTheAskingThread)
{
    plat_hid_notify_changes(count_hid_change);
    HWND window = watch_window();
    ASSERT_NE(window, nullptr);
    GUID hid_class;
    HidD_GetHidGuid(&hid_class);
    DEV_BROADCAST_DEVICEINTERFACE_A notice = interface_notice(hid_class);
    SendMessageA(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, (LPARAM)&notice);
    EXPECT_EQ(hid_change_calls, 1);
    SendMessageA(window, WM_DEVICECHANGE, DBT_DEVICEQUERYREMOVE, (LPARAM)&notice);
    EXPECT_EQ(hid_change_calls, 1);
    SendMessageA(window, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, (LPARAM)&notice);
    EXPECT_EQ(hid_change_calls, 2);
    plat_hid_notify_changes(nullptr);
    SendMessageA(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, (LPARAM)&notice);
    EXPECT_EQ(hid_change_calls, 2);
}
