#include "platform/linux/bounded_write.h"

#include "platform/status.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

// Shared by the node's owner and its writer thread; whichever lets go last
// frees it.
struct NodeWriter {
    std::mutex lock;
    std::condition_variable wake;      // to the thread: a report to write, or the end
    std::condition_variable finished;  // to the caller: the report is written or refused
    int fd = -1;
    std::vector<uint8_t> bytes;                   // the report (or the run of them) being written, or the last one
    size_t offset = 0;                            // of the report in `bytes` that is in the kernel, or was last
    size_t length = 0;                            // of that report (of each report of a run)
    int left = 0;                                 // reports of the run after that one
    int taken = 0;                                // reports of the run taken whole
    bool cancelled = false;                       // the run's caller gave up: no report after this one
    bool (*go_on)() = nullptr;                    // asked before each further report of a run
    std::chrono::steady_clock::time_point began;  // when the report at `offset` went to the kernel
    std::chrono::steady_clock::time_point ended;  // when the last report came back
    bool running = false;                         // a report of `bytes` is in the kernel
    bool unclaimed = false;                       // its caller stopped waiting; `result` is for the next one
    int result = PLAT_ERROR;
    bool closing = false;  // close `fd` and end once nothing runs
    bool started = false;  // `result` belongs to bounded_write_start's caller
    // Readable while nothing runs, for a caller that polls instead of
    // waiting; made at its first request.
    int done_fd = -1;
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

// Called with the lock held.
void signal_done(NodeWriter* writer)
{
    uint64_t one = 1;
    if (writer->done_fd >= 0 && write(writer->done_fd, &one, sizeof one) < 0) {
        // Only a counter at its limit refuses, and that one is readable.
    }
}

void clear_done(NodeWriter* writer)
{
    uint64_t count;
    if (writer->done_fd >= 0 && read(writer->done_fd, &count, sizeof count) < 0) {
        // EAGAIN: it was not signalled.
    }
}

// Called with the lock held.
bool make_done_fd(NodeWriter* writer)
{
    if (writer->done_fd >= 0) return true;
    writer->done_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (writer->done_fd < 0) return false;
    if (!writer->running) signal_done(writer);
    return true;
}

// The reports of a run after one that was taken whole, while its caller
// still waits and may have them.  Called with the lock held.
bool run_goes_on(NodeWriter* writer)
{
    return writer->left > 0 && !writer->cancelled && !writer->closing && (!writer->go_on || writer->go_on());
}

// Hands one report (a run of one) to the writer.  Called with the lock held.
void set_report(NodeWriter* writer, const uint8_t* bytes, size_t length, int count, bool (*go_on)())
{
    writer->bytes.assign(bytes, bytes + length * static_cast<size_t>(count));
    writer->offset = 0;
    writer->length = length;
    writer->left = count - 1;
    writer->taken = 0;
    writer->cancelled = false;
    writer->go_on = go_on;
    writer->began = Clock::now();
    writer->running = true;
    clear_done(writer);
}

// The writer thread.  Reports are written outside the lock, from `bytes`,
// which nobody touches while `running` is set; the reports of a run follow
// each other without waking the caller.
void serve(std::shared_ptr<NodeWriter> writer)
{
    std::unique_lock<std::mutex> guard(writer->lock);
    for (;;) {
        writer->wake.wait(guard, [&] { return writer->running || writer->closing; });
        if (!writer->running) break;
        for (;;) {
            const uint8_t* report = writer->bytes.data() + writer->offset;
            const size_t length = writer->length;
            guard.unlock();
            int result = write_all(writer->fd, report, length);
            guard.lock();
            writer->result = result;
            if (result != static_cast<int>(length)) break;
            writer->taken++;
            if (!run_goes_on(writer.get())) break;
            writer->left--;
            writer->offset += length;
            writer->began = Clock::now();
        }
        writer->ended = Clock::now();
        writer->running = false;
        signal_done(writer.get());
        // Told outside the lock, so that the woken caller does not wait for
        // it again: a hand-over per report is most of what writing one costs
        // beyond the write itself.
        guard.unlock();
        writer->finished.notify_all();
        guard.lock();
    }
    close(writer->fd);
    if (writer->done_fd >= 0) close(writer->done_fd);
}

bool start_writer(WriteSlot* slot, int fd)
{
    auto writer = std::make_shared<NodeWriter>();
    writer->fd = fd;
    try {
        std::thread(serve, writer).detach();
    } catch (const std::system_error&) {  // no thread to be had: report it, do not throw through the seam
        return false;
    }
    slot->writer = std::move(writer);
    return true;
}

}  // namespace

int bounded_write(WriteSlot* slot, int fd, const uint8_t* bytes, size_t length, int timeout_ms)
{
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    if (!slot->writer && !start_writer(slot, fd)) return PLAT_ERROR;
    NodeWriter* writer = slot->writer.get();
    std::unique_lock<std::mutex> guard(writer->lock);
    if (!writer->finished.wait_until(guard, deadline, [&] { return !writer->running; })) return PLAT_TIMEOUT;
    if (writer->unclaimed) {
        writer->unclaimed = false;
        writer->started = false;
        if (writer->result == static_cast<int>(length) && writer->length == length &&
            std::memcmp(writer->bytes.data() + writer->offset, bytes, length) == 0)
            return static_cast<int>(length);
    }
    writer->started = false;
    set_report(writer, bytes, length, 1, nullptr);
    guard.unlock();
    writer->wake.notify_one();
    guard.lock();
    if (!writer->finished.wait_until(guard, deadline, [&] { return !writer->running; })) {
        writer->unclaimed = true;
        return PLAT_TIMEOUT;
    }
    return writer->result;
}

int bounded_write_run(WriteSlot* slot, int fd, const uint8_t* bytes, size_t length, int count, int timeout_ms,
                      bool (*go_on)(), int* failed_result, int* failed_elapsed_ms)
{
    *failed_result = 0;
    *failed_elapsed_ms = 0;
    if (count <= 0) return 0;
    const std::chrono::milliseconds timeout(std::max(timeout_ms, 0));
    if (!slot->writer && !start_writer(slot, fd)) return PLAT_ERROR;
    NodeWriter* writer = slot->writer.get();
    std::unique_lock<std::mutex> guard(writer->lock);
    if (!writer->finished.wait_until(guard, Clock::now() + timeout, [&] { return !writer->running; })) {
        *failed_result = PLAT_TIMEOUT;
        *failed_elapsed_ms = timeout_ms;
        return 0;
    }
    // A report left pending before is nobody's success now: the run writes its own.
    writer->unclaimed = false;
    writer->started = false;
    set_report(writer, bytes, length, count, go_on);
    guard.unlock();
    writer->wake.notify_one();
    guard.lock();
    // The writer does not wake us per report: at each report's deadline we
    // look whether a later one has reached the kernel meanwhile.
    while (writer->running) {
        const Clock::time_point began = writer->began;
        if (writer->finished.wait_until(guard, began + timeout,
                                        [&] { return !writer->running || writer->began != began; }))
            continue;
        // The report in the kernel had its time: it stays pending, as one of
        // bounded_write does, and no report of the run follows it.
        writer->cancelled = true;
        writer->unclaimed = true;
        *failed_result = PLAT_TIMEOUT;
        *failed_elapsed_ms = timeout_ms;
        return writer->taken;
    }
    if (writer->taken < count && writer->result != static_cast<int>(length)) {
        *failed_result = writer->result == 0 ? PLAT_ERROR : writer->result;
        *failed_elapsed_ms = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(writer->ended - writer->began).count());
    }
    return writer->taken;
}

int bounded_write_start(WriteSlot* slot, int fd, const uint8_t* bytes, size_t length)
{
    if (!slot->writer && !start_writer(slot, fd)) return PLAT_ERROR;
    NodeWriter* writer = slot->writer.get();
    std::lock_guard<std::mutex> guard(writer->lock);
    if (writer->running) return PLAT_BUSY;
    if (!make_done_fd(writer)) return PLAT_ERROR;
    // Whatever came before, this report is written: an earlier one that
    // timed out is nobody's success any more.
    writer->unclaimed = false;
    writer->started = true;
    set_report(writer, bytes, length, 1, nullptr);
    writer->wake.notify_one();
    return PLAT_OK;
}

int bounded_write_result(WriteSlot* slot)
{
    NodeWriter* writer = slot->writer.get();
    if (!writer) return PLAT_ERROR;
    std::lock_guard<std::mutex> guard(writer->lock);
    if (!writer->started) return PLAT_ERROR;
    if (writer->running) return 0;
    return writer->result == 0 ? PLAT_ERROR : writer->result;
}

int bounded_write_done_fd(WriteSlot* slot, int fd)
{
    if (!slot->writer && !start_writer(slot, fd)) return -1;
    NodeWriter* writer = slot->writer.get();
    std::lock_guard<std::mutex> guard(writer->lock);
    return make_done_fd(writer) ? writer->done_fd : -1;
}

bool bounded_write_pending(const WriteSlot* slot)
{
    NodeWriter* writer = slot->writer.get();
    if (!writer) return false;
    std::lock_guard<std::mutex> guard(writer->lock);
    return writer->running;
}

void bounded_write_close(WriteSlot* slot, int fd)
{
    std::shared_ptr<NodeWriter> writer = std::move(slot->writer);
    if (!writer) {
        close(fd);
        return;
    }
    std::lock_guard<std::mutex> guard(writer->lock);
    writer->closing = true;
    writer->wake.notify_one();
}
