// Wait seam on Linux: one poll() over the descriptors, the device watch's
// udev monitor last, and no longer than until the watch's next own check.
#include "platform/wait.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>

#include <chrono>
#include <cstddef>
#include <vector>

int plat_wait_capacity()
{
    return INT_MAX - 1;  // poll() itself sets no limit; open descriptors do
}

int plat_wait_ready(const intptr_t* handles, int count, plat_devwatch* watch, int timeout_ms, uint8_t* ready,
                    bool* watch_ready)
{
    if (count < 0 || (count > 0 && (!handles || !ready)) || !watch_ready) return PLAT_ERROR;
    using Clock = std::chrono::steady_clock;
    *watch_ready = false;
    // Kept between calls: the loop that calls this runs for the whole process.
    static std::vector<pollfd> table;
    table.resize(static_cast<size_t>(count) + (watch ? 1 : 0));
    for (int i = 0; i < count; ++i) table[i] = pollfd{static_cast<int>(handles[i]), POLLIN, 0};
    if (watch) table[count] = pollfd{static_cast<int>(plat_devwatch_handle(watch)), POLLIN, 0};
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        // The watch may want to look for itself now and then.
        int due = watch ? plat_devwatch_due_ms(watch) : -1;
        int limit = due;
        if (timeout_ms >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            int rest = left < 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
            if (limit < 0 || rest < limit) limit = rest;
        }
        int n = poll(table.data(), table.size(), limit);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return PLAT_ERROR;
        if (n == 0) {
            // Time is up: the watch's own check, the caller's limit, or both.
            if (watch && due >= 0 && limit == due) *watch_ready = true;
            if (timeout_ms >= 0 && Clock::now() >= deadline) break;
            if (*watch_ready) break;
            continue;
        }
        break;
    }
    int marked = 0;
    for (int i = 0; i < count; ++i) {
        ready[i] = table[i].revents ? 1 : 0;
        marked += ready[i];
    }
    if (watch && table[count].revents) *watch_ready = true;
    return marked;
}
