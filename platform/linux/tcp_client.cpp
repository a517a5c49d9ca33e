// TCP client seam over BSD sockets.
#include "platform/tcp_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <new>

// Owns the descriptor from plat_tcp_socket until plat_tcp_close, which closes it and frees the
// struct.
struct plat_tcp {
    int fd = -1;
};

namespace {

sockaddr_in loopback_address(uint16_t port)
{
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// Reads the flags first so that only O_NONBLOCK changes.
bool set_blocking(int fd, bool blocking)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0;
}

}  // namespace

int plat_tcp_start()
{
    return PLAT_OK;
}

plat_tcp* plat_tcp_socket()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    plat_tcp* s = new (std::nothrow) plat_tcp;
    if (!s) {
        close(fd);
        return nullptr;
    }
    s->fd = fd;
    return s;
}

void plat_tcp_close(plat_tcp* s)
{
    if (!s) return;
    close(s->fd);
    delete s;
}

int plat_tcp_connect(plat_tcp* s, uint16_t port)
{
    sockaddr_in address = loopback_address(port);
    for (;;) {
        if (connect(s->fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return PLAT_OK;
        if (errno != EINTR) return PLAT_ERROR;
        // An interrupted connect goes on in the background; wait for it.
        pollfd p = {s->fd, POLLOUT, 0};
        while (poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        // poll tells only that the attempt has ended; SO_ERROR says how, 0 meaning connected.
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return PLAT_ERROR;
        return PLAT_OK;
    }
}

// Non-blocking mode makes connect return at once, so that poll can bound the wait by timeout_ms.
// Outcomes are kept in result instead of returned, because blocking mode must be restored first;
// if that fails, even a made connection gives PLAT_ERROR. After PLAT_TIMEOUT the attempt is not
// cancelled here.
int plat_tcp_connect_within(plat_tcp* s, uint16_t port, int timeout_ms)
{
    if (!set_blocking(s->fd, false)) return PLAT_ERROR;
    sockaddr_in address = loopback_address(port);
    int result;
    if (connect(s->fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        result = PLAT_OK;
    } else if (errno != EINPROGRESS) {
        result = PLAT_ERROR;
    } else {
        pollfd p = {s->fd, POLLOUT, 0};
        int ready = poll(&p, 1, timeout_ms);
        if (ready == 0) {
            result = PLAT_TIMEOUT;
        } else if (ready < 0) {
            result = PLAT_ERROR;
        } else if (p.revents & (POLLOUT | POLLERR | POLLHUP)) {
            // Writable also when the attempt failed: the outcome is in SO_ERROR.
            int error = 0;
            socklen_t length = sizeof error;
            bool connected = getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0 &&
                             (p.revents & (POLLERR | POLLHUP)) == 0;
            result = connected ? PLAT_OK : PLAT_ERROR;
        } else {
            // poll woke for none of the flags above, such as POLLNVAL alone for a descriptor that
            // is not open.
            result = PLAT_TCP_UNSIGNALLED;
        }
    }
    if (!set_blocking(s->fd, true)) return PLAT_ERROR;
    return result;
}

int plat_tcp_wait_readable(plat_tcp* s, int timeout_ms)
{
    // A negative timeout would make poll wait without limit, so it becomes 0, a look without
    // waiting. Hang-ups and errors also count as ready: 1 does not promise data.
    pollfd p = {s->fd, POLLIN, 0};
    int ready = poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
    if (ready < 0) return PLAT_ERROR;
    return ready > 0 ? 1 : 0;
}

// Here 0 means that the peer closed its side (or room was 0), and PLAT_BUSY that nothing is
// waiting; stream_receive uses 0 for the latter.
int plat_tcp_receive(plat_tcp* s, void* buffer, size_t room)
{
    for (;;) {
        ssize_t n = recv(s->fd, buffer, room, MSG_DONTWAIT);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return PLAT_BUSY;
        return PLAT_ERROR;
    }
}

// May take fewer bytes than length, so the caller sends the rest. Without MSG_DONTWAIT a full
// buffer blocks a blocking socket; MSG_NOSIGNAL makes a broken connection return PLAT_ERROR
// instead of raising SIGPIPE.
int plat_tcp_send(plat_tcp* s, const void* bytes, size_t length)
{
    for (;;) {
        ssize_t n = send(s->fd, bytes, length, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int>(n);
        if (errno != EINTR) return PLAT_ERROR;
    }
}

// Ends both directions but keeps the descriptor, so plat_tcp_close is still needed.
void plat_tcp_shutdown(plat_tcp* s)
{
    shutdown(s->fd, SHUT_RDWR);
}
