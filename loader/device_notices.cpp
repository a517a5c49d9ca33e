// Board arrivals without waiting for the poll: when the system tells of a
// HID device coming or going, the poll's work (presence.cpp) is done at once
// instead of up to 250 ms later.  The poll stays, for systems that tell
// nothing and for notices that get lost.
#include "loader/loader_state.h"

#include <atomic>

#include <wx/app.h>

#include "platform/hid.h"
#include "platform/verbose_log.h"

// One check for a burst of notices: set by the notifying thread until the
// check it asked for begins.
static std::atomic<bool> device_check_queued{false};

namespace {

void on_device_change()
{
    device_check_queued.store(false);
    if (operation_state != 0) return;  // as for the poll: the operation owns the board
    verbose_log("device change, checking now");
    on_poll_timer();
}

// Any thread: hand the check to the event loop.
void device_changed()
{
    if (device_check_queued.exchange(true)) return;
    wxTheApp->CallAfter([] { on_device_change(); });
}

}  // namespace

void start_device_notices()
{
    plat_hid_notify_changes(device_changed);
}

void stop_device_notices()
{
    plat_hid_notify_changes(nullptr);
}
