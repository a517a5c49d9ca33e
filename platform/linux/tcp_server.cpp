// TCP server seam on Linux: non-blocking sockets, readiness by poll(); sends
// with MSG_NOSIGNAL, so that a peer that has gone raises no SIGPIPE.
#include "platform/tcp_server.h"
#include "platform/linux/stream_io.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

struct plat_server {
    int fd = -1;
    // Kept open so that a connection can still be taken off the queue and
    // closed when the process has run out of descriptors: left there, it
    // would keep the listener ready and a poll loop spinning.
    int spare_fd = -1;
};

struct plat_conn {
    int fd = -1;
};

namespace {

int open_spare()
{
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

bool bind_loopback(int fd, uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// Accepts the first waiting connection and closes it at once.  False when
// there was no spare descriptor to do it with.
bool shed_one(plat_server* listener)
{
    if (listener->spare_fd < 0) listener->spare_fd = open_spare();
    if (listener->spare_fd < 0) return false;
    close(listener->spare_fd);
    int fd = accept4(listener->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) close(fd);
    listener->spare_fd = open_spare();
    return true;
}

bool out_of_resources(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

plat_server* plat_server_bind_first(const uint16_t* ports, size_t count, uint16_t* bound_port, int* status)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (status) *status = out_of_resources(errno) ? PLAT_NO_RESOURCES : PLAT_ERROR;
        return nullptr;
    }
    if (status) *status = PLAT_BUSY;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    for (size_t i = 0; i < count; ++i) {
        if (!bind_loopback(fd, ports[i])) continue;
        plat_server* listener = new (std::nothrow) plat_server;
        if (!listener) break;
        listener->fd = fd;
        listener->spare_fd = open_spare();
        if (bound_port) *bound_port = ports[i];
        if (status) *status = PLAT_OK;
        return listener;
    }
    close(fd);
    return nullptr;
}

int plat_server_listen(plat_server* listener)
{
    if (!listener) return PLAT_ERROR;
    return listen(listener->fd, SOMAXCONN) == 0 ? PLAT_OK : PLAT_ERROR;
}

void plat_server_close(plat_server* listener)
{
    if (!listener) return;
    close(listener->fd);
    if (listener->spare_fd >= 0) close(listener->spare_fd);
    delete listener;
}

intptr_t plat_server_wait_handle(plat_server* listener)
{
    return listener ? listener->fd : -1;
}

plat_conn* plat_server_accept(plat_server* listener, plat_conn_ends* ends, int* status)
{
    if (status) *status = PLAT_ERROR;
    if (!listener) return nullptr;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int fd;
    do {
        fd = accept4(listener->fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (out_of_resources(errno) && !shed_one(listener) && status) *status = PLAT_NO_RESOURCES;
        return nullptr;
    }
    sockaddr_in local{};
    socklen_t local_length = sizeof local;
    plat_conn* conn = nullptr;
    if (peer.sin_family == AF_INET && getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) == 0)
        conn = new (std::nothrow) plat_conn;
    if (!conn) {
        close(fd);
        return nullptr;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    conn->fd = fd;
    if (ends) {
        ends->local_port = ntohs(local.sin_port);
        ends->peer_address = ntohl(peer.sin_addr.s_addr);
        ends->peer_port = ntohs(peer.sin_port);
    }
    if (status) *status = PLAT_OK;
    return conn;
}

int plat_conn_send(plat_conn* conn, const uint8_t* bytes, size_t length)
{
    if (!conn) return PLAT_GONE;
    return stream_send(conn->fd, bytes, length);
}

int plat_conn_receive(plat_conn* conn, uint8_t* buffer, size_t capacity)
{
    if (!conn) return PLAT_GONE;
    return stream_receive(conn->fd, buffer, capacity, PLAT_ENDED);
}

intptr_t plat_conn_wait_handle(plat_conn* conn)
{
    return conn ? conn->fd : -1;
}

void plat_conn_close(plat_conn* conn)
{
    if (!conn) return;
    close(conn->fd);
    delete conn;
}
