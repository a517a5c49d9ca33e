#include "platform/linux/bounded_write.h"

#include "platform/status.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

struct PendingWrite {
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    int result = PLAT_ERROR;
    bool close_when_done = false;
    int fd = -1;
    std::vector<uint8_t> bytes;
};

namespace {

using Clock = std::chrono::steady_clock;

// How long the writer thread itself waits for a node that reports "try
// again"; hidraw never does, other nodes (test doubles) might.
constexpr int WRITER_POLL_MS = 10000;

int map_write_error(int error)
{
    switch (error) {
    case ENODEV:
    case ESHUTDOWN:
    case ENXIO: return PLAT_GONE;
    case EPIPE:  // a stalled endpoint: the device refused this report
    case EBUSY: return PLAT_BUSY;
    case ETIMEDOUT: return PLAT_TIMEOUT;
    default: return PLAT_ERROR;
    }
}

int write_all(int fd, const uint8_t* bytes, size_t length)
{
    size_t done = 0;
    while (done < length) {
        ssize_t n = write(fd, bytes + done, length - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            pollfd p = {fd, POLLOUT, 0};
            int ready = poll(&p, 1, WRITER_POLL_MS);
            if (ready > 0 && !(p.revents & (POLLHUP | POLLNVAL | POLLERR))) continue;
            if (ready > 0) return PLAT_GONE;
            if (ready < 0 && errno == EINTR) continue;
            return done > 0 ? static_cast<int>(done) : PLAT_TIMEOUT;
        }
        return done > 0 ? static_cast<int>(done) : map_write_error(errno);
    }
    return static_cast<int>(done);
}

void run(std::shared_ptr<PendingWrite> job)
{
    int result = write_all(job->fd, job->bytes.data(), job->bytes.size());
    std::lock_guard<std::mutex> guard(job->lock);
    job->result = result;
    job->done = true;
    if (job->close_when_done) close(job->fd);
    job->finished.notify_all();
}

bool wait_until(PendingWrite* job, Clock::time_point deadline)
{
    std::unique_lock<std::mutex> guard(job->lock);
    return job->finished.wait_until(guard, deadline, [job] { return job->done; });
}

}  // namespace

int bounded_write(WriteSlot* slot, int fd, const uint8_t* bytes, size_t length, int timeout_ms)
{
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    if (slot->pending) {
        if (!wait_until(slot->pending.get(), deadline)) return PLAT_TIMEOUT;
        std::shared_ptr<PendingWrite> earlier = std::move(slot->pending);
        if (earlier->result == static_cast<int>(length) && earlier->bytes.size() == length &&
            std::memcmp(earlier->bytes.data(), bytes, length) == 0)
            return static_cast<int>(length);
    }
    auto job = std::make_shared<PendingWrite>();
    job->fd = fd;
    job->bytes.assign(bytes, bytes + length);
    try {
        std::thread(run, job).detach();
    } catch (const std::system_error&) {  // no thread to be had: report it, do not throw through the seam
        return PLAT_ERROR;
    }
    if (!wait_until(job.get(), deadline)) {
        slot->pending = job;
        return PLAT_TIMEOUT;
    }
    return job->result;
}

void bounded_write_close(WriteSlot* slot, int fd)
{
    std::shared_ptr<PendingWrite> job = std::move(slot->pending);
    if (job) {
        std::lock_guard<std::mutex> guard(job->lock);
        if (!job->done) {
            job->close_when_done = true;
            return;
        }
    }
    close(fd);
}
