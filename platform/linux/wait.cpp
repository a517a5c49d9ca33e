// Wait seam on Linux: one poll() over the descriptors, the device watch's
// udev monitor last, and no longer than until the watch's next own check.
#include "platform/wait.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>

#include <cstddef>
#include <vector>

int plat_wait_capacity()
{
    return INT_MAX - 1;  // poll() itself sets no limit; open descriptors do
}

int plat_wait_any(const intptr_t* handles, int count, plat_devwatch* watch)
{
    if (count < 0 || (count > 0 && !handles)) return PLAT_ERROR;
    // Kept between calls: the loop that calls this runs for the whole process.
    static std::vector<pollfd> table;
    table.resize(static_cast<size_t>(count) + (watch ? 1 : 0));
    for (int i = 0; i < count; ++i) table[i] = pollfd{static_cast<int>(handles[i]), POLLIN, 0};
    if (watch) table[count] = pollfd{static_cast<int>(plat_devwatch_handle(watch)), POLLIN, 0};
    for (;;) {
        // The watch may want to look for itself now and then.
        int timeout = watch ? plat_devwatch_due_ms(watch) : -1;
        int ready = poll(table.data(), table.size(), timeout);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0 && watch) return count;
        if (ready <= 0) return PLAT_ERROR;
        break;
    }
    for (size_t i = 0; i < table.size(); ++i) {
        if (table[i].revents) return static_cast<int>(i);
    }
    return PLAT_ERROR;
}
