// Event sockets on Linux: non-blocking POSIX sockets watched by GLib, whose
// main loop is the toolkit's.  The watches run at G_PRIORITY_LOW, the
// priority of the toolkit's idle processing: a ready socket and a pending
// idle step are served in the same turn of the loop, neither before the
// other for ever.
#include "platform/event_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib-unix.h>
#include <glib.h>

#include <new>

struct plat_esock {
    int fd = -1;
    guint source = 0;  // the GLib watch, 0 when none
    int conditions = 0;
    plat_esock_ready ready = nullptr;
    void* context = nullptr;
    // A listener keeps a descriptor in reserve, so that a connection can
    // still be taken off the queue and closed when the process has run out
    // of them: left there, it keeps the listener ready for ever.
    int spare_fd = -1;
};

namespace {

int open_spare() {
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void shed_one(plat_esock* listener) {
    if (listener->spare_fd < 0) return;
    close(listener->spare_fd);
    int fd = accept4(listener->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) close(fd);
    listener->spare_fd = open_spare();
}

gboolean on_ready(gint, GIOCondition condition, gpointer data) {
    plat_esock* socket = static_cast<plat_esock*>(data);
    int ready = 0;
    if (condition & (G_IO_IN | G_IO_HUP | G_IO_ERR)) ready |= PLAT_ESOCK_READ;
    if (condition & (G_IO_OUT | G_IO_ERR)) ready |= PLAT_ESOCK_WRITE;
    ready &= socket->conditions;
    // The callback may close the socket or watch something else, either of
    // which removes this watch (GLib allows that from its own callback); the
    // socket is not touched afterwards.
    if (ready != 0 && socket->ready != nullptr) socket->ready(socket, ready, socket->context);
    return G_SOURCE_CONTINUE;
}

void unwatch(plat_esock* socket) {
    if (socket->source != 0) g_source_remove(socket->source);
    socket->source = 0;
}

}  // namespace

plat_esock* plat_esock_listen_first(const uint16_t* ports, size_t count, uint16_t* bound_port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    for (size_t i = 0; i < count; ++i) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(ports[i]);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) continue;
        if (listen(fd, SOMAXCONN) != 0) break;
        plat_esock* listener = new (std::nothrow) plat_esock;
        if (listener == nullptr) break;
        listener->fd = fd;
        listener->spare_fd = open_spare();
        if (bound_port != nullptr) *bound_port = ports[i];
        return listener;
    }
    close(fd);
    return nullptr;
}

plat_esock* plat_esock_accept(plat_esock* listener, plat_esock_ends* ends, int send_buffer) {
    if (listener == nullptr) return nullptr;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int fd;
    do {
        fd = accept4(listener->fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) shed_one(listener);
        return nullptr;
    }
    sockaddr_in local{};
    socklen_t local_length = sizeof local;
    plat_esock* socket = nullptr;
    if (peer.sin_family == AF_INET && getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) == 0)
        socket = new (std::nothrow) plat_esock;
    if (socket == nullptr) {
        close(fd);
        return nullptr;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (send_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    socket->fd = fd;
    if (ends != nullptr) {
        ends->local_port = ntohs(local.sin_port);
        ends->peer_address = ntohl(peer.sin_addr.s_addr);
        ends->peer_port = ntohs(peer.sin_port);
    }
    return socket;
}

int plat_esock_send(plat_esock* socket, const uint8_t* bytes, size_t length) {
    if (socket == nullptr) return PLAT_GONE;
    if (length == 0) return 0;
    for (;;) {
        ssize_t n = send(socket->fd, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return 0;
        return PLAT_GONE;
    }
}

int plat_esock_receive(plat_esock* socket, uint8_t* buffer, size_t capacity) {
    if (socket == nullptr) return PLAT_GONE;
    if (capacity == 0) return 0;
    for (;;) {
        ssize_t n = recv(socket->fd, buffer, capacity, MSG_DONTWAIT);
        if (n > 0) return static_cast<int>(n);
        if (n == 0) return PLAT_GONE;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return PLAT_GONE;
    }
}

int plat_esock_watch(plat_esock* socket, int conditions, plat_esock_ready ready, void* context) {
    if (socket == nullptr) return PLAT_ERROR;
    socket->ready = ready;
    socket->context = context;
    if (conditions == socket->conditions && (conditions == 0) == (socket->source == 0)) return PLAT_OK;
    unwatch(socket);
    socket->conditions = conditions;
    if (conditions == 0) return PLAT_OK;
    int events = 0;
    if (conditions & PLAT_ESOCK_READ) events |= G_IO_IN | G_IO_HUP | G_IO_ERR;
    if (conditions & PLAT_ESOCK_WRITE) events |= G_IO_OUT | G_IO_ERR;
    socket->source = g_unix_fd_add_full(G_PRIORITY_LOW, socket->fd, static_cast<GIOCondition>(events), on_ready,
                                        socket, nullptr);
    return socket->source != 0 ? PLAT_OK : PLAT_ERROR;
}

void plat_esock_close(plat_esock* socket) {
    if (socket == nullptr) return;
    unwatch(socket);
    close(socket->fd);
    if (socket->spare_fd >= 0) close(socket->spare_fd);
    delete socket;
}
