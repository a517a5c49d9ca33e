/*
 * Folds send and recv results into one int: a byte count, 0 for "try again later", or a status.
 */
#include "platform/linux/stream_io.h"

#include <errno.h>
#include <sys/socket.h>

#include "platform/status.h"

int stream_send(int fd, const uint8_t* bytes, size_t length)
{
    if (length == 0) return 0;
    for (;;) {
        ssize_t n = send(fd, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        // ENOBUFS counts as a full buffer, so the caller keeps its bytes and retries.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return 0;
        return PLAT_GONE;
    }
}

int stream_receive(int fd, uint8_t* buffer, size_t capacity, int end_status)
{
    // With no room recv could return 0, which would pass for a closed peer below.
    if (capacity == 0) return 0;
    for (;;) {
        ssize_t n = recv(fd, buffer, capacity, MSG_DONTWAIT);
        if (n > 0) return static_cast<int>(n);
        if (n == 0) return end_status;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return PLAT_GONE;
    }
}
