// TCP server seam on Linux: non-blocking sockets, readiness by poll(); sends
// with MSG_NOSIGNAL, so that a peer that has gone raises no SIGPIPE.
#include "platform/tcp_server.h"
#include "platform/linux/loopback_socket.h"
#include "platform/linux/stream_io.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

struct plat_server {
    int fd = -1;
    int spare_fd = -1;  // see open_spare: a poll loop must not spin on a connection it cannot take
};

struct plat_conn {
    int fd = -1;
};

// Tries one socket on the ports in list order, so with 8000 taken and 8001 free, *bound_port gets
// 8001. Once bound, the returned listener owns the descriptor; plat_server_listen must still be
// called before clients can connect.
plat_server* plat_server_bind_first(const uint16_t* ports, size_t count, uint16_t* bound_port, int* status)
{
    int fd = loopback_socket();
    if (fd < 0) {
        if (status) *status = out_of_resources(errno) ? PLAT_NO_RESOURCES : PLAT_ERROR;
        return nullptr;
    }
    // Stands as the answer if the loop finds no port, an empty list included.
    if (status) *status = PLAT_BUSY;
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

// Accepted connections have descriptors of their own and stay open; each needs its own
// plat_conn_close.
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
    LoopbackEnds both;
    bool starved = false;
    // The spare descriptor goes in by address because the helper may change it; plat_server_close
    // therefore reads the field afresh.
    int fd = accept_loopback(listener->fd, &listener->spare_fd, &both, &starved);
    if (fd < 0) {
        if (starved && status) *status = PLAT_NO_RESOURCES;
        return nullptr;
    }
    plat_conn* conn = new (std::nothrow) plat_conn;
    if (!conn) {
        // No plat_conn owns the descriptor yet, so it must be closed here or it would leak.
        close(fd);
        return nullptr;
    }
    conn->fd = fd;
    // Filled only on success; after a nullptr return the caller's struct is unchanged.
    if (ends) {
        ends->local_port = both.local_port;
        ends->peer_address = both.peer_address;
        ends->peer_port = both.peer_port;
    }
    if (status) *status = PLAT_OK;
    return conn;
}

int plat_conn_send(plat_conn* conn, const uint8_t* bytes, size_t length)
{
    if (!conn) return PLAT_GONE;
    return stream_send(conn->fd, bytes, length);
}

// Passes PLAT_ENDED where plat_esock_receive passes PLAT_GONE; a null connection still gives
// PLAT_GONE, so callers must handle both.
int plat_conn_receive(plat_conn* conn, uint8_t* buffer, size_t capacity)
{
    if (!conn) return PLAT_GONE;
    return stream_receive(conn->fd, buffer, capacity, PLAT_ENDED);
}

// The connection keeps ownership: drop the handle before plat_conn_close, as the system may reuse
// the number.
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
