#include "platform/device_change.h"

#include <windows.h>
#include <dbt.h>
#include "platform/windows/win_hid.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

// The backend's window is found by its class; the test plays the system and
// posts the notifications a plugged or unplugged device would bring.
static HWND watch_window()
{
    return FindWindowA("Zintra Device Watch Window", nullptr);
}

static DEV_BROADCAST_DEVICEINTERFACE_A interface_notice(const GUID& interface_class)
{
    DEV_BROADCAST_DEVICEINTERFACE_A notice;
    std::memset(&notice, 0, sizeof(notice));
    notice.dbcc_size = sizeof(notice);
    notice.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    notice.dbcc_classguid = interface_class;
    return notice;
}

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

// The system sends WM_DEVICECHANGE from another thread; it reaches the
// window only while the watching thread pumps.  This plays that part and
// waits the way a caller of the seam does (MsgWaitForMultipleObjects, then
// take), until the sender's SendMessage has come back.
static int deliver_and_take(plat_devwatch* watch, HWND window, WPARAM code, const DEV_BROADCAST_DEVICEINTERFACE_A* notice)
{
    std::atomic<bool> delivered{false};
    std::thread system([&] {
        SendMessageA(window, WM_DEVICECHANGE, code, (LPARAM)notice);
        delivered = true;
    });
    HANDLE event = (HANDLE)plat_devwatch_handle(watch);
    int changes = 0;
    for (int round = 0; round < 400 && !delivered; round++) {
        MsgWaitForMultipleObjects(1, &event, FALSE, 25, QS_ALLINPUT);
        changes += plat_devwatch_take(watch);
    }
    system.join();
    changes += plat_devwatch_take(watch);
    return delivered ? changes : -1;
}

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
